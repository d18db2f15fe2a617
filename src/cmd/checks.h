#pragma once
// -check: the advice checks of the own node, run once, their findings
// printed grouped on standard output.

#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "advice/advice.h"
#include "base/error.h"
#include "config/config.h"
#include "proxmox/client.h"

namespace korvane::cmd {

// The findings as -check prints them: "N Befund(e):" and one block per
// group, or the one line that says there are none.
std::string findingsText(const std::vector<advice::Finding>& findings);

// Runs the own node's checks against the cluster. Findings go to out; when a
// check fails, one "nicht geprüft:" line per failure goes to err, nothing to
// out, and the run fails.
base::Status runChecks(std::stop_token stop, const config::Config& cfg, proxmox::Cluster& cluster,
                       std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace korvane::cmd
