#pragma once
// Guest rules: the Rule interface, the fixed registry of seven rules, and one
// node's rule set built from the rules sections of the configuration.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "decode/decode.h"
#include "decode/registry.h"
#include "mode/mode.h"
#include "proxmox/client.h"
#include "rules/plan.h"

namespace korvane::rules {

// A rules section, undecoded: rule name -> its node (a bare mode or a mapping).
using Section = decode::Section;

class Rule {
 public:
  virtual ~Rule() = default;
  virtual bool AppliesTo(const proxmox::Kind& kind) const = 0;
  // Adds fields and notes to the plan; reads the rule's settings only.
  virtual void Apply(Plan& plan) const = 0;
  // Refuses settings the rule cannot work with.
  virtual base::Status Validate() const = 0;
  virtual const mode::Mode& Mode() const = 0;
  virtual const std::string& Name() const = 0;

 private:
  friend class Set;
  virtual void setMode(mode::Mode mode) = 0;
};

// One node's rules, always all seven in registry order (also those in off);
// Modes gives "io_limits=enforce discard=off ssd=off ...".
class Set : public decode::RecordSet<Rule> {
 public:
  // Runs every rule that is not off and is meant for the plan's kind.
  void Apply(Plan& plan) const;
  // Turns every enforce into report, in place.
  Set& ReportOnly();
  const std::vector<std::unique_ptr<Rule>>& Rules() const { return records_; }
  using RecordSet::RecordSet;
};

// Builds one node's set: the top-level section first, then the node's section
// on top of it, rule by rule and key by key (either may be empty). Unknown
// rule names and options and settings that a rule's Validate refuses are refused.
base::Result<Set> Build(const Section& global, const Section& node);

// Keys of the section that decoding passes over without a word (those
// inside a rule's vm and lxc settings), with prefix in front of each path.
// Keys directly under a rule are refused by Build instead.
std::vector<decode::IgnoredKey> UnknownKeys(const Section& section, const std::string& prefix);

// io_limits, discard, ssd, iothread, guest_agent, startup, net_rate.
const std::vector<std::string>& Names();

}  // namespace korvane::rules
