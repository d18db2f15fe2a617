#pragma once
// The operations of Client written once, over a transport that can read a
// resource of the cluster and write fields to it. APIClient (REST) and
// LocalClient (pvesh) are the two transports.

#include <string>
#include <utility>
#include <vector>

#include "proxmox/client.h"

namespace korvane::proxmox {

// A place in the cluster's API tree: path segments below the root as given
// (each transport escapes or passes them on in its own way) and parameters.
struct Resource {
  std::vector<std::string> Segments;                         // "nodes", "pve1", "disks", "zfs"
  std::vector<std::pair<std::string, std::string>> Params;  // ("type", "vm")

  // "/nodes/pve1/disks/zfs", each segment passed through escape.
  template <class Escape>
  std::string Path(Escape&& escape) const {
    std::string out;
    for (const std::string& segment : Segments) {
      out += '/';
      out += escape(segment);
    }
    return out;
  }
};

// How a transport hands over an answer: REST wraps the payload in
// {"data": ...}, pvesh prints it bare.
enum class Framing { Envelope, Bare };

class TransportClient : public Client {
 public:
#define KORVANE_PROXMOX_OVERRIDE_READ(Operation, Answer, Parameters, Arguments) \
  base::Result<Answer> Operation(KORVANE_PROXMOX_PARAMETERS Parameters) final;
  KORVANE_PROXMOX_CLUSTER_READS(KORVANE_PROXMOX_OVERRIDE_READ)
#undef KORVANE_PROXMOX_OVERRIDE_READ

  base::Result<std::vector<GuestRef>> ListGuestRefs(std::stop_token stop) final;
  base::Result<ConfigMap> GuestConfig(std::stop_token stop, const std::string& node, const Kind& kind,
                                      int64_t vmid) final;
  base::Result<std::vector<Task>> RecentTasks(std::stop_token stop, int64_t endedAfter) final;
  base::Result<std::vector<Storage>> Storages(std::stop_token stop) final;
  base::Status UpdateGuestConfig(std::stop_token stop, const std::string& node, const Kind& kind, int64_t vmid,
                                 const ConfigMap& fields) final;

 protected:
  explicit TransportClient(Framing framing) : framing_(framing) {}
  TransportClient(const TransportClient&) = default;
  TransportClient& operator=(const TransportClient&) = default;

 private:
  // The answer to a read of resource, undecoded; the error in the
  // transport's own words.
  virtual base::Result<std::string> get(std::stop_token stop, const Resource& resource) = 0;
  // Sets every key of fields at resource in one request or command.
  virtual base::Status set(std::stop_token stop, const Resource& resource, const ConfigMap& fields) = 0;

  // A read whose answer decodes into T; subject names it in error texts
  // ("gastliste" gives "gastliste abrufen: ...").
  template <class T>
  base::Result<T> read(std::stop_token stop, const Resource& resource, const std::string& subject);

  Framing framing_;
};

}  // namespace korvane::proxmox
