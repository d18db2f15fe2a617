#pragma once
// Recommendation checks: the Check interface, the fixed registry of six
// checks, one node's check set built from the advice sections of the
// configuration, running a set, and grouping findings for output.

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "decode/registry.h"
#include "mode/mode.h"
#include "proxmox/client.h"

namespace korvane::advice {

// An advice section, undecoded: check name -> its node (a bare mode or a mapping).
using Section = decode::Section;

// How urgent a finding is; fixed per kind of finding.
enum class Severity { Warning, Critical };

// "warning", "critical": the names monitoring reads.
std::string_view SeverityName(Severity severity);

// What a finding is about, in fields rather than prose, for programs that
// read the findings. Which fields count depends on the kind.
struct Object {
  enum class Kind { Cluster, Guest, Node, Pool, Replication };

  Kind Is = Kind::Cluster;
  int64_t VMID = 0;                // Guest
  std::string Node;                // Guest (empty when unknown), Node, Pool
  std::string Pool;                // Pool
  std::vector<std::string> Names;  // Replication: the job ids; Node: the pools concerned

  bool operator==(const Object&) const = default;
};

// "cluster", "guest", "node", "pool", "replication".
std::string_view KindName(Object::Kind kind);

// One recommendation.
struct Finding {
  Finding() = default;
  Finding(std::string check, std::string subject, std::string why, std::string action,
          advice::Severity severity = advice::Severity::Warning, advice::Object object = {})
      : Check(std::move(check)),
        Subject(std::move(subject)),
        Why(std::move(why)),
        Action(std::move(action)),
        Severity(severity),
        Object(std::move(object)) {}

  std::string Check;    // the check's name, e.g. "backup_coverage"
  std::string Subject;  // what it is about, in one line
  std::string Why;      // why it matters; fixed per kind of finding
  std::string Action;   // what to do; fixed per kind of finding
  advice::Severity Severity = advice::Severity::Warning;  // fixed per kind of finding
  advice::Object Object;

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

// A check of a run that failed, and why.
struct Failure {
  std::string Check;
  base::Error Cause;
};

// What a run of a set found: the findings of the checks that succeeded, in
// set order, and one error per check that failed ("prüfung NAME: ..."),
// with the same failures by check in Failures.
struct Outcome {
  std::vector<Finding> Findings;
  std::vector<base::Error> Errors;
  std::vector<Failure> Failures;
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
