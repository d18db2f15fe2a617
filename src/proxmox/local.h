#pragma once
// LocalClient: the cluster seen through Proxmox VE's own pvesh command, one
// process per operation, acting with the rights of the calling user.

#include <string>
#include <vector>

#include "base/duration.h"
#include "exec/run.h"
#include "proxmox/transport.h"

namespace korvane::proxmox {

// How long one pvesh call may run: far above what a loaded cluster needs for
// its largest answer, yet a hanging pvesh cannot hold the watcher for good.
inline constexpr base::Duration kPveshTimeLimit = base::Seconds(120);

class LocalClient final : public TransportClient {
 public:
  LocalClient() : LocalClient("pvesh") {}
  // binary is looked up in PATH unless it holds a '/'; tests point it at a
  // stand-in and may give it smaller limits.
  explicit LocalClient(std::string binary, exec::Limits limits = {kPveshTimeLimit})
      : TransportClient(Framing::Bare), binary_(std::move(binary)), limits_(limits) {}

  const std::string& Binary() const { return binary_; }
  const exec::Limits& Limits() const { return limits_; }

 private:
  // Runs the binary with args plus "--output-format" "json"; its stdout.
  base::Result<std::string> run(std::stop_token stop, std::vector<std::string> args) const;

  base::Result<std::string> get(std::stop_token stop, const Resource& resource) override;
  base::Status set(std::stop_token stop, const Resource& resource, const ConfigMap& fields) override;

  std::string binary_;
  exec::Limits limits_;
};

LocalClient NewLocalClient();

}  // namespace korvane::proxmox
