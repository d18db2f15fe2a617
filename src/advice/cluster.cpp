// bandwidth_limits and replication_rate: bulk transfers of the data center
// should not take the whole line.

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "advice/checks.h"
#include "base/text.h"

namespace korvane::advice {

namespace {

const char* const kLimitsWhy =
    "Ein ungebremster Vorgang zieht die Leitung leer. Teilt sich der Cluster-Verkehr dieselbe Leitung, kann das "
    "Corosync abschnüren — im schlimmsten Fall verlieren die Nodes ihr Quorum.";
const char* const kLimitsAction =
    "Rechenzentrum → Optionen → Bandbreitenbegrenzungen. Achtung bei der Einheit: Proxmox rechnet dort in KiB/s, "
    "nicht in MB/s wie an Platten und Netzwerkkarten. \"default\" deckt alles ab, was keine eigene Grenze hat.";

const char* const kReplicationWhy =
    "Nach einer größeren Änderung im Gast überträgt der Auftrag schlagartig viel und nimmt sich, was die Leitung "
    "hergibt.";
const char* const kReplicationAction =
    "Rechenzentrum → Replikation → Auftrag bearbeiten → Rate. Die Angabe ist dort MB/s.";

// Both kinds carry Warning severity, and every finding of the two checks below uses one of them.
const FindingKind kLimits{kLimitsWhy, kLimitsAction, Severity::Warning};
const FindingKind kReplication{kReplicationWhy, kReplicationAction, Severity::Warning};

// The bulk transfers that Proxmox VE can throttle, in the order they are named.
const std::array<std::string, 4> bwlimitOperations{"restore", "migration", "move", "clone"};

}  // namespace

namespace detail {

BandwidthLimits::BandwidthLimits() : Declared("bandwidth_limits") {}

// Only the options are needed, so WarmUp fetches GetOptions in its first round and the call in Run
// reads that answer.
Questions BandwidthLimits::Asks() const { return {.Options = true}; }

base::Result<std::vector<Finding>> BandwidthLimits::Run(std::stop_token stop, proxmox::Cluster& cluster) const {
  auto options = cluster.GetOptions(stop);
  // A failed read fails the whole check with the cluster's error as it came, rather than becoming
  // a finding.
  if (!options) return base::Fail(options.error());
  // With no limit at all, one finding for the whole cluster takes the place of naming each of the
  // four operations.
  if (options->BandwidthLimits.empty()) {
    return std::vector<Finding>{
        makeFinding(name, "Es ist keine einzige Bandbreitengrenze gesetzt", kLimits, clusterObject())};
  }
  std::vector<std::string> unlimited;
  // Operations are checked in bwlimitOperations order, so the list reads the same on each run. For
  // example, if only restore and clone are limited, the subject is "Ohne Bandbreitengrenze:
  // migration, move".
  for (const std::string& operation : bwlimitOperations) {
    if (!options->HasBandwidthLimit(operation)) unlimited.push_back(operation);
  }
  // The check yields at most one finding: none when all four operations are limited, otherwise one
  // that names every gap.
  if (unlimited.empty()) return std::vector<Finding>{};
  return std::vector<Finding>{makeFinding(name, fmt::format("Ohne Bandbreitengrenze: {}", fmt::join(unlimited, ", ")),
                                          kLimits, clusterObject())};
}

ReplicationRate::ReplicationRate() : Declared("replication_rate") {}

Questions ReplicationRate::Asks() const { return {.ReplicationJobs = true}; }

base::Result<std::vector<Finding>> ReplicationRate::Run(std::stop_token stop, proxmox::Cluster& cluster) const {
  auto jobs = cluster.ReplicationJobs(stop);
  if (!jobs) return base::Fail(jobs.error());
  std::vector<Finding> out;
  for (const proxmox::ReplicationJob& job : *jobs) {
    // A stop between jobs drops the findings collected so far and returns the cutOff() failure.
    if (stop.stop_requested()) return base::Fail(cutOff());
    // A job switched off transfers nothing.
    if (job.Limited() || job.Disabled()) continue;
    // Jobs whose ID is listed in Ignore are left out; the match is on the exact ID text.
    if (std::find(Ignore.begin(), Ignore.end(), job.ID) != Ignore.end()) continue;
    // Each remaining job gets its own finding, tied to that job's object.
    out.push_back(makeFinding(name,
                              base::SafeText(fmt::format("Replikationsauftrag {} ({} → {}) läuft ungebremst", job.ID,
                                                         job.Source, job.Target)),
                              kReplication, replicationObject({job.ID})));
  }
  return out;
}

}  // namespace detail
}  // namespace korvane::advice
