#include "rules/rules.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/quote.h"
#include "rules/records.h"

namespace korvane::rules {

// The package's access to what the interfaces keep private.
struct Internal {
  static Set newSet() { return Set(); }
  static void append(Set& set, std::unique_ptr<Rule> rule) { set.rules_.push_back(std::move(rule)); }
  static void setMode(Rule& rule, mode::Mode mode) { rule.setMode(std::move(mode)); }
};

namespace {

using Factory = std::unique_ptr<Base> (*)();

template <class R>
std::unique_ptr<Base> make() {
  return std::make_unique<R>();
}

// Fixed order: the order of Names, of every set, of Apply and of Modes.
constexpr std::array<Factory, 7> registry{
    make<ioLimits>, make<discard>, make<ssd>, make<iothread>, make<guestAgent>, make<startup>, make<netRate>,
};

base::Status checkNames(const Section& section, std::string_view place) {
  return decode::CheckNames(section, place, "regel", Names());
}

// Only the keys directly under the rule's entry are options; vm and lxc are
// decoded leniently.
base::Status decode(const YAML::Node& node, Base& rule) {
  return decode::DecodeEntry(
      node, rule.optionNames(), [&](mode::Mode m) { Internal::setMode(rule, std::move(m)); },
      [&](const YAML::Node& fields) { return rule.decodeFields(fields); });
}

}  // namespace

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (Factory f : registry) out.push_back(f()->Name());
    return out;
  }();
  return names;
}

std::vector<decode::IgnoredKey> UnknownKeys(const Section& section, const std::string& prefix) {
  std::vector<decode::IgnoredKey> keys;
  for (Factory factory : registry) {
    std::unique_ptr<Base> rule = factory();
    auto it = section.find(rule->Name());
    if (it == section.end() || !it->second.IsMap()) continue;
    auto found = rule->unknownKeys(it->second, prefix + rule->Name() + ".");
    keys.insert(keys.end(), found.begin(), found.end());
  }
  return keys;
}

base::Result<Set> Build(const Section& global, const Section& node) {
  if (auto s = checkNames(global, "rules"); !s) return base::Fail(s.error());
  if (auto s = checkNames(node, "nodes.<node>.rules"); !s) return base::Fail(s.error());
  Set set = Internal::newSet();
  for (Factory factory : registry) {
    std::unique_ptr<Base> rule = factory();
    const std::string prefix = "regel " + rule->Name();
    // Both entries decode into one record: the node changes only what it names.
    for (const Section* section : {&global, &node}) {
      auto it = section->find(rule->Name());
      if (it == section->end()) continue;
      if (auto s = decode(it->second, *rule); !s) return base::Fail(s.error().Wrap(prefix));
    }
    if (auto s = rule->Check(); !s) return base::Fail(s.error().Wrap(prefix));
    Internal::append(set, std::move(rule));
  }
  return set;
}

void Set::Apply(Plan& plan) const {
  for (const auto& rule : rules_) {
    if (rule->Mode().IsOff() || !rule->AppliesTo(plan.Kind())) continue;
    rule->Apply(plan);
  }
}

Set& Set::ReportOnly() {
  for (auto& rule : rules_) {
    if (rule->Mode().IsEnforce()) rule->setMode(mode::Mode::Report());
  }
  return *this;
}

std::string Set::Modes() const {
  std::string out;
  for (const auto& rule : rules_) {
    if (!out.empty()) out += ' ';
    out += rule->Name();
    out += '=';
    out += rule->Mode().Text();
  }
  return out;
}

bool Base::AppliesTo(const proxmox::Kind& kind) const {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool PoolFilter::covers(std::string_view storage) const {
  return Pools.empty() || std::find(Pools.begin(), Pools.end(), storage) != Pools.end();
}

base::Status DecodeValue(const YAML::Node& node, duration& out) {
  if (!node.IsScalar()) {
    base::Duration ignored{};  // the reader's positioned message for a wrong shape
    return decode::DecodeValue(node, ignored);
  }
  const std::string& text = node.Scalar();
  if (text == "0") {
    out.Value = base::Duration::zero();
    return base::Ok();
  }
  auto parsed = base::ParseDuration(text);
  if (!parsed) return base::Failf("{} ist keine zeitspanne, erwartet etwa \"30s\"", base::Quote(text));
  out.Value = *parsed;
  return base::Ok();
}

std::vector<proxmox::Kind> qemuOnly() { return {proxmox::kQemu}; }

}  // namespace korvane::rules
