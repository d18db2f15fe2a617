/*
 * Implements proxmox::Client over public containers that tests fill and inspect directly: guests
 * with their configurations, tasks, each accepted configuration write, and VMIDs whose reads or
 * writes fail. GuestConfig and UpdateGuestConfig share the configs map, so an accepted write shows
 * in the next read. ListGuests counts its calls in listings. The remaining queries return empty
 * values.
 */
#pragma once
// An in-memory cluster for watcher tests: tasks, guests with configurations,
// a log of writes, and failures to switch on per operation.

#include <map>
#include <set>
#include <tuple>

#include "proxmox/client.h"

namespace korvane::watcher::testing {

// One accepted UpdateGuestConfig call, with its fields exactly as passed, digest included.
struct Write {
  std::string node;
  proxmox::Kind kind;
  int64_t vmid;
  proxmox::ConfigMap fields;
};

class FakeClient : public proxmox::Client {
 public:
  std::vector<proxmox::Task> tasks;
  std::vector<proxmox::Guest> guests;
  std::map<int64_t, proxmox::ConfigMap> configs;  // by vmid
  std::vector<Write> writes;
  // VMIDs for which GuestConfig, or UpdateGuestConfig, returns a failure.
  std::set<int64_t> failConfig, failWrite;
  bool failTasks = false;
  int listings = 0;

  void addGuest(int64_t vmid, const std::string& node, const proxmox::Kind& kind, proxmox::ConfigMap config,
                const std::string& name = "") {
    // Replaces any earlier configuration for the vmid, but adding the same vmid twice leaves two
    // entries in guests.
    guests.push_back(proxmox::Guest{vmid, node, name, kind, 0, "stopped", 0});
    configs[vmid] = std::move(config);
  }
  void removeGuest(int64_t vmid) {
    // Takes out every guest entry with this vmid, together with its configuration.
    std::erase_if(guests, [&](const auto& g) { return g.VMID == vmid; });
    configs.erase(vmid);
  }
  void addTask(const std::string& type, const std::string& id, const std::string& node, int64_t end,
               const std::string& status = "OK") {
    // The UPID is built from the parts: addTask("qmcreate", "153", "pve1", 95) gives
    // "UPID:pve1:qmcreate:153:95".
    tasks.push_back(proxmox::Task{"UPID:" + node + ":" + type + ":" + id + ":" + std::to_string(end), node, type, id,
                                  status, end});
  }

  base::Result<proxmox::ConfigMap> GuestConfig(std::stop_token, const std::string& node, const proxmox::Kind& kind,
                                               int64_t vmid) override {
    // A switched-on failure and a vmid without configuration give the same error.
    if (failConfig.contains(vmid) || !configs.contains(vmid)) {
      return base::Failf("konfiguration von {} {} abrufen: gibt es nicht auf {}", kind, vmid, node);
    }
    return configs.at(vmid);
  }
  base::Status UpdateGuestConfig(std::stop_token, const std::string& node, const proxmox::Kind& kind, int64_t vmid,
                                 const proxmox::ConfigMap& fields) override {
    // A refused write is not recorded and leaves the configuration unchanged.
    if (failWrite.contains(vmid)) return base::Failf("konfiguration von {} {} schreiben: abgelehnt", kind, vmid);
    writes.push_back({node, kind, vmid, fields});
    for (const auto& [k, v] : fields) {
      // A digest sent with the fields is kept in writes but not copied into the configuration.
      if (k != "digest") configs[vmid][k] = v;
    }
    return base::Ok();
  }
  // Leaves out what a real client leaves out: tasks that ended at or before endedAfter.
  base::Result<std::vector<proxmox::Task>> RecentTasks(std::stop_token, int64_t endedAfter) override {
    if (failTasks) return base::Fail("aufgaben abrufen: verbindung abgelehnt");
    std::vector<proxmox::Task> kept;
    for (const auto& t : tasks) {
      // Tasks with EndTime 0 are kept for any endedAfter; others only when they ended strictly
      // after it: for endedAfter 95, a task ending at 95 is left out and one ending at 96 kept.
      if (t.EndTime == 0 || t.EndTime > endedAfter) kept.push_back(t);
    }
    return kept;
  }
  base::Result<std::vector<proxmox::Guest>> ListGuests(std::stop_token) override {
    ++listings;
    // failConfig, failWrite and failTasks do not affect the listing.
    return guests;
  }
  base::Result<std::vector<proxmox::Node>> Nodes(std::stop_token) override { return std::vector<proxmox::Node>{}; }
  base::Result<std::vector<proxmox::Guest>> NotBackedUp(std::stop_token) override {
    return std::vector<proxmox::Guest>{};
  }
  base::Result<proxmox::Options> GetOptions(std::stop_token) override { return proxmox::Options{}; }
  base::Result<std::vector<proxmox::ReplicationJob>> ReplicationJobs(std::stop_token) override {
    return std::vector<proxmox::ReplicationJob>{};
  }
  base::Result<std::vector<proxmox::Storage>> Storages(std::stop_token) override {
    return std::vector<proxmox::Storage>{};
  }
  base::Result<proxmox::ZFSStatus> ZFSPoolStatus(std::stop_token, const std::string&, const std::string&) override {
    return proxmox::ZFSStatus{};
  }
  base::Result<std::vector<proxmox::ZFSPool>> ZFSPools(std::stop_token, const std::string&) override {
    return std::vector<proxmox::ZFSPool>{};
  }
};

}  // namespace korvane::watcher::testing
