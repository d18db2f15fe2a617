#pragma once
// LocalClient: the cluster seen through Proxmox VE's own pvesh command, one
// process per operation, acting with the rights of the calling user.

#include <string>
#include <vector>

#include "base/duration.h"
#include "exec/run.h"
#include "proxmox/client.h"

namespace korvane::proxmox {

// How long one pvesh call may run: far above what a loaded cluster needs for
// its largest answer, yet a hanging pvesh cannot hold the watcher for good.
inline constexpr base::Duration kPveshTimeLimit = base::Seconds(120);

class LocalClient : public Client {
 public:
  LocalClient() : LocalClient("pvesh") {}
  // binary is looked up in PATH unless it holds a '/'; tests point it at a
  // stand-in and may give it smaller limits.
  explicit LocalClient(std::string binary, exec::Limits limits = {kPveshTimeLimit})
      : binary_(std::move(binary)), limits_(limits) {}

  base::Result<ConfigMap> GuestConfig(std::stop_token stop, const std::string& node, const Kind& kind,
                                      int64_t vmid) override;
  base::Result<std::vector<Guest>> ListGuests(std::stop_token stop) override;
  base::Result<std::vector<Node>> Nodes(std::stop_token stop) override;
  base::Result<std::vector<Guest>> NotBackedUp(std::stop_token stop) override;
  base::Result<std::vector<BackupJob>> BackupJobs(std::stop_token stop) override;
  base::Result<Options> GetOptions(std::stop_token stop) override;
  base::Result<std::vector<Task>> RecentTasks(std::stop_token stop, int64_t endedAfter) override;
  base::Result<std::vector<ReplicationJob>> ReplicationJobs(std::stop_token stop) override;
  base::Result<std::vector<Storage>> Storages(std::stop_token stop) override;
  base::Status UpdateGuestConfig(std::stop_token stop, const std::string& node, const Kind& kind, int64_t vmid,
                                 const ConfigMap& fields) override;
  base::Result<ZFSStatus> ZFSPoolStatus(std::stop_token stop, const std::string& node,
                                        const std::string& pool) override;
  base::Result<std::vector<ZFSPool>> ZFSPools(std::stop_token stop, const std::string& node) override;

  const std::string& Binary() const { return binary_; }
  const exec::Limits& Limits() const { return limits_; }

 private:
  // Runs the binary with args plus "--output-format" "json"; its stdout.
  base::Result<std::string> run(std::stop_token stop, std::vector<std::string> args) const;

  template <class T>
  base::Result<T> get(std::stop_token stop, std::vector<std::string> args, const std::string& fetchText,
                      const std::string& parseText) const;

  std::string binary_;
  exec::Limits limits_;
};

LocalClient NewLocalClient();

}  // namespace korvane::proxmox
