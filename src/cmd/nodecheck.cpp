/*
 * Checks the node names in the configuration against the cluster's node list before a run.
 * CheckNodes reads the list only when the own-node restriction or a report node needs it. It fails
 * only for a missing own node; a missing report node gives just a warning. HintReportNode does the
 * same report check for -check and writes to a stream instead of the log.
 */
#include "cmd/nodecheck.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"

namespace korvane::cmd {
namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

base::Status CheckOwnNode(const std::string& node, const std::vector<std::string>& names) {
  if (contains(names, node)) return base::Ok();
  return base::Failf("der eigene node {} ist nicht im cluster (nodes: {}); node setzen oder only_own_node: false",
                     base::Quote(node), fmt::join(names, ", "));
}

std::string ReportNode(const config::Config& cfg) {
  auto settings = cfg.ReportFor(cfg.MonitoredNode());
  // A report that is off, or whose settings cannot be resolved, gives empty, so no report node
  // gets checked.
  if (!settings || settings->Mode.IsOff()) return {};
  return settings->Node;
}

std::string ReportNodeMissing(const std::string& node, const std::vector<std::string>& names) {
  // An empty node means there is nothing to check, so it never counts as missing.
  if (node.empty() || contains(names, node)) return {};
  return fmt::format("report.node {} ist nicht im cluster", base::Quote(node));
}

base::Status CheckNodes(std::stop_token stop, const config::Config& cfg, proxmox::Cluster& cluster,
                        const logging::Logger& log, bool withReport) {
  const bool ownNode = cfg.RestrictedToOwnNode();
  const std::string reportNode = withReport ? ReportNode(cfg) : std::string();
  // Neither check applies, so the cluster is not asked at all.
  if (!ownNode && reportNode.empty()) return base::Ok();
  auto names = proxmox::NodeNames(stop, cluster);
  if (!names) {
    // A stop is no failure: the run ends without a word.
    if (!stop.stop_requested()) log.Warn("node-liste nicht lesbar, node-namen ungeprüft", {{"fehler", names.error()}});
    return base::Ok();
  }
  if (ownNode) {
    // This return comes before the report-node warning, so a run that fails here never logs that
    // warning.
    if (auto s = CheckOwnNode(cfg.MonitoredNode(), *names); !s) return s;
  }
  if (auto missing = ReportNodeMissing(reportNode, *names); !missing.empty()) log.Warn(missing);
  return base::Ok();
}

void HintReportNode(std::stop_token stop, const config::Config& cfg, proxmox::Cluster& cluster, std::FILE* err) {
  const std::string reportNode = ReportNode(cfg);
  if (reportNode.empty()) return;
  auto names = proxmox::NodeNames(stop, cluster);
  if (!names) return;
  if (auto missing = ReportNodeMissing(reportNode, *names); !missing.empty()) {
    std::fputs(fmt::format("Hinweis: {}\n", missing).c_str(), err);
  }
}

}  // namespace korvane::cmd
