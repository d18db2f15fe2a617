#pragma once
// The seven rule records and what they share. Internal to the rules module;
// tests include it to reach the per-kind settings and the helpers.

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/duration.h"
#include "base/error.h"
#include "decode/decode.h"
#include "decode/registry.h"
#include "mode/mode.h"
#include "proxmox/client.h"
#include "rules/plan.h"
#include "rules/rules.h"

namespace korvane::rules {

// Embedded in every rule: everything but Apply. Each record lists its YAML
// keys once in Fields; decoding and the strict option check both walk it.
class Base : public Rule {
 public:
  Base(std::string ruleName, mode::Mode ruleMode, std::vector<proxmox::Kind> ruleKinds)
      : RuleMode(std::move(ruleMode)), name(std::move(ruleName)), kinds(std::move(ruleKinds)) {}

  bool AppliesTo(const proxmox::Kind& kind) const override;
  base::Status Validate() const override { return base::Ok(); }
  const mode::Mode& Mode() const override { return RuleMode; }
  const std::string& Name() const override { return name; }

  template <class V>
  void Fields(V&& v) {
    v("mode", RuleMode);
  }

  // Lenient decoding of a mapping into the concrete record.
  virtual base::Status decodeFields(const YAML::Node& node) = 0;
  // The record's YAML keys, in declaration order.
  virtual std::vector<std::string> optionNames() = 0;
  // Keys of a mapping that lenient decoding passes over (inside vm and lxc).
  virtual std::vector<decode::IgnoredKey> unknownKeys(const YAML::Node& node, const std::string& prefix) = 0;
  // A bare mode, for the registry's decoding.
  void setMode(mode::Mode mode) override { RuleMode = std::move(mode); }

  mode::Mode RuleMode;

 protected:
  std::string name;
  std::vector<proxmox::Kind> kinds;  // empty: every kind
};

// Ties a record's Fields declaration to the hooks above, the unknown-key
// check included.
template <class Self>
class Declared : public decode::Declared<Self, Base> {
 public:
  using decode::Declared<Self, Base>::Declared;
  std::vector<decode::IgnoredKey> unknownKeys(const YAML::Node& node, const std::string& prefix) override {
    return decode::UnknownKeys(node, this->self(), prefix);
  }
};

// The rule records themselves; the registry in rules.cpp makes them.
namespace detail {

struct PoolFilter {
  std::vector<std::string> Pools;  // empty: every storage

  template <class V>
  void Fields(V&& v) {
    v("pools", Pools);
  }
  bool covers(std::string_view storage) const;
};

using decode::DurationOrZero;

// A guest kind's own startup delay.
struct Delay {
  DurationOrZero Up;
  template <class V>
  void Fields(V&& v) {
    v("up", Up);
  }
};

// A guest kind's own network rate.
struct Bandwidth {
  double Rate = 0;  // MB/s
  template <class V>
  void Fields(V&& v) {
    v("rate", Rate);
  }
};

class IOLimits final : public Declared<IOLimits> {
 public:
  IOLimits();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
  }
  void Apply(Plan& plan) const override;
};

class Discard final : public Declared<Discard>, public PoolFilter {
 public:
  Discard();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
    PoolFilter::Fields(v);
  }
  void Apply(Plan& plan) const override;
};

class SSD final : public Declared<SSD>, public PoolFilter {
 public:
  SSD();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
    PoolFilter::Fields(v);
  }
  void Apply(Plan& plan) const override;
};

class IOThread final : public Declared<IOThread> {
 public:
  IOThread();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
  }
  void Apply(Plan& plan) const override;
};

class GuestAgent final : public Declared<GuestAgent> {
 public:
  GuestAgent();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
    v("fstrim_cloned_disks", FstrimClonedDisks);
  }
  void Apply(Plan& plan) const override;

  bool FstrimClonedDisks = false;
};

class Startup final : public Declared<Startup> {
 public:
  Startup();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
    v("up", Up);
    v("vm", VM);
    v("lxc", LXC);
  }
  void Apply(Plan& plan) const override;
  base::Status Validate() const override;
  // The delay for a guest kind: its own record when present (even at 0),
  // otherwise the top-level Up.
  base::Duration delayFor(const proxmox::Kind& kind) const;

  DurationOrZero Up;
  std::optional<Delay> VM;
  std::optional<Delay> LXC;
};

class NetRate final : public Declared<NetRate> {
 public:
  NetRate();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
    v("rate", Rate);
    v("vm", VM);
    v("lxc", LXC);
  }
  void Apply(Plan& plan) const override;
  base::Status Validate() const override;
  // Like Startup's delayFor, for the rate.
  double rateFor(const proxmox::Kind& kind) const;

  double Rate = 0;
  std::optional<Bandwidth> VM;
  std::optional<Bandwidth> LXC;
};

// The list of the five rules that are meant for VMs only.
std::vector<proxmox::Kind> qemuOnly();

}  // namespace detail

// The shortest decimal text that reads back as the same number, never with
// an exponent: 125, 12.5, 0.5.
std::string formatRate(double rate);

// The bus of a disk key: the key without its trailing digits.
std::string_view bus(std::string_view key);

}  // namespace korvane::rules
