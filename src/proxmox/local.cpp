#include "proxmox/local.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "exec/run.h"
#include "proxmox/json.h"

namespace korvane::proxmox {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

LocalClient NewLocalClient() { return LocalClient(); }

base::Result<std::string> LocalClient::run(std::stop_token stop, std::vector<std::string> args) const {
  args.emplace_back("--output-format");
  args.emplace_back("json");
  exec::Outcome outcome = exec::Run(stop, binary_, args, limits_);
  if (!outcome.failure) return std::move(outcome.out);
  // The word is fixed: the text names the command, not the stand-in.
  std::string joined = fmt::format("{}", fmt::join(args, " "));
  // At a limit the runner's cause is the news; what pvesh wrote may be endless.
  std::string_view stderrText = outcome.limited ? "" : trimSpace(outcome.err);
  if (!stderrText.empty()) return base::Failf("pvesh {}: {}", joined, stderrText);
  return base::Fail(outcome.failure->Wrap("pvesh " + joined));
}

template <class T>
base::Result<T> LocalClient::get(std::stop_token stop, std::vector<std::string> args, const std::string& fetchText,
                                 const std::string& parseText) const {
  auto output = run(stop, std::move(args));
  if (!output) return base::Fail(output.error().Wrap(fetchText));
  T out;
  if (auto status = DecodeJSON(*output, out); !status) return base::Fail(status.error().Wrap(parseText));
  return out;
}

base::Result<ConfigMap> LocalClient::GuestConfig(std::stop_token stop, const std::string& node, const Kind& kind,
                                                 int64_t vmid) {
  // Each value arrives as decodeConfig turns its raw text.
  return get<ConfigMap>(stop, {"get", guestPath(node, kind, vmid)},
                        fmt::format("konfiguration von {} {} abrufen", kind, vmid),
                        fmt::format("konfiguration von {} {} auswerten", kind, vmid));
}

base::Result<std::vector<Guest>> LocalClient::ListGuests(std::stop_token stop) {
  auto guests = get<std::vector<Guest>>(stop, {"get", "/cluster/resources", "--type", "vm"}, "gastliste abrufen",
                                        "gastliste auswerten");
  if (!guests) return guests;
  return onlyKnownKinds(std::move(*guests));
}

base::Result<std::vector<Node>> LocalClient::Nodes(std::stop_token stop) {
  return get<std::vector<Node>>(stop, {"get", "/nodes"}, "nodes abrufen", "nodes auswerten");
}

base::Result<std::vector<Guest>> LocalClient::NotBackedUp(std::stop_token stop) {
  return get<std::vector<Guest>>(stop, {"get", "/cluster/backup-info/not-backed-up"},
                                 "ungesicherte gäste abrufen", "ungesicherte gäste auswerten");
}

base::Result<std::vector<BackupJob>> LocalClient::BackupJobs(std::stop_token stop) {
  return get<std::vector<BackupJob>>(stop, {"get", "/cluster/backup"}, "sicherungsaufträge abrufen",
                                     "sicherungsaufträge auswerten");
}

base::Result<Options> LocalClient::GetOptions(std::stop_token stop) {
  return get<Options>(stop, {"get", "/cluster/options"}, "rechenzentrums-einstellungen abrufen",
                      "rechenzentrums-einstellungen auswerten");
}

base::Result<std::vector<Task>> LocalClient::RecentTasks(std::stop_token stop, int64_t endedAfter) {
  auto output = run(stop, {"get", "/cluster/tasks"});
  if (!output) return base::Fail(output.error().Wrap("aufgaben abrufen"));
  std::vector<Task> tasks;
  if (auto status = DecodeTasks(*output, tasks, endedAfter); !status) {
    return base::Fail(status.error().Wrap("aufgaben auswerten"));
  }
  return tasks;
}

base::Result<std::vector<ReplicationJob>> LocalClient::ReplicationJobs(std::stop_token stop) {
  return get<std::vector<ReplicationJob>>(stop, {"get", "/cluster/replication"}, "replikationsaufträge abrufen",
                                          "replikationsaufträge auswerten");
}

base::Result<std::vector<Storage>> LocalClient::Storages(std::stop_token stop) {
  return get<std::vector<Storage>>(stop, {"get", "/storage"}, "speicher abrufen", "speicher auswerten");
}

base::Status LocalClient::UpdateGuestConfig(std::stop_token stop, const std::string& node, const Kind& kind,
                                            int64_t vmid, const ConfigMap& fields) {
  std::vector<std::string> args{"set", guestPath(node, kind, vmid)};
  args.reserve(2 + 2 * fields.size() + 2);
  for (const auto& [key, value] : fields) {
    args.push_back("-" + key);
    args.push_back(value);
  }
  auto output = run(stop, std::move(args));
  if (!output) return base::Fail(output.error().Wrap(fmt::format("konfiguration von {} {} schreiben", kind, vmid)));
  return base::Ok();
}

base::Result<ZFSStatus> LocalClient::ZFSPoolStatus(std::stop_token stop, const std::string& node,
                                                   const std::string& pool) {
  return get<ZFSStatus>(stop, {"get", "/nodes/" + node + "/disks/zfs/" + pool},
                        fmt::format("zustand von {} auf {} abrufen", pool, node),
                        fmt::format("zustand von {} auf {} auswerten", pool, node));
}

base::Result<std::vector<ZFSPool>> LocalClient::ZFSPools(std::stop_token stop, const std::string& node) {
  return get<std::vector<ZFSPool>>(stop, {"get", "/nodes/" + node + "/disks/zfs"},
                                   fmt::format("zfs-pools von {} abrufen", node),
                                   fmt::format("zfs-pools von {} auswerten", node));
}

}  // namespace korvane::proxmox
