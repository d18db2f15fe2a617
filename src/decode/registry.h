#pragma once
// A fixed registry of configurable records (the guest rules, the advice
// checks): a list of factories built once, whose records are decoded from a
// top-level section and a node's section of the configuration.
//
// A record names itself, validates itself once decoded, lists its option
// keys, decodes a mapping of them, and takes a bare mode:
//
//   const std::string& Name() const;        base::Status Validate() const;
//   std::vector<std::string> optionNames();  base::Status decodeFields(const YAML::Node&);
//   void setMode(mode::Mode);

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "decode/decode.h"
#include "mode/mode.h"

namespace korvane::decode {

// A section of a registry, undecoded: record name -> its node (a bare mode or a mapping).
using Section = std::map<std::string, YAML::Node>;

// How a registry speaks of itself in its messages.
struct RegistryTexts {
  std::string_view Record;       // "regel": in front of a record's name
  std::string_view Section;      // "rules": where the top-level section stands
  std::string_view NodeSection;  // "nodes.<node>.rules": where a node's section stands
};

template <class R>
concept RegistryRecord = requires(R& record, const R& constRecord, const YAML::Node& node, mode::Mode mode) {
  { constRecord.Name() } -> std::convertible_to<const std::string&>;
  { constRecord.Validate() } -> std::same_as<base::Status>;
  { record.optionNames() } -> std::same_as<std::vector<std::string>>;
  { record.decodeFields(node) } -> std::same_as<base::Status>;
  record.setMode(std::move(mode));
};

namespace detail {

// Every name of the section must be one of names; the first that is not gives
// "<place>: unbekannte <record> %q, es gibt <names, joined with ", ">".
base::Status ValidateNames(const Section& section, std::string_view place, std::string_view record,
                           const std::vector<std::string>& names);

// One entry of a section, decoded over what the record holds: a key without
// a value changes nothing, a bare value is the mode, and a mapping hands the
// keys it names to decodeFields after refusing the first that is not among
// options ("unbekannte option %q").
base::Status DecodeEntry(const YAML::Node& node, const std::vector<std::string>& options,
                         const std::function<void(mode::Mode)>& setMode,
                         const std::function<base::Status(const YAML::Node&)>& decodeFields);

}  // namespace detail

template <RegistryRecord R>
class Registry {
 public:
  using Factory = std::unique_ptr<R> (*)();

  // The factories' order is the order of Names, of every build and of what
  // the sets made from it do.
  Registry(RegistryTexts texts, std::vector<Factory> factories)
      : texts_(texts), factories_(std::move(factories)) {
    for (Factory make : factories_) names_.push_back(make()->Name());
  }

  const std::vector<std::string>& Names() const { return names_; }

  // One fresh record per factory, with its defaults.
  std::vector<std::unique_ptr<R>> Defaults() const {
    std::vector<std::unique_ptr<R>> records;
    for (Factory make : factories_) records.push_back(make());
    return records;
  }

  // One node's records: the top-level section first, then the node's section
  // on top of it, record by record and key by key (either may be empty), each
  // record validated once both are in. Unknown names and options are refused,
  // the top level's first; a record's errors start with "<record> <name>: ".
  base::Result<std::vector<std::unique_ptr<R>>> Build(const Section& global, const Section& node) const {
    if (auto s = detail::ValidateNames(global, texts_.Section, texts_.Record, names_); !s) return base::Fail(s.error());
    if (auto s = detail::ValidateNames(node, texts_.NodeSection, texts_.Record, names_); !s) {
      return base::Fail(s.error());
    }
    std::vector<std::unique_ptr<R>> records = Defaults();
    for (auto& record : records) {
      const std::string prefix = std::string(texts_.Record) + " " + record->Name();
      // Both entries decode into one record: the node changes only what it names.
      for (const Section* section : {&global, &node}) {
        auto it = section->find(record->Name());
        if (it == section->end()) continue;
        if (auto s = decodeEntry(it->second, *record); !s) return base::Fail(s.error().Wrap(prefix));
      }
      if (auto s = record->Validate(); !s) return base::Fail(s.error().Wrap(prefix));
    }
    return records;
  }

  // The registry of the records Ts, in this order.
  template <std::derived_from<R>... Ts>
  static Registry Of(RegistryTexts texts) {
    return Registry(texts, {&fresh<Ts>...});
  }

 private:
  template <class T>
  static std::unique_ptr<R> fresh() {
    return std::make_unique<T>();
  }

  static base::Status decodeEntry(const YAML::Node& node, R& record) {
    return detail::DecodeEntry(
        node, record.optionNames(), [&](mode::Mode m) { record.setMode(std::move(m)); },
        [&](const YAML::Node& fields) { return record.decodeFields(fields); });
  }

  RegistryTexts texts_;
  std::vector<Factory> factories_;
  std::vector<std::string> names_;
};

// Ties a record's Fields declaration to the registry's hooks that Base
// declares: decodeFields and optionNames both walk Self's one list of keys.
// A module whose records need more hooks (the rules' unknown-key check)
// derives its own from this.
template <class Self, class Base>
class Declared : public Base {
 public:
  using Base::Base;
  base::Status decodeFields(const YAML::Node& node) override { return DecodeValue(node, self()); }
  std::vector<std::string> optionNames() override { return OptionNames(self()); }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
};

// "io_limits=enforce discard=off ...": each record's name and mode, in order.
template <class Records>
std::string ModesText(const Records& records) {
  std::string out;
  for (const auto& record : records) {
    if (!out.empty()) out += ' ';
    out += record->Name();
    out += '=';
    out += record->Mode().Text();
  }
  return out;
}

// One node's records of a registry behind their interface I, in registry
// order (those in off too): what a module's set holds. The module's set
// derives from it and adds what it does with them.
template <class I>
class RecordSet {
 public:
  // The records a registry built.
  template <std::derived_from<I> R>
  explicit RecordSet(std::vector<std::unique_ptr<R>> records) {
    records_.reserve(records.size());
    for (auto& record : records) records_.push_back(std::move(record));
  }

  // "io_limits=enforce discard=off ...".
  std::string Modes() const { return ModesText(records_); }

 protected:
  std::vector<std::unique_ptr<I>> records_;
};

}  // namespace korvane::decode
