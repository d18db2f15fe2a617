#pragma once
// APIClient: the cluster over Proxmox VE's REST API with an API token, for
// machines that are not cluster nodes. One HTTP request per operation.

#include <memory>
#include <string>

#include "proxmox/transport.h"

namespace korvane::proxmox {

class APIClient final : public TransportClient {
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

  // The address every path is appended to: url + "/api2/json".
  const std::string& BaseURL() const;

 private:
  base::Result<std::string> get(std::stop_token stop, const Resource& resource) override;
  base::Status set(std::stop_token stop, const Resource& resource, const ConfigMap& fields) override;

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
