#pragma once
// The program's JSON state files, read and written from one declaration per
// record, as the configuration is:
//
//   template <class V> void Fields(V&& v) { v("last_sent", LastSent, base::FitsUnixSeconds); }
//
// Reading ignores keys the record does not name; a key set to null, and a
// document that is null as a whole, leave the field as it was. Records and
// maps become JSON objects, sets lists; a record's keys are written in
// declaration order, a map's in byte order, an empty optional not at all.
// Faults name the key's dotted path: "units.a.restarts ist keine ganze zahl".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/ranges.h"
#include "base/statefile.h"
#include "base/times.h"

namespace korvane::base {

// No state file nests deeper; a document that does is refused before a
// tree is built for it.
inline constexpr size_t kMaxStateDepth = 64;

// Parses one JSON document. A fault says where and what, in the words of
// the program's other messages: "zeile 1, spalte 1: unerwartetes ende",
// "zeile 1, spalte 65: mehr als 64 ebenen verschachtelt".
Result<nlohmann::json> ParseStateJSON(std::string_view text);

// A whole number within 64 bits with sign, into out; false for anything else
// (a fraction, a text, a number nlohmann keeps unsigned because it is larger).
bool WholeNumber(const nlohmann::json& value, int64_t& out);

// The range a whole-number field must keep, given as a third argument in
// Fields; a number it refuses "liegt außerhalb des bereichs".
using WholeRange = bool (*)(int64_t);
// The usual ones are in base/ranges.h.

// How the faults of one state file name it, each wrapping the fault of its
// step: "<Subject> lesen" (reading, not the file's absence), "<Subject>
// auswerten" (content that is no JSON for the record), "<Subject> kodieren"
// (a record that JSON cannot hold), "verzeichnis für <Directory> anlegen",
// "<Subject> schreiben" and "<Subject> übernehmen" (the crash-safe write).
struct StateName {
  std::string_view Subject;    // "zählerstand"
  std::string_view Directory;  // "den zählerstand"
};

namespace detail {

using Json = nlohmann::json;
// Written in the order the fields are declared.
using OrderedJson = nlohmann::ordered_json;

template <class T>
concept StateRecord = requires(T& t) { t.Fields([](const char*, auto&, auto&&...) {}); };

// What a value is not, for faults: "<path> ist keine ganze zahl", and for
// an item of a list "<path> enthält keine ganze zahl".
inline constexpr const char* kNoObject = "kein json-objekt";
inline constexpr const char* kNoList = "keine liste";
template <class T>
inline constexpr const char* kNoItem = nullptr;
template <>
inline constexpr const char* kNoItem<int64_t> = "keine ganze zahl";
template <>
inline constexpr const char* kNoItem<bool> = "kein ja/nein";

Status isNo(const std::string& path, const char* what);
Status holdsNo(const std::string& path, const char* what);
Status outOfRange(const std::string& path);
std::string join(const std::string& prefix, const std::string& key);

// One item of a list: only whole numbers and yes/no stand in lists.
bool readItem(const Json& value, int64_t& out);
bool readItem(const Json& value, bool& out);

Status readValue(const Json& value, const std::string& path, int64_t& out, WholeRange range = nullptr);
Status readValue(const Json& value, const std::string& path, bool& out);
template <class T>
Status readValue(const Json& value, const std::string& path, std::set<T>& out, WholeRange range = nullptr);
template <class T, class... Bounds>
Status readValue(const Json& value, const std::string& path, std::optional<T>& out, const Bounds&... bounds);
template <class T>
Status readValue(const Json& value, const std::string& path, std::map<std::string, T>& out);
template <StateRecord T>
Status readValue(const Json& value, const std::string& path, T& out);

// Decodes the fields a record names from an object; null fields change nothing.
struct FieldReader {
  const Json& object;
  const std::string& prefix;
  Status status = Ok();

  template <class T, class... Bounds>
  void operator()(const char* key, T& field, const Bounds&... bounds) {
    if (!status) return;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return;
    status = readValue(*it, join(prefix, key), field, bounds...);
  }
};

template <class T>
Status readValue(const Json& value, const std::string& path, std::set<T>& out, WholeRange range) {
  if (!value.is_array()) return isNo(path, kNoList);
  std::set<T> items;
  for (const auto& item : value) {
    T read{};
    if (!readItem(item, read)) return holdsNo(path, kNoItem<T>);
    if constexpr (std::is_same_v<T, int64_t>) {
      if (range && !range(read)) return outOfRange(path);
    }
    items.insert(read);
  }
  out = std::move(items);
  return Ok();
}

template <class T, class... Bounds>
Status readValue(const Json& value, const std::string& path, std::optional<T>& out, const Bounds&... bounds) {
  if (!out) out.emplace();
  return readValue(value, path, *out, bounds...);
}

template <class T>
Status readValue(const Json& value, const std::string& path, std::map<std::string, T>& out) {
  if (!value.is_object()) return isNo(path, kNoObject);
  for (const auto& [key, item] : value.items()) {
    T& entry = out[key];
    if (item.is_null()) continue;
    if (auto s = readValue(item, join(path, key), entry); !s) return s;
  }
  return Ok();
}

template <StateRecord T>
Status readValue(const Json& value, const std::string& path, T& out) {
  if (!value.is_object()) return isNo(path, kNoObject);
  FieldReader reader{value, path};
  out.Fields(reader);
  return reader.status;
}

inline OrderedJson writeValue(int64_t value) { return value; }
inline OrderedJson writeValue(bool value) { return value; }
template <class T>
OrderedJson writeValue(const std::set<T>& values);
template <class T>
OrderedJson writeValue(const std::map<std::string, T>& values);
template <StateRecord T>
OrderedJson writeValue(const T& record);

// Encodes the fields a record names; an empty optional is left out.
struct FieldWriter {
  OrderedJson& object;

  template <class T, class... Bounds>
  void operator()(const char* key, const T& field, const Bounds&...) {
    object[key] = writeValue(field);
  }
  template <class T, class... Bounds>
  void operator()(const char* key, const std::optional<T>& field, const Bounds&...) {
    if (field) object[key] = writeValue(*field);
  }
};

template <class T>
OrderedJson writeValue(const std::set<T>& values) {
  OrderedJson list = OrderedJson::array();
  for (const auto& v : values) list.push_back(writeValue(v));
  return list;
}

template <class T>
OrderedJson writeValue(const std::map<std::string, T>& values) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [key, v] : values) object[key] = writeValue(v);
  return object;
}

template <StateRecord T>
OrderedJson writeValue(const T& record) {
  OrderedJson object = OrderedJson::object();
  FieldWriter writer{object};
  // Fields only hands the members to the writer, which reads them.
  const_cast<T&>(record).Fields(writer);
  return object;
}

// The file's content parsed; nullopt when it does not exist.
Result<std::optional<Json>> readStateDocument(const std::filesystem::path& path, const StateName& name);
Error decodeFault(const Error& fault, const StateName& name);
Status writeStateDocument(const std::filesystem::path& path, const OrderedJson& document, const StateName& name);

}  // namespace detail

// Decodes a parsed document into record. Null changes nothing; anything
// else but an object is refused ("erwartet ein json-objekt, gefunden array").
template <detail::StateRecord T>
Status DecodeState(const nlohmann::json& document, T& record) {
  if (document.is_null()) return Ok();
  if (!document.is_object()) return Failf("erwartet ein json-objekt, gefunden {}", document.type_name());
  return detail::readValue(document, "", record);
}

// Reads the state file at path; fresh when it does not exist (nothing is
// written then). The record is decoded over T{}, not over fresh.
template <detail::StateRecord T>
Result<T> LoadStateFile(const std::filesystem::path& path, const StateName& name, T fresh = {}) {
  auto document = detail::readStateDocument(path, name);
  if (!document) return Fail(document.error());
  if (!*document) return fresh;
  T record{};
  if (auto s = DecodeState(**document, record); !s) return Fail(detail::decodeFault(s.error(), name));
  return record;
}

// Writes record compact and crash-safe to path (base::WriteStateFile).
template <detail::StateRecord T>
Status SaveStateFile(const std::filesystem::path& path, const T& record, const StateName& name) {
  return detail::writeStateDocument(path, detail::writeValue(record), name);
}

}  // namespace korvane::base
