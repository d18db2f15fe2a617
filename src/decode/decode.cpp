/*
 * Turns configuration text into a yaml-cpp tree under limits on size, nesting and alias expansion,
 * writes trees back out, and decodes scalars into strings, booleans, integers, doubles and
 * durations. Parse screens the raw text before yaml-cpp loads it, then walks the loaded tree. The
 * DecodeValue overloads here are the leaves that the templates of decode.h call for each field,
 * and FirstUnknownKey and UnknownKey serve strict decoding. Every error that has a position names
 * it as 1-based line and column through Where and At.
 */
#include "decode/decode.h"

#include <charconv>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "base/quote.h"

namespace korvane::decode {
namespace {

// Plain (unquoted) scalars carry the non-specific tag "?"; quoted ones "!".
bool isPlain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

// Gives the "gefunden" part of an error: the node's kind, or the quoted text of a scalar.
std::string kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "eine abbildung";
    case YAML::NodeType::Sequence: return "eine liste";
    case YAML::NodeType::Null: return "nichts";
    default: return "den wert " + base::Quote(node.Scalar());
  }
}

base::Status expect(const YAML::Node& node, bool ok, std::string_view what) {
  if (ok) return base::Ok();
  return base::Fail(At(node, fmt::format("erwartet {}, gefunden {}", what, kindName(node))));
}

// Depth of flow brackets in the raw text: yaml-cpp recurses on them.
bool flowTooDeep(std::string_view text) {
  // Counts brackets anywhere in the text, inside quotes and comments too, so the check never lets
  // past what the loader would nest. A stray closing bracket never takes the depth below zero.
  // With kMaxDepth 64, the 65th unclosed "[" returns true.
  int depth = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Readers walk the tree with aliases expanded, and a few nested aliases
// expand into an exponentially large tree ("billion laughs"). An alias-free
// document has at most about one node per byte, so within kMaxDocumentBytes
// it stays below this.
constexpr size_t kMaxExpandedNodes = 2 * kMaxDocumentBytes;

enum class TreeFault { None, Depth, Size };

// Keys are measured as well as values, and the walk stops at the first fault. visits is shared by
// the whole walk, so a subtree reached through several aliases counts once for each reach; this is
// what bounds the expansion.
TreeFault measureTree(const YAML::Node& node, int depth, size_t& visits) {
  if (depth > kMaxDepth) return TreeFault::Depth;
  if (++visits > kMaxExpandedNodes) return TreeFault::Size;
  TreeFault fault = TreeFault::None;
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end() && fault == TreeFault::None; ++it) {
      fault = measureTree(it->first, depth + 1, visits);
      if (fault == TreeFault::None) fault = measureTree(it->second, depth + 1, visits);
    }
  } else if (node.IsSequence()) {
    for (auto it = node.begin(); it != node.end() && fault == TreeFault::None; ++it) {
      fault = measureTree(*it, depth + 1, visits);
    }
  }
  return fault;
}

}  // namespace

std::string Where(const YAML::Node& node) {
  // yaml-cpp counts from 0; a node built in memory rather than parsed has a null mark.
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "unbekannte stelle";
  return fmt::format("zeile {}, spalte {}", mark.line + 1, mark.column + 1);
}

base::Error At(const YAML::Node& node, std::string_view message) {
  return base::Error(fmt::format("{}: {}", Where(node), message));
}

base::Result<YAML::Node> Parse(std::string_view text) {
  // The size check comes first, so that flowTooDeep scans at most kMaxDocumentBytes.
  if (text.size() > kMaxDocumentBytes) {
    return base::Failf("datei ist mit {} bytes zu groß (höchstens {})", text.size(), kMaxDocumentBytes);
  }
  // This must run before YAML::Load, since the loader's recursion on flow brackets happens while
  // loading.
  if (flowTooDeep(text)) return base::Failf("zu tief verschachtelt (mehr als {} ebenen)", kMaxDepth);
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // Some loader errors have no position; their message goes up bare.
    if (e.mark.is_null()) return base::Fail(e.msg);
    return base::Failf("zeile {}, spalte {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  // Aliases only expand once the tree exists, so their size can be checked only here, after
  // loading.
  size_t visits = 0;
  switch (measureTree(root, 0, visits)) {
    case TreeFault::Depth: return base::Failf("zu tief verschachtelt (mehr als {} ebenen)", kMaxDepth);
    case TreeFault::Size: return base::Failf("zu viele knoten durch aliase (mehr als {})", kMaxExpandedNodes);
    case TreeFault::None: break;
  }
  return root;
}

// decodeStrict in config.h emits a section and parses the text again, so that positions in its
// errors count from the section's first line.
base::Result<std::string> Emit(const YAML::Node& node) {
  try {
    YAML::Emitter out;
    out << node;
    if (!out.good()) return base::Fail(out.GetLastError());
    return std::string(out.c_str(), out.size());
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

namespace detail {

base::Status ExpectMapping(const YAML::Node& node) { return expect(node, node.IsMap(), "eine abbildung"); }
base::Status ExpectSequence(const YAML::Node& node) { return expect(node, node.IsSequence(), "eine liste"); }

// A key that is not a scalar, such as a mapping used as a key, gives the empty text and so matches
// no field name.
std::string KeyText(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : std::string(); }

}  // namespace detail

base::Status DecodeValue(const YAML::Node& node, std::string& out) {
  if (auto s = expect(node, node.IsScalar(), "einen text"); !s) return s;
  out = node.Scalar();
  return base::Ok();
}

base::Status DecodeValue(const YAML::Node& node, bool& out) {
  static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
  // Only plain scalars count, so a quoted "yes" is refused as a boolean.
  if (node.IsScalar() && isPlain(node)) {
    for (const char* t : kTrue) {
      if (node.Scalar() == t) return out = true, base::Ok();
    }
    for (const char* f : kFalse) {
      if (node.Scalar() == f) return out = false, base::Ok();
    }
  }
  return base::Fail(At(node, fmt::format("erwartet ja oder nein (true/false), gefunden {}", kindName(node))));
}

base::Status DecodeValue(const YAML::Node& node, int64_t& out) {
  if (node.IsScalar() && isPlain(node)) {
    std::string_view text = node.Scalar();
    bool negative = false;
    // from_chars on an unsigned type takes no sign, so the sign is split off here; "--5" still
    // fails.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    int base = 10;
    // "0x1F" reads as 31 and "0o17" as 15, while "017" stays decimal 17. A bare "0x" is too short
    // for the prefix and fails in base 10, because the parse stops at the "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16, text.remove_prefix(2);
    else if (text.size() > 2 && text[0] == '0' && text[1] == 'o') base = 8, text.remove_prefix(2);
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // A negative number may reach 2^63: "-9223372036854775808" gives a magnitude of 2^63, and 0 -
    // magnitude, cast to int64_t, is INT64_MIN.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && magnitude <= limit) {
      out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
      return base::Ok();
    }
  }
  return base::Fail(At(node, fmt::format("erwartet eine ganze zahl, gefunden {}", kindName(node))));
}

base::Status DecodeValue(const YAML::Node& node, double& out) {
  if (node.IsScalar() && isPlain(node)) {
    const std::string& text = node.Scalar();
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts "inf" and "nan", which isfinite refuses here.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && std::isfinite(value)) {
      out = value;
      return base::Ok();
    }
    // The fallback takes what from_chars for double does not, such as a leading "+" or a
    // hexadecimal prefix: "0x10" gives 16.0.
    int64_t whole = 0;  // also accepts +5, 0x10
    if (DecodeValue(node, whole)) {
      out = static_cast<double>(whole);
      return base::Ok();
    }
  }
  return base::Fail(At(node, fmt::format("erwartet eine zahl, gefunden {}", kindName(node))));
}

base::Status DecodeValue(const YAML::Node& node, base::Duration& out) {
  if (node.IsScalar()) {
    int64_t bare = 0;
    // A plain 30 is refused with a hint, while a quoted "30" goes to ParseDuration and fails there
    // with that function's own message.
    if (!(isPlain(node) && DecodeValue(node, bare))) {
      auto parsed = base::ParseDuration(node.Scalar());
      if (parsed) {
        out = *parsed;
        return base::Ok();
      }
      return base::Fail(At(node, fmt::format("{} ist keine zeitspanne ({})", base::Quote(node.Scalar()),
                                             parsed.error().Message())));
    }
    return base::Fail(At(node, fmt::format("{} ist keine zeitspanne, erwartet etwa \"30s\"", base::Quote(node.Scalar()))));
  }
  return base::Fail(At(node, fmt::format("erwartet eine zeitspanne wie \"30s\", gefunden {}", kindName(node))));
}

base::Status DecodeValue(const YAML::Node& node, DurationOrZero& out) {
  if (!node.IsScalar()) {
    base::Duration ignored{};  // the reader's positioned message for a wrong shape
    return DecodeValue(node, ignored);
  }
  const std::string& text = node.Scalar();
  // Only the exact text "0" is zero here, plain or quoted; "0s" or "00" go to ParseDuration.
  if (text == "0") {
    out.Value = base::Duration::zero();
    return base::Ok();
  }
  auto parsed = base::ParseDuration(text);
  if (!parsed) return base::Failf("{} ist keine zeitspanne, erwartet etwa \"30s\"", base::Quote(text));
  out.Value = *parsed;
  return base::Ok();
}

// The mode's own message goes up unchanged; the section puts its prefix in front.
base::Status DecodeValue(const YAML::Node& node, mode::Mode& out) { return out.UnmarshalYAML(node); }

base::Status DecodeValue(const YAML::Node& node, YAML::Node& out) {
  // A null node is kept as well, since DecodeField passes null on to YAML::Node fields.
  out = node;
  return base::Ok();
}

std::optional<YAML::Node> FirstUnknownKey(const YAML::Node& mapping, const std::vector<std::string>& names) {
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    const std::string key = detail::KeyText(it->first);
    bool known = false;
    for (const auto& n : names) known = known || n == key;
    // The key node is returned, not its text, so that the error can point at the key's position.
    if (!known) return it->first;
  }
  return std::nullopt;
}

base::Error UnknownKey(const YAML::Node& key, const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return At(key, fmt::format("unbekannter schlüssel {}, erlaubt sind {}", base::Quote(detail::KeyText(key)), list));
}

}  // namespace korvane::decode
