// The endpoint table: each operation's resource, answer type and the name
// its error texts give it, once for both transports.

#include "proxmox/transport.h"

#include <fmt/format.h>

#include "proxmox/json.h"

namespace korvane::proxmox {

namespace {

Resource guestResource(const std::string& node, const Kind& kind, int64_t vmid) {
  return {{"nodes", node, kind, std::to_string(vmid), "config"}, {}};
}

std::string guestSubject(const Kind& kind, int64_t vmid) { return fmt::format("konfiguration von {} {}", kind, vmid); }

// A REST answer is fetched whole or not at all, so a payload that does not
// decode counts as a failed fetch; pvesh ran, and its output did not fit.
std::string decodeFailure(Framing framing, const std::string& subject) {
  return subject + (framing == Framing::Envelope ? " abrufen" : " auswerten");
}

template <class T>
base::Status decode(Framing framing, const std::string& text, T& out) {
  return framing == Framing::Envelope ? DecodeAnswer(text, out) : DecodeJSON(text, out);
}

}  // namespace

template <class T>
base::Result<T> TransportClient::read(std::stop_token stop, const Resource& resource, const std::string& subject) {
  auto text = get(stop, resource);
  if (!text) return base::Fail(text.error().Wrap(subject + " abrufen"));
  T out;
  if (auto status = decode(framing_, *text, out); !status) {
    return base::Fail(status.error().Wrap(decodeFailure(framing_, subject)));
  }
  return out;
}

base::Result<ConfigMap> TransportClient::GuestConfig(std::stop_token stop, const std::string& node, const Kind& kind,
                                                     int64_t vmid) {
  // Each value arrives as decodeConfig turns its raw text.
  return read<ConfigMap>(stop, guestResource(node, kind, vmid), guestSubject(kind, vmid));
}

namespace {

const Resource kGuestList{{"cluster", "resources"}, {{"type", "vm"}}};

}  // namespace

base::Result<std::vector<Guest>> TransportClient::ListGuests(std::stop_token stop) {
  auto guests = read<std::vector<Guest>>(stop, kGuestList, "gastliste");
  if (!guests) return guests;
  return onlyKnownKinds(std::move(*guests));
}

// The same list with only the fields that name each guest: the others are
// walked and checked as JSON, but no record is built for them.
base::Result<std::vector<GuestRef>> TransportClient::ListGuestRefs(std::stop_token stop) {
  auto guests = read<std::vector<GuestRef>>(stop, kGuestList, "gastliste");
  if (!guests) return guests;
  return onlyKnownKinds(std::move(*guests));
}

base::Result<std::vector<Node>> TransportClient::Nodes(std::stop_token stop) {
  return read<std::vector<Node>>(stop, {{"nodes"}, {}}, "nodes");
}

base::Result<std::vector<Guest>> TransportClient::NotBackedUp(std::stop_token stop) {
  return read<std::vector<Guest>>(stop, {{"cluster", "backup-info", "not-backed-up"}, {}},
                                  "ungesicherte gäste");
}

base::Result<std::vector<BackupJob>> TransportClient::BackupJobs(std::stop_token stop) {
  return read<std::vector<BackupJob>>(stop, {{"cluster", "backup"}, {}}, "sicherungsaufträge");
}

base::Result<Options> TransportClient::GetOptions(std::stop_token stop) {
  return read<Options>(stop, {{"cluster", "options"}, {}}, "rechenzentrums-einstellungen");
}

// The task list decodes without the tasks that ended at or before endedAfter.
base::Result<std::vector<Task>> TransportClient::RecentTasks(std::stop_token stop, int64_t endedAfter) {
  const std::string subject = "aufgaben";
  auto text = get(stop, {{"cluster", "tasks"}, {}});
  if (!text) return base::Fail(text.error().Wrap(subject + " abrufen"));
  std::vector<Task> tasks;
  auto status = framing_ == Framing::Envelope ? DecodeTaskAnswer(*text, tasks, endedAfter)
                                              : DecodeTasks(*text, tasks, endedAfter);
  if (!status) return base::Fail(status.error().Wrap(decodeFailure(framing_, subject)));
  return tasks;
}

base::Result<std::vector<ReplicationJob>> TransportClient::ReplicationJobs(std::stop_token stop) {
  return read<std::vector<ReplicationJob>>(stop, {{"cluster", "replication"}, {}}, "replikationsaufträge");
}

base::Result<std::vector<Storage>> TransportClient::Storages(std::stop_token stop) {
  return read<std::vector<Storage>>(stop, {{"storage"}, {}}, "speicher");
}

base::Status TransportClient::UpdateGuestConfig(std::stop_token stop, const std::string& node, const Kind& kind,
                                                int64_t vmid, const ConfigMap& fields) {
  if (auto status = set(stop, guestResource(node, kind, vmid), fields); !status) {
    return base::Fail(status.error().Wrap(guestSubject(kind, vmid) + " schreiben"));
  }
  return base::Ok();
}

base::Result<ZFSStatus> TransportClient::ZFSPoolStatus(std::stop_token stop, const std::string& node,
                                                       const std::string& pool) {
  return read<ZFSStatus>(stop, {{"nodes", node, "disks", "zfs", pool}, {}},
                         fmt::format("zustand von {} auf {}", pool, node));
}

base::Result<std::vector<ZFSPool>> TransportClient::ZFSPools(std::stop_token stop, const std::string& node) {
  return read<std::vector<ZFSPool>>(stop, {{"nodes", node, "disks", "zfs"}, {}},
                                    fmt::format("zfs-pools von {}", node));
}

}  // namespace korvane::proxmox
