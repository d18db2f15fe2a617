#pragma once
// LocalClient: the cluster seen through Proxmox VE's own pvesh command, one
// process per operation, acting with the rights of the calling user.

#include <string>
#include <vector>

#include "proxmox/client.h"

namespace korvane::proxmox {

class LocalClient : public Client {
 public:
  LocalClient() : LocalClient("pvesh") {}
  // binary is looked up in PATH unless it holds a '/'; tests point it at a stand-in.
  explicit LocalClient(std::string binary) : binary_(std::move(binary)) {}

  base::Result<ConfigMap> GuestConfig(std::stop_token stop, const std::string& node, const Kind& kind,
                                      int64_t vmid) override;
  base::Result<std::vector<Guest>> ListGuests(std::stop_token stop) override;
  base::Result<std::vector<Node>> Nodes(std::stop_token stop) override;
  base::Result<std::vector<Guest>> NotBackedUp(std::stop_token stop) override;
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

 private:
  // Runs the binary with args plus "--output-format" "json"; its stdout.
  base::Result<std::string> run(std::stop_token stop, std::vector<std::string> args) const;

  template <class T>
  base::Result<T> get(std::stop_token stop, std::vector<std::string> args, const std::string& fetchText,
                      const std::string& parseText) const;

  std::string binary_;
};

LocalClient NewLocalClient();

}  // namespace korvane::proxmox
