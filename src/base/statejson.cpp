/*
 * Turns state files into JSON trees and back, for the templates in statejson.h. ParseStateJSON
 * first scans for nesting deeper than kMaxStateDepth, then lets nlohmann parse and turns its byte
 * offset into a "zeile, spalte" fault. readStateDocument reads through ReadWholeFile, where an
 * absent file becomes nullopt rather than a fault. writeStateDocument dumps compact JSON and
 * passes it to WriteStateFile with the three step phrases. The remaining helpers build fault texts
 * and do the scalar reads that the header's readValue templates end in.
 */
#include "base/statejson.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/statefile.h"

namespace korvane::base {
namespace {

// Line and column (1-based) of a byte offset.
std::pair<size_t, size_t> lineAndColumn(std::string_view text, size_t offset) {
  // Clamping places an offset past the end just after the last character.
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t lineStart = before.rfind('\n');
  const size_t column = 1 + offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1);
  return {line, column};
}

// The parser counts the byte it stopped at from 1; at or past the end the
// text ended too early.
Error parseFault(std::string_view text, size_t stoppedAt) {
  // A reported byte of 0 is treated as offset 0. Example: empty text yields byte 1, so offset 0,
  // which is at the end and gives "zeile 1, spalte 1: unerwartetes ende".
  const size_t offset = stoppedAt > 0 ? stoppedAt - 1 : 0;
  const auto [line, column] = lineAndColumn(text, offset);
  if (offset >= text.size()) return Error(fmt::format("zeile {}, spalte {}: unerwartetes ende", line, column));
  return Error(fmt::format("zeile {}, spalte {}: unerwartetes zeichen {}", line, column,
                           Quote(std::string_view(&text[offset], 1))));
}

// Where the bracket opening a level deeper than kMaxStateDepth stands,
// brackets inside texts left out; npos when there is none. Looked for
// before parsing, so that a deep document costs no tree.
size_t tooDeepAt(std::string_view text) {
  size_t depth = 0;
  bool inText = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Brackets between quotes are text; a backslash makes the next character inert, so \" does not
    // end the text.
    if (inText) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inText = false;
      }
    } else if (c == '"') {
      inText = true;
    } else if (c == '[' || c == '{') {
      // The index of the first bracket past the limit is returned. With a limit of 64, a run of 65
      // '[' returns 64, reported as spalte 65.
      if (++depth > kMaxStateDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<nlohmann::json> ParseStateJSON(std::string_view text) {
  if (size_t deep = tooDeepAt(text); deep != std::string_view::npos) {
    const auto [line, column] = lineAndColumn(text, deep);
    return Failf("zeile {}, spalte {}: mehr als {} ebenen verschachtelt", line, column, kMaxStateDepth);
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(parseFault(text, e.byte));
  } catch (const nlohmann::json::exception&) {
    return Fail("kein gültiges json");
  }
}

bool WholeNumber(const nlohmann::json& value, int64_t& out) {
  if (!value.is_number_integer()) return false;
  // nlohmann holds integers above INT64_MAX as unsigned; they are refused rather than converted.
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  out = value.get<int64_t>();
  return true;
}

namespace detail {

Status isNo(const std::string& path, const char* what) { return Fail(Error(path + " ist " + what)); }

Status holdsNo(const std::string& path, const char* what) { return Fail(Error(path + " enthält " + what)); }

std::string join(const std::string& prefix, const std::string& key) {
  // Top-level keys have an empty prefix, so no leading dot: "" and "units" give "units", then
  // "units" and "a" give "units.a".
  return prefix.empty() ? key : prefix + "." + key;
}

bool readItem(const Json& value, int64_t& out) { return WholeNumber(value, out); }

bool readItem(const Json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

Status outOfRange(const std::string& path) { return Fail(Error(path + " liegt außerhalb des bereichs")); }

Status readValue(const Json& value, const std::string& path, int64_t& out, WholeRange range) {
  // The value goes into a local first, so out keeps its old value when the type or range check
  // fails; a null range accepts any number.
  int64_t read = 0;
  if (!readItem(value, read)) return isNo(path, kNoItem<int64_t>);
  if (range && !range(read)) return outOfRange(path);
  out = read;
  return Ok();
}

Status readValue(const Json& value, const std::string& path, bool& out) {
  if (!readItem(value, out)) return isNo(path, kNoItem<bool>);
  return Ok();
}

Result<std::optional<Json>> readStateDocument(const std::filesystem::path& path, const StateName& name) {
  auto content = ReadWholeFile(path, kMaxStateFileBytes);
  if (!content) return Fail(content.error().Wrap(fmt::format("{} lesen", name.Subject)));
  // A missing file is no fault; the caller decides what stands in its place.
  if (!*content) return std::optional<Json>();
  auto parsed = ParseStateJSON(**content);
  if (!parsed) return Fail(decodeFault(parsed.error(), name));
  return std::optional<Json>(std::move(*parsed));
}

Error decodeFault(const Error& fault, const StateName& name) {
  return fault.Wrap(fmt::format("{} auswerten", name.Subject));
}

Status writeStateDocument(const std::filesystem::path& path, const OrderedJson& document, const StateName& name) {
  std::string text;
  try {
    text = document.dump();
  } catch (const nlohmann::json::exception& e) {
    // A text that is not valid UTF-8 cannot be written as JSON.
    return Fail(Error(e.what()).Wrap(fmt::format("{} kodieren", name.Subject)));
  }
  // The phrases live in these strings for the whole WriteStateFile call, because StateFileTexts
  // holds only views of them.
  const std::string directory = fmt::format("verzeichnis für {} anlegen", name.Directory);
  const std::string write = fmt::format("{} schreiben", name.Subject);
  const std::string rename = fmt::format("{} übernehmen", name.Subject);
  return WriteStateFile(path, text, {directory, write, rename});
}

}  // namespace detail

}  // namespace korvane::base
