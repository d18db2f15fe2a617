#pragma once
// An in-memory cluster behind proxmox::Client: guests with configurations,
// tasks and the read-only records the checks look at, a log of writes, and
// failures to switch on per operation or per guest. Calls may come from
// several threads; the test sets the fields up between calls.
// Header-only: tests that include it link korvane_proxmox.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proxmox/client.h"

namespace korvane::testing {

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
  std::vector<proxmox::Node> nodes;
  std::vector<proxmox::Guest> notBackedUp;
  std::vector<proxmox::BackupJob> backupJobs;
  proxmox::Options options;
  std::vector<proxmox::ReplicationJob> replicationJobs;
  std::vector<proxmox::Storage> storages;
  std::map<std::string, std::vector<proxmox::ZFSPool>> zfsPools;                      // by node
  std::map<std::pair<std::string, std::string>, proxmox::ZFSStatus> zfsStatus;  // by node and pool

  std::vector<Write> writes;
  std::map<std::string, int> calls;  // by operation name, e.g. "ListGuests"

  // Operation name -> the error it returns instead of an answer.
  std::map<std::string, std::string> failures;
  std::set<int64_t> failConfig, failWrite;  // guests whose configuration cannot be read / written
  // Operation name -> what happens as it is asked, before it answers (e.g. a
  // stop requested while the cluster hands out its last answer).
  std::map<std::string, std::function<void()>> onCall;

  void addGuest(int64_t vmid, const std::string& node, const proxmox::Kind& kind, proxmox::ConfigMap config,
                const std::string& name = "") {
    guests.push_back(proxmox::Guest{vmid, node, name, kind, 0, "stopped", 0, ""});
    configs[vmid] = std::move(config);
  }
  void removeGuest(int64_t vmid) {
    std::erase_if(guests, [&](const auto& g) { return g.VMID == vmid; });
    configs.erase(vmid);
  }
  void addTask(const std::string& type, const std::string& id, const std::string& node, int64_t end,
               const std::string& status = "OK") {
    tasks.push_back(proxmox::Task{"UPID:" + node + ":" + type + ":" + id + ":" + std::to_string(end), node, type, id,
                                  status, end});
  }

  base::Result<proxmox::ConfigMap> GuestConfig(std::stop_token, const std::string& node, const proxmox::Kind& kind,
                                               int64_t vmid) override {
    std::lock_guard lock(mu_);
    if (auto failed = call("GuestConfig")) return *failed;
    if (failConfig.contains(vmid) || !configs.contains(vmid)) {
      return base::Failf("konfiguration von {} {} abrufen: gibt es nicht auf {}", kind, vmid, node);
    }
    return configs.at(vmid);
  }
  base::Status UpdateGuestConfig(std::stop_token, const std::string& node, const proxmox::Kind& kind, int64_t vmid,
                                 const proxmox::ConfigMap& fields) override {
    std::lock_guard lock(mu_);
    if (auto failed = call("UpdateGuestConfig")) return *failed;
    if (failWrite.contains(vmid)) return base::Failf("konfiguration von {} {} schreiben: abgelehnt", kind, vmid);
    writes.push_back({node, kind, vmid, fields});
    for (const auto& [k, v] : fields) {
      if (k != "digest") configs[vmid][k] = v;
    }
    return base::Ok();
  }
  // Leaves out what a real client leaves out: tasks that ended at or before endedAfter.
  base::Result<std::vector<proxmox::Task>> RecentTasks(std::stop_token, int64_t endedAfter) override {
    std::lock_guard lock(mu_);
    if (auto failed = call("RecentTasks")) return *failed;
    std::vector<proxmox::Task> kept;
    for (const auto& t : tasks) {
      if (t.EndTime == 0 || t.EndTime > endedAfter) kept.push_back(t);
    }
    return kept;
  }
  base::Result<std::vector<proxmox::Guest>> ListGuests(std::stop_token) override {
    return answer("ListGuests", guests);
  }
  base::Result<std::vector<proxmox::Node>> Nodes(std::stop_token) override { return answer("Nodes", nodes); }
  base::Result<std::vector<proxmox::Guest>> NotBackedUp(std::stop_token) override {
    return answer("NotBackedUp", notBackedUp);
  }
  base::Result<std::vector<proxmox::BackupJob>> BackupJobs(std::stop_token) override {
    return answer("BackupJobs", backupJobs);
  }
  base::Result<proxmox::Options> GetOptions(std::stop_token) override { return answer("GetOptions", options); }
  base::Result<std::vector<proxmox::ReplicationJob>> ReplicationJobs(std::stop_token) override {
    return answer("ReplicationJobs", replicationJobs);
  }
  base::Result<std::vector<proxmox::Storage>> Storages(std::stop_token) override {
    return answer("Storages", storages);
  }
  base::Result<proxmox::ZFSStatus> ZFSPoolStatus(std::stop_token, const std::string& node,
                                                 const std::string& pool) override {
    std::lock_guard lock(mu_);
    if (auto failed = call("ZFSPoolStatus")) return *failed;
    auto it = zfsStatus.find({node, pool});
    if (it == zfsStatus.end()) return base::Failf("zfs-pool {} auf {} abrufen: gibt es nicht", pool, node);
    return it->second;
  }
  base::Result<std::vector<proxmox::ZFSPool>> ZFSPools(std::stop_token, const std::string& node) override {
    std::lock_guard lock(mu_);
    if (auto failed = call("ZFSPools")) return *failed;
    auto it = zfsPools.find(node);
    return it == zfsPools.end() ? std::vector<proxmox::ZFSPool>{} : it->second;
  }

 private:
  // Counts the call; the switched-on failure of the operation, if any.
  std::optional<std::unexpected<base::Error>> call(const std::string& operation) {
    ++calls[operation];
    if (auto hook = onCall.find(operation); hook != onCall.end()) hook->second();
    auto it = failures.find(operation);
    if (it == failures.end()) return std::nullopt;
    return base::Fail(it->second);
  }
  template <class T>
  base::Result<T> answer(const std::string& operation, const T& value) {
    std::lock_guard lock(mu_);
    if (auto failed = call(operation)) return *failed;
    return value;
  }

  std::mutex mu_;
};

}  // namespace korvane::testing
