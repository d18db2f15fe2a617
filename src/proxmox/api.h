#pragma once
// APIClient: the cluster over Proxmox VE's REST API with an API token, for
// machines that are not cluster nodes. One HTTP request per operation.

#include <memory>
#include <string>

#include "proxmox/client.h"

namespace korvane::proxmox {

class APIClient : public Client {
 public:
  // url: the cluster address, e.g. https://pve1:8006 (one trailing "/" is
  // dropped); insecure turns certificate verification off. caFile names a
  // PEM file whose certificates are trusted instead of the system's store
  // (a node's /etc/pve/pve-root-ca.pem); empty keeps the system's store.
  // Either way the server's certificate and host name are checked, unless
  // insecure is set.
  APIClient(std::string url, const std::string& tokenID, const std::string& secret, bool insecure,
            const std::string& caFile = "");
  ~APIClient() override;
  APIClient(APIClient&&) noexcept;
  APIClient& operator=(APIClient&&) noexcept;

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

  // The address every path is appended to: url + "/api2/json".
  const std::string& BaseURL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

APIClient NewAPIClient(std::string url, const std::string& tokenID, const std::string& secret, bool insecure,
                       const std::string& caFile = "");

// x-www-form-urlencoded form of fields, pairs sorted by key: A-Z a-z 0-9
// - _ . ~ stay, a blank becomes "+", every other byte %XX (upper case).
std::string EncodeForm(const ConfigMap& fields);

// One path segment for a REST address: the same unreserved bytes stay,
// everything else (the blank too) becomes %XX.
std::string EscapePathSegment(std::string_view segment);

}  // namespace korvane::proxmox
