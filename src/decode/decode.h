#pragma once
// YAML decoding of configuration records. A record lists its keys once:
//
//   template <class V> void Fields(V&& v) { v("url", URL); v("token_id", TokenID); }
//
// and lenient decoding, strict decoding and OptionNames all walk that list,
// so every key that decodes is accepted and nothing else.
//
// A key with an empty value (YAML null) changes nothing, except for fields
// that keep the node undecoded (YAML::Node), which keep the null node.
// Types of other modules decode through a DecodeValue overload in their own
// namespace (found by argument-dependent lookup).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/duration.h"
#include "base/error.h"
#include "mode/mode.h"

namespace korvane::decode {

// Largest configuration text and deepest nesting that are handed to the reader.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;
inline constexpr int kMaxDepth = 64;

// "zeile 3, spalte 5" (1-based) of a node from a parsed document.
std::string Where(const YAML::Node& node);
// "zeile 3, spalte 5: <message>".
base::Error At(const YAML::Node& node, std::string_view message);

// Parses one document. An empty text gives a null node.
base::Result<YAML::Node> Parse(std::string_view text);
// Writes a node tree back out as a document.
base::Result<std::string> Emit(const YAML::Node& node);

base::Status DecodeValue(const YAML::Node& node, std::string& out);
base::Status DecodeValue(const YAML::Node& node, bool& out);
base::Status DecodeValue(const YAML::Node& node, int64_t& out);
base::Status DecodeValue(const YAML::Node& node, double& out);
// A duration text such as "30s"; a bare number (also 0) is refused.
base::Status DecodeValue(const YAML::Node& node, base::Duration& out);
// A signed span of time. "0" reads as zero; any other text must be a
// duration text, so a bare number such as 30 is refused.
struct DurationOrZero {
  base::Duration Value{};
  bool operator==(const DurationOrZero&) const = default;
};
base::Status DecodeValue(const YAML::Node& node, DurationOrZero& out);
base::Status DecodeValue(const YAML::Node& node, mode::Mode& out);
// Kept undecoded.
base::Status DecodeValue(const YAML::Node& node, YAML::Node& out);

template <class T>
concept Record = requires(T& t) { t.Fields([](const char*, auto&) {}); };

template <class T>
base::Status DecodeValue(const YAML::Node& node, std::vector<T>& out);
template <class T>
base::Status DecodeValue(const YAML::Node& node, std::map<std::string, T>& out);
template <class T>
base::Status DecodeValue(const YAML::Node& node, std::optional<T>& out);
template <Record T>
base::Status DecodeValue(const YAML::Node& node, T& out);

namespace detail {

template <class T>
inline constexpr bool kKeepsNull = std::is_same_v<T, YAML::Node>;
template <class T>
inline constexpr bool kKeepsNull<std::optional<T>> = kKeepsNull<T>;

// Decodes one field unless its node is null (then the field stays as it was).
template <class T>
base::Status DecodeField(const YAML::Node& node, T& field) {
  if (node.IsNull() && !kKeepsNull<T>) return base::Ok();
  using korvane::decode::DecodeValue;
  return DecodeValue(node, field);
}

base::Status ExpectMapping(const YAML::Node& node);
base::Status ExpectSequence(const YAML::Node& node);
std::string KeyText(const YAML::Node& key);

// Walks a record's Fields and decodes the keys present in a mapping.
struct FieldDecoder {
  const YAML::Node& node;
  base::Status status = base::Ok();

  template <class T>
  void operator()(const char* key, T& field) {
    if (!status) return;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (KeyText(it->first) == key) {
        status = DecodeField(it->second, field);
        return;
      }
    }
  }
};

struct NameCollector {
  std::vector<std::string> names;
  template <class T>
  void operator()(const char* key, T&) {
    names.emplace_back(key);
  }
};

}  // namespace detail

template <class T>
base::Status DecodeValue(const YAML::Node& node, std::vector<T>& out) {
  if (auto s = detail::ExpectSequence(node); !s) return s;
  std::vector<T> list;  // a list replaces the whole list
  list.reserve(node.size());
  for (const auto& item : node) {
    T value{};
    if (auto s = detail::DecodeField(item, value); !s) return s;
    list.push_back(std::move(value));
  }
  out = std::move(list);
  return base::Ok();
}

template <class T>
base::Status DecodeValue(const YAML::Node& node, std::map<std::string, T>& out) {
  if (auto s = detail::ExpectMapping(node); !s) return s;
  for (auto it = node.begin(); it != node.end(); ++it) {
    T& value = out[detail::KeyText(it->first)];
    if (auto s = detail::DecodeField(it->second, value); !s) return s;
  }
  return base::Ok();
}

template <class T>
base::Status DecodeValue(const YAML::Node& node, std::optional<T>& out) {
  if (!out) out.emplace();
  using korvane::decode::DecodeValue;
  return DecodeValue(node, *out);
}

template <Record T>
base::Status DecodeValue(const YAML::Node& node, T& out) {
  if (auto s = detail::ExpectMapping(node); !s) return s;
  detail::FieldDecoder decoder{node};
  out.Fields(decoder);
  return decoder.status;
}

// The keys of a record, in declaration order.
template <Record T>
std::vector<std::string> OptionNames(T& record) {
  detail::NameCollector collector;
  record.Fields(collector);
  return collector.names;
}

// A key that lenient decoding passes over: its dotted path ("poll_intervall",
// "nodes.pve2.rule", "api.proxy") and where it stands in the document.
struct IgnoredKey {
  std::string Path;
  YAML::Mark Mark;
  std::vector<std::string> Known;  // the keys its level knows, as dotted paths
};

// Every key of the mapping that the record's Fields do not name, in document
// order. The walk follows the known keys into the records, optional records
// and maps of records they hold; prefix goes in front of every path.
// Sections kept undecoded are refused key by key where they are decoded.
template <Record T>
std::vector<IgnoredKey> UnknownKeys(const YAML::Node& node, T& record, const std::string& prefix = "");

namespace detail {

template <Record T>
void CollectUnknownKeys(const YAML::Node& node, T& record, const std::string& prefix, std::vector<IgnoredKey>& out);

template <class T>
void CollectUnknownKeysIn(const YAML::Node&, T&, const std::string&, std::vector<IgnoredKey>&) {}

template <Record T>
void CollectUnknownKeysIn(const YAML::Node& node, T& field, const std::string& path, std::vector<IgnoredKey>& out) {
  CollectUnknownKeys(node, field, path + ".", out);
}

template <class T>
void CollectUnknownKeysIn(const YAML::Node& node, std::optional<T>& field, const std::string& path,
                          std::vector<IgnoredKey>& out) {
  T value{};
  CollectUnknownKeysIn(node, field ? *field : value, path, out);
}

template <Record T>
void CollectUnknownKeysIn(const YAML::Node& node, std::map<std::string, T>&, const std::string& path,
                          std::vector<IgnoredKey>& out) {
  if (!node.IsMap()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    T value{};
    CollectUnknownKeys(it->second, value, path + "." + KeyText(it->first) + ".", out);
  }
}

// Visits a record's fields for the one named key.
struct KeyLookup {
  const std::string& key;
  YAML::Node value;  // a handle: the iterator's pair is a temporary
  const std::string& prefix;
  std::vector<IgnoredKey>& out;
  bool found = false;

  template <class T>
  void operator()(const char* name, T& field) {
    if (found || key != name) return;
    found = true;
    CollectUnknownKeysIn(value, field, prefix + key, out);
  }
};

template <Record T>
void CollectUnknownKeys(const YAML::Node& node, T& record, const std::string& prefix, std::vector<IgnoredKey>& out) {
  if (!node.IsMap()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string key = KeyText(it->first);
    KeyLookup lookup{key, it->second, prefix, out};
    record.Fields(lookup);
    if (lookup.found) continue;
    std::vector<std::string> known = OptionNames(record);
    for (auto& name : known) name.insert(0, prefix);
    out.push_back({prefix + key, it->first.Mark(), std::move(known)});
  }
}

}  // namespace detail

template <Record T>
std::vector<IgnoredKey> UnknownKeys(const YAML::Node& node, T& record, const std::string& prefix) {
  std::vector<IgnoredKey> out;
  detail::CollectUnknownKeys(node, record, prefix, out);
  return out;
}

// The first key of the mapping (in document order) that is not one of names.
std::optional<YAML::Node> FirstUnknownKey(const YAML::Node& mapping, const std::vector<std::string>& names);

// "zeile 2, spalte 1: unbekannter schlüssel "mail", erlaubt sind mode, units".
base::Error UnknownKey(const YAML::Node& key, const std::vector<std::string>& names);

// Decodes a mapping into a record, refusing keys that the record does not have.
// A null node (a document without content) changes nothing.
template <Record T>
base::Status DecodeStrict(const YAML::Node& node, T& out) {
  if (!node.IsDefined() || node.IsNull()) return base::Ok();
  if (auto s = detail::ExpectMapping(node); !s) return s;
  auto names = OptionNames(out);
  if (auto unknown = FirstUnknownKey(node, names)) return base::Fail(UnknownKey(*unknown, names));
  return DecodeValue(node, out);
}

}  // namespace korvane::decode
