#include "cmd/wizard.h"

#include <unistd.h>

#include <cstdio>

#include "base/stop.h"
#include "cmd/checks.h"
#include "config/config.h"
#include "proxmox/local.h"
#include "wizard/wizard.h"

namespace korvane::cmd {

base::Status runWizard(const std::string& configPath) {
  // Ctrl-C or SIGTERM ends the questions; the wizard then writes nothing.
  base::SignalStop signals;
  auto host = config::SystemHostname();
  if (!host) return base::Fail(host.error().Wrap("eigenen node-namen ermitteln"));
  // The name Proxmox VE gives this node, as the report's node setting needs it.
  const std::string node = config::NodeName(*host);
  proxmox::LocalClient client;
  wizard::Wizard setup = wizard::New(client, node, STDIN_FILENO, stdout);
  if (auto done = setup.Run(signals.Token(), configPath); !done) return done;
  wizard::FirstLook(
      signals.Token(), configPath, client,
      [](std::stop_token stop, const config::Config& cfg, proxmox::Cluster& cluster) {
        return runChecks(stop, cfg, cluster);
      },
      stdout, stderr);
  return base::Ok();
}

}  // namespace korvane::cmd
