#pragma once
// Recommendation checks: the Check interface, the fixed registry of six
// checks, one node's check set built from the advice sections of the
// configuration, running a set, and grouping findings for output.

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "decode/registry.h"
#include "mode/mode.h"
#include "proxmox/client.h"

namespace korvane::advice {

// An advice section, undecoded: check name -> its node (a bare mode or a mapping).
using Section = decode::Section;

// One recommendation.
struct Finding {
  std::string Check;    // the check's name, e.g. "backup_coverage"
  std::string Subject;  // what it is about, in one line
  std::string Why;      // why it matters; fixed per kind of finding
  std::string Action;   // what to do; fixed per kind of finding

  bool operator==(const Finding&) const = default;
};

// Findings with the same check, reason and action, for output.
struct Findings {
  std::string Check;
  std::string Why;
  std::string Action;
  std::vector<std::string> Subjects;  // in the order the findings came

  bool operator==(const Findings&) const = default;
};

// The cluster questions a check's Run asks, so that a run can fetch them
// ahead. Pools stands for every online node's pool list and pool states.
struct Questions {
  bool NotBackedUp = false;
  bool ListGuests = false;
  bool BackupJobs = false;
  bool Options = false;
  bool ReplicationJobs = false;
  bool Nodes = false;
  bool Pools = false;

  Questions& operator|=(const Questions& other);
  bool operator==(const Questions&) const = default;
};

class Check {
 public:
  virtual ~Check() = default;
  virtual const mode::Mode& Mode() const = 0;
  virtual const std::string& Name() const = 0;
  // Looks at the cluster; changes nothing, neither there nor in the check.
  // A check that fails returns no findings.
  virtual base::Result<std::vector<Finding>> Run(std::stop_token stop, proxmox::Cluster& cluster) const = 0;
  // Refuses settings the check cannot work with.
  virtual base::Status Validate() const = 0;
  // What Run will ask the cluster.
  virtual Questions Asks() const = 0;

 private:
  virtual void setMode(mode::Mode mode) = 0;
};

// How a set's run reaches the cluster. By default every distinct question is
// asked once per run and its answer (or error) shared by the checks, and the
// per-node and per-pool questions go out up to Parallel at once. The findings
// and errors are the same either way; {false, 1} asks as each check would on
// its own, one question after another. Questions are fetched ahead only with
// Memo and a Parallel above 1.
struct Sharing {
  bool Memo = true;
  int Parallel = 4;
};

// What a run of a set found: the findings of the checks that succeeded, in
// set order, and one error per check that failed ("prüfung NAME: ...").
struct Outcome {
  std::vector<Finding> Findings;
  std::vector<base::Error> Errors;
};

// One node's checks: always all six in registry order, those in off too;
// Modes gives "backup_coverage=report bandwidth_limits=off ...".
class Set : public decode::RecordSet<Check> {
 public:
  // Runs every check that is not off, in order; a failing check does not
  // stop the ones after it. A set may be run again and again.
  Outcome Run(std::stop_token stop, proxmox::Cluster& cluster, Sharing sharing = {}) const;
  const std::vector<std::unique_ptr<Check>>& Checks() const { return records_; }
  using RecordSet::RecordSet;
};

// Builds one node's set: the top-level section first, then the node's section
// on top of it, check by check and key by key (either may be empty). Unknown
// check names and options, enforce and bad option values are refused.
base::Result<Set> Build(const Section& global, const Section& node);

// backup_coverage, bandwidth_limits, replication_rate, zfs_health,
// zfs_redundancy, memory_overcommit.
const std::vector<std::string>& Names();

// Folds findings with equal check, reason and action into one group each,
// in the order of their first finding, then sorts the groups by check name
// (stable).
std::vector<Findings> Group(const std::vector<Finding>& findings);

}  // namespace korvane::advice
