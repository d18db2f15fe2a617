#pragma once
// The node names of the configuration against the cluster's node list, before
// a run starts: with an own node the cluster does not know, -sweep would
// check no guest and the service would wait for ever, both without a word.

#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "logging/logger.h"
#include "proxmox/client.h"

namespace korvane::cmd {

// Fails when names lacks node: "der eigene node %q ist nicht im cluster
// (nodes: a, b); node setzen oder only_own_node: false".
base::Status CheckOwnNode(const std::string& node, const std::vector<std::string>& names);

// The node that sends the report when the report is on, else empty.
std::string ReportNode(const config::Config& cfg);

// "report.node %q ist nicht im cluster" when names lacks node, else empty.
std::string ReportNodeMissing(const std::string& node, const std::vector<std::string>& names);

// At the start of -sweep and of the service (withReport): fails when
// only_own_node holds and the own node is not in the cluster; the service
// also warns of a report node the cluster lacks. A list that cannot be read
// gives one WARN line and the run goes on: its loop asks the cluster again.
base::Status CheckNodes(std::stop_token stop, const config::Config& cfg, proxmox::Cluster& cluster,
                        const logging::Logger& log, bool withReport);

// -check: a report node the cluster lacks as a "Hinweis:" line on err.
// Nothing is asked when the report is off, nothing said when the list
// cannot be read (the checks then say what failed).
void HintReportNode(std::stop_token stop, const config::Config& cfg, proxmox::Cluster& cluster,
                    std::FILE* err = stderr);

}  // namespace korvane::cmd
