// The one place that includes simdjson: On-Demand decoding of cluster answers.
//
// On-Demand only looks at what it is asked for, so every value the records do
// not use is still walked and checked here (scalars against the JSON grammar,
// containers for their closing bracket); input that is not JSON never passes
// as a record.

#include "proxmox/json.h"

#include <simdjson.h>

#include <cstdint>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace korvane::proxmox {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Record keys are lower case; JSON keys match them without regard to case.
bool equalFold(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Where a value sits in the document, rendered only for error texts:
// $[3].children[0].read.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  size_t index = 0;
  bool isIndex = false;
};

std::string renderPath(const Path* path) {
  std::vector<const Path*> chain;
  for (const Path* p = path; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out = "$";
  auto append = [&out](const Path* p) {
    if (p->isIndex) {
      out += fmt::format("[{}]", p->index);
    } else {
      out += '.';
      out += p->key;
    }
  };
  // Very deep paths keep their start and end.
  constexpr size_t kHead = 4, kTail = 6;
  size_t n = chain.size();
  for (size_t i = 0; i < n; ++i) {
    if (n > kHead + kTail && i == kHead) {
      out += "…";
      i = n - kTail - 1;
      continue;
    }
    append(chain[n - 1 - i]);
  }
  return out;
}

std::string shorten(std::string_view s) {
  constexpr size_t kMax = 40;
  if (s.size() <= kMax) return std::string(s);
  // Cut at a UTF-8 sequence start so the text stays valid.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

std::string describe(od::json_type type, std::string_view token) {
  switch (type) {
    case od::json_type::string:
      return "text " + shorten(token);
    case od::json_type::number:
      return "zahl " + shorten(token);
    case od::json_type::boolean:
      return "wahrheitswert " + std::string(token);
    case od::json_type::object:
      return "objekt";
    case od::json_type::array:
      return "liste";
    case od::json_type::null:
      return "null";
  }
  return "unbekannter wert";
}

std::string syntaxDetail(error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return "leere eingabe";
    case simdjson::TAPE_ERROR:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::INCORRECT_TYPE:
      return "fehlerhafte struktur (klammer, komma, doppelpunkt oder schlüssel)";
    case simdjson::UNCLOSED_STRING:
      return "text nicht abgeschlossen";
    case simdjson::UNESCAPED_CHARS:
      return "unmaskiertes steuerzeichen in einem text";
    case simdjson::STRING_ERROR:
      return "fehlerhafte escape-sequenz in einem text";
    case simdjson::NUMBER_ERROR:
      return "fehlerhafte zahl";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "unbekanntes wort (erlaubt sind true, false und null)";
    case simdjson::UTF8_ERROR:
      return "ungültiges UTF-8";
    case simdjson::DEPTH_ERROR:
      return fmt::format("mehr als {} ebenen verschachtelt", kMaxJSONDepth);
    case simdjson::CAPACITY:
      return "eingabe zu groß";
    case simdjson::MEMALLOC:
      return "kein speicher";
    default:
      return simdjson::error_message(code);
  }
}

class Ctx {
 public:
  Ctx(const char* begin, const char* end, od::document* doc) : begin_(begin), end_(end), doc_(doc) {}

  bool syntax(error_code code) {
    if (!error_.empty()) return false;
    error_ = "ungültiges JSON: " + syntaxDetail(code);
    if (ready_) {
      auto loc = doc_->current_location();
      if (!loc.error()) error_ += fmt::format(" (bei byte {})", loc.value_unsafe() - begin_);
    }
    return false;
  }

  bool mismatch(const Path* path, std::string_view expected, od::json_type type, std::string_view token) {
    return fail(fmt::format("typfehler bei {}: {} erwartet, gefunden: {}", renderPath(path), expected,
                            describe(type, token)));
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  bool tooDeep() { return syntax(simdjson::DEPTH_ERROR); }

  // The container just consumed must end in the bracket that opened it;
  // On-Demand alone would take "[1,2}" as a list.
  bool closed(char bracket) {
    const char* p = end_;
    auto loc = doc_->current_location();
    if (!loc.error()) p = loc.value_unsafe();
    while (p > begin_ && isSpace(p[-1])) --p;
    if (p > begin_ && p[-1] == bracket) return true;
    return syntax(simdjson::TAPE_ERROR);
  }

  // The end of the text of a container that was just consumed.
  const char* consumedEnd() {
    auto loc = doc_->current_location();
    return loc.error() ? end_ : loc.value_unsafe();
  }

  const char* end() const { return end_; }
  const std::string& error() const { return error_; }
  // Set once the parser accepted the input; before, the document holds nothing.
  void ready() { ready_ = true; }

 private:
  bool ready_ = false;
  const char* begin_;
  const char* end_;
  od::document* doc_;
  std::string error_;
};

// One look at a value: its token (trailing blanks cut) and its JSON type,
// told by the first byte. Scalars are then read from the token itself and
// never handed to simdjson, which steps over them when the loop moves on.
struct Look {
  std::string_view token;
  od::json_type type = od::json_type::null;
};

// The JSON type of a token, by its first byte; false for none.
bool classify(std::string_view token, od::json_type& type) {
  if (token.empty()) return false;
  switch (token.front()) {
    case '{': type = od::json_type::object; return true;
    case '[': type = od::json_type::array; return true;
    case '"': type = od::json_type::string; return true;
    case 't':
    case 'f': type = od::json_type::boolean; return true;
    case 'n': type = od::json_type::null; return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      type = od::json_type::number;
      return true;
    default:
      return false;
  }
}

bool look(Ctx& ctx, od::value& v, Look& out) {
  out.token = trimRight(v.raw_json_token());
  return classify(out.token, out.type) || ctx.syntax(simdjson::N_ATOM_ERROR);
}

// The key of a member. Keys without escapes are taken in place: the input
// was checked for closed strings and control characters when it was indexed.
bool memberKey(Ctx& ctx, od::field& field, std::string_view& key) {
  const char* raw = field.key().raw();
  const char* p = raw;
  while (*p != '"' && *p != '\\') ++p;
  if (*p == '"') {
    key = std::string_view(raw, static_cast<size_t>(p - raw));
    return true;
  }
  if (auto err = field.unescaped_key().get(key)) return ctx.syntax(err);
  return true;
}

// The content of a string value, in place when it holds no escapes.
bool stringValue(Ctx& ctx, od::value& v, const Look& l, std::string_view& text) {
  if (l.token.size() >= 2 && l.token.find('\\') == std::string_view::npos) {
    text = l.token.substr(1, l.token.size() - 2);
    return true;
  }
  if (auto err = v.get_string().get(text)) return ctx.syntax(err);
  return true;
}

// Checks a scalar that is not a string against the JSON grammar.
bool checkScalar(Ctx& ctx, const Look& l) {
  switch (l.type) {
    case od::json_type::number:
      return IsJSONNumber(l.token) || ctx.syntax(simdjson::NUMBER_ERROR);
    case od::json_type::boolean:
      return l.token == "true" || l.token == "false" ||
             ctx.syntax(l.token.front() == 't' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR);
    case od::json_type::null:
      return l.token == "null" || ctx.syntax(simdjson::N_ATOM_ERROR);
    default:
      return true;
  }
}

// Walks and checks a value that no field takes.
bool skipValue(Ctx& ctx, od::value& v, int depth) {
  Look l;
  if (!look(ctx, v, l)) return false;
  switch (l.type) {
    case od::json_type::array: {
      if (depth >= kMaxJSONDepth) return ctx.tooDeep();
      od::array array;
      if (auto err = v.get_array().get(array)) return ctx.syntax(err);
      for (auto element : array) {
        od::value item;
        if (auto err = element.get(item)) return ctx.syntax(err);
        if (!skipValue(ctx, item, depth + 1)) return false;
      }
      return ctx.closed(']');
    }
    case od::json_type::object: {
      if (depth >= kMaxJSONDepth) return ctx.tooDeep();
      od::object object;
      if (auto err = v.get_object().get(object)) return ctx.syntax(err);
      for (auto member : object) {
        od::field field;
        if (auto err = std::move(member).get(field)) return ctx.syntax(err);
        std::string_view key;
        if (!memberKey(ctx, field, key)) return false;
        if (!skipValue(ctx, field.value(), depth + 1)) return false;
      }
      return ctx.closed('}');
    }
    case od::json_type::string: {
      std::string_view text;
      return stringValue(ctx, v, l, text);
    }
    default:
      return checkScalar(ctx, l);
  }
}

// Field targets. Raw fields and the bandwidth map are marked by wrappers
// because RawJSON and Kind are plain strings.
struct Raw {
  RawJSON& out;
};
struct BandwidthLimits {
  std::map<std::string, RawJSON>& out;
};

bool decodeInto(Ctx& ctx, od::value& v, std::string& out, const Path* path, int) {
  Look l;
  if (!look(ctx, v, l)) return false;
  if (l.type == od::json_type::string) {
    std::string_view text;
    if (!stringValue(ctx, v, l, text)) return false;
    out.assign(text);
    return true;
  }
  if (l.type == od::json_type::null) {
    out.clear();
    return checkScalar(ctx, l);
  }
  return checkScalar(ctx, l) && ctx.mismatch(path, "text", l.type, l.token);
}

bool decodeInto(Ctx& ctx, od::value& v, int64_t& out, const Path* path, int) {
  Look l;
  if (!look(ctx, v, l)) return false;
  if (l.type == od::json_type::null) {
    out = 0;
    return checkScalar(ctx, l);
  }
  if (!checkScalar(ctx, l)) return false;
  if (l.type != od::json_type::number || l.token.find_first_of(".eE") != std::string_view::npos) {
    return ctx.mismatch(path, "ganze zahl", l.type, l.token);
  }
  auto [end, ec] = std::from_chars(l.token.data(), l.token.data() + l.token.size(), out);
  if (ec != std::errc() || end != l.token.data() + l.token.size()) {
    return ctx.fail(fmt::format("typfehler bei {}: ganze zahl {} außerhalb des wertebereichs", renderPath(path),
                                shorten(l.token)));
  }
  return true;
}

bool decodeInto(Ctx& ctx, od::value& v, double& out, const Path* path, int) {
  Look l;
  if (!look(ctx, v, l)) return false;
  if (l.type == od::json_type::null) {
    out = 0;
    return checkScalar(ctx, l);
  }
  if (!checkScalar(ctx, l)) return false;
  if (l.type != od::json_type::number) return ctx.mismatch(path, "zahl", l.type, l.token);
  auto [end, ec] = std::from_chars(l.token.data(), l.token.data() + l.token.size(), out);
  if (ec != std::errc() || end != l.token.data() + l.token.size()) {
    return ctx.fail(
        fmt::format("typfehler bei {}: zahl {} außerhalb des wertebereichs", renderPath(path), shorten(l.token)));
  }
  return true;
}

// Any value, kept as the exact text it was received in.
bool decodeRaw(Ctx& ctx, od::value& v, RawJSON& out, int depth) {
  Look l;
  if (!look(ctx, v, l)) return false;
  const char* start = l.token.data();
  if (!skipValue(ctx, v, depth)) return false;
  if (l.type == od::json_type::array || l.type == od::json_type::object) {
    out.assign(trimRight(std::string_view(start, static_cast<size_t>(ctx.consumedEnd() - start))));
  } else {
    out.assign(l.token);
  }
  return true;
}

bool decodeInto(Ctx& ctx, od::value& v, Raw raw, const Path*, int depth) { return decodeRaw(ctx, v, raw.out, depth); }

// Proxmox VE keeps bwlimit as a property string "clone=51200,default=102400";
// each value becomes the raw JSON text of a string ("\"51200\"").
bool parseBandwidthString(Ctx& ctx, std::string_view text, std::map<std::string, RawJSON>& out, const Path* path) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return trimRight(s);
  };
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || trim(piece.substr(0, eq)).empty()) {
      return ctx.fail(fmt::format("fehlerhafter eintrag bei {}: {} ist kein paar schlüssel=wert", renderPath(path),
                                  shorten(piece)));
    }
    out[std::string(trim(piece.substr(0, eq)))] = QuoteJSON(trim(piece.substr(eq + 1)));
  }
  return true;
}

bool decodeInto(Ctx& ctx, od::value& v, BandwidthLimits limits, const Path* path, int depth) {
  Look l;
  if (!look(ctx, v, l)) return false;
  limits.out.clear();
  if (l.type == od::json_type::null) return checkScalar(ctx, l);
  if (l.type == od::json_type::string) {
    std::string_view text;
    if (!stringValue(ctx, v, l, text)) return false;
    return parseBandwidthString(ctx, text, limits.out, path);
  }
  if (l.type != od::json_type::object) {
    return checkScalar(ctx, l) && ctx.mismatch(path, "objekt oder text", l.type, l.token);
  }
  if (depth >= kMaxJSONDepth) return ctx.tooDeep();
  od::object object;
  if (auto err = v.get_object().get(object)) return ctx.syntax(err);
  for (auto member : object) {
    od::field field;
    if (auto err = std::move(member).get(field)) return ctx.syntax(err);
    std::string_view key;
    if (!memberKey(ctx, field, key)) return false;
    std::string name(key);
    if (!decodeRaw(ctx, field.value(), limits.out[name], depth + 1)) return false;
  }
  return ctx.closed('}');
}

// The one list of keys per record; decoding walks it for each member.
template <class V>
void fields(Guest& g, V&& v) {
  v("vmid", g.VMID);
  v("node", g.Node);
  v("name", g.Name);
  v("type", g.Kind);
  v("maxmem", g.MaxMem);
  v("status", g.Status);
  v("template", g.Template);
}
template <class V>
void fields(Node& n, V&& v) {
  v("node", n.Name);
  v("status", n.Status);
  v("maxmem", n.MaxMem);
  v("mem", n.Mem);
}
template <class V>
void fields(Task& t, V&& v) {
  v("upid", t.UPID);
  v("node", t.Node);
  v("type", t.Type);
  v("id", t.ID);
  v("status", t.Status);
  v("endtime", t.EndTime);
}
template <class V>
void fields(Storage& s, V&& v) {
  v("storage", s.Name);
  v("type", s.Type);
  v("content", s.Content);
}
template <class V>
void fields(ZFSPool& p, V&& v) {
  v("name", p.Name);
  v("health", p.Health);
  v("size", p.Size);
  v("alloc", p.Alloc);
  v("free", p.Free);
}
template <class V>
void fields(ZFSVdev& d, V&& v) {
  v("name", d.Name);
  v("state", d.State);
  v("read", d.Read);
  v("write", d.Write);
  v("cksum", d.Cksum);
  v("leaf", d.Leaf);
  v("children", d.Children);
}
template <class V>
void fields(ZFSStatus& s, V&& v) {
  v("name", s.Name);
  v("state", s.State);
  v("errors", s.Errors);
  v("status", s.Status);
  v("scan", s.Scan);
  v("children", s.Children);
}
template <class V>
void fields(ReplicationJob& j, V&& v) {
  v("id", j.ID);
  v("guest", j.Guest);
  v("source", j.Source);
  v("target", j.Target);
  v("schedule", j.Schedule);
  v("rate", Raw{j.Rate});
}
template <class V>
void fields(Options& o, V&& v) {
  v("bwlimit", BandwidthLimits{o.BandwidthLimits});
}

// Keeps every record of a list.
struct KeepAll {};

template <class R, class Keep = KeepAll>
bool decodeInto(Ctx& ctx, od::value& v, std::vector<R>& out, const Path* path, int depth, const Keep& keep = {});

template <class R>
bool decodeRecord(Ctx& ctx, od::value& v, R& record, const Path* path, int depth) {
  Look l;
  if (!look(ctx, v, l)) return false;
  if (l.type == od::json_type::null) {
    record = R{};
    return checkScalar(ctx, l);
  }
  if (l.type != od::json_type::object) return checkScalar(ctx, l) && ctx.mismatch(path, "objekt", l.type, l.token);
  if (depth >= kMaxJSONDepth) return ctx.tooDeep();
  od::object object;
  if (auto err = v.get_object().get(object)) return ctx.syntax(err);
  for (auto member : object) {
    od::field field;
    if (auto err = std::move(member).get(field)) return ctx.syntax(err);
    std::string_view key;
    if (!memberKey(ctx, field, key)) return false;
    od::value& value = field.value();
    Path here{path, key};
    bool matched = false;
    bool ok = true;
    // Inlined so that each name compares as a constant.
    fields(record, [&](std::string_view name, auto&& target) __attribute__((always_inline)) {
      if (matched || !equalFold(key, name)) return;
      matched = true;
      ok = decodeInto(ctx, value, target, &here, depth + 1);
    });
    if (!matched) ok = skipValue(ctx, value, depth + 1);
    if (!ok) return false;
  }
  return ctx.closed('}');
}

void clearValue(std::string& s) { s.clear(); }
void clearValue(int64_t& i) { i = 0; }

// Empties a record but keeps the buffers of its texts.
template <class R>
void clearRecord(R& record) {
  fields(record, [](std::string_view, auto& target) { clearValue(target); });
}

// A list with a Keep filter decodes each record into one scratch record and
// copies only the kept ones: records left out cost no allocation.
template <class R, class Keep>
bool decodeInto(Ctx& ctx, od::value& v, std::vector<R>& out, const Path* path, int depth, const Keep& keep) {
  Look l;
  if (!look(ctx, v, l)) return false;
  out.clear();
  if (l.type == od::json_type::null) return checkScalar(ctx, l);
  if (l.type != od::json_type::array) return checkScalar(ctx, l) && ctx.mismatch(path, "liste", l.type, l.token);
  if (depth >= kMaxJSONDepth) return ctx.tooDeep();
  od::array array;
  if (auto err = v.get_array().get(array)) return ctx.syntax(err);
  // Answer lists (the task list above all) come again at about the same
  // length each poll: the last length on this thread is a good reserve.
  thread_local size_t lastLength = 0;
  bool answerList = depth <= 1;
  if (answerList) out.reserve(lastLength);
  [[maybe_unused]] R scratch;
  size_t index = 0;
  for (auto element : array) {
    od::value item;
    if (auto err = element.get(item)) return ctx.syntax(err);
    Path here{path, {}, index++, true};
    if constexpr (std::is_same_v<Keep, KeepAll>) {
      if (!decodeRecord(ctx, item, out.emplace_back(), &here, depth + 1)) return false;
    } else {
      clearRecord(scratch);
      if (!decodeRecord(ctx, item, scratch, &here, depth + 1)) return false;
      if (keep(scratch)) out.push_back(scratch);
    }
  }
  if (answerList) lastLength = out.size();
  return ctx.closed(']');
}

bool decodeRawMap(Ctx& ctx, od::value& v, RawMap& out, const Path* path, int depth) {
  Look l;
  if (!look(ctx, v, l)) return false;
  out.clear();
  if (l.type == od::json_type::null) return checkScalar(ctx, l);
  if (l.type != od::json_type::object) return checkScalar(ctx, l) && ctx.mismatch(path, "objekt", l.type, l.token);
  if (depth >= kMaxJSONDepth) return ctx.tooDeep();
  od::object object;
  if (auto err = v.get_object().get(object)) return ctx.syntax(err);
  for (auto member : object) {
    od::field field;
    if (auto err = std::move(member).get(field)) return ctx.syntax(err);
    std::string_view key;
    if (!memberKey(ctx, field, key)) return false;
    std::string name(key);
    if (!decodeRaw(ctx, field.value(), out[name], depth + 1)) return false;
  }
  return ctx.closed('}');
}

// Top-level dispatch: lists, records and the raw map.
template <class T>
bool decodeTop(Ctx& ctx, od::value& v, T& out, int depth = 0) {
  if constexpr (std::is_same_v<T, RawMap>) {
    return decodeRawMap(ctx, v, out, nullptr, depth);
  } else if constexpr (requires { out.emplace_back(); }) {
    return decodeInto(ctx, v, out, nullptr, depth);
  } else {
    return decodeRecord(ctx, v, out, nullptr, depth);
  }
}

// A configuration straight from the answer: each value as decodeConfig
// would turn its raw text.
bool decodeConfigMap(Ctx& ctx, od::value& v, ConfigMap& out, int depth) {
  Look l;
  if (!look(ctx, v, l)) return false;
  out.clear();
  if (l.type == od::json_type::null) return checkScalar(ctx, l);
  if (l.type != od::json_type::object) return checkScalar(ctx, l) && ctx.mismatch(nullptr, "objekt", l.type, l.token);
  if (depth >= kMaxJSONDepth) return ctx.tooDeep();
  od::object object;
  if (auto err = v.get_object().get(object)) return ctx.syntax(err);
  RawJSON raw;
  for (auto member : object) {
    od::field field;
    if (auto err = std::move(member).get(field)) return ctx.syntax(err);
    std::string_view key;
    if (!memberKey(ctx, field, key)) return false;
    if (!decodeRaw(ctx, field.value(), raw, depth + 1)) return false;
    std::string& value = out[std::string(key)];
    std::string_view text = raw;
    bool plain = text.size() >= 2 && text.front() == '"' && text.back() == '"';
    for (size_t i = 1; plain && i + 1 < text.size(); ++i) {
      plain = text[i] != '\\' && text[i] != '"' && static_cast<unsigned char>(text[i]) >= 0x20;
    }
    if (plain) {
      value.assign(text.substr(1, text.size() - 2));
    } else if (auto unquoted = JSONText(raw)) {
      value = std::move(*unquoted);
    } else {
      value = raw;
    }
  }
  return ctx.closed('}');
}

template <class T>
const char* expectedAtTop() {
  if constexpr (requires(T& t) { t.emplace_back(); }) {
    return "liste";
  } else {
    return "objekt";
  }
}

// One parser per thread: its buffers grow to the largest answer seen and are
// reused, and the client is called from several threads.
od::parser& threadParser() {
  thread_local od::parser parser;
  return parser;
}

// Answers above this size (the guest list of a big cluster, read once at the
// start and at clone polls) leave no parser buffers behind: the service
// would otherwise hold several times their size for good.
constexpr size_t kKeepParserBuffersUpTo = size_t{1} << 20;

// Frees the thread's parser buffers at the end of a scope that decoded a
// large text; declared before the document, so it runs after it is gone.
struct ParserRelease {
  size_t size;
  ~ParserRelease() {
    if (size > kKeepParserBuffersUpTo) threadParser() = od::parser{};
  }
};

static_assert(kAnswerPadding >= simdjson::SIMDJSON_PADDING);

// Runs body on the document's value when it is an array or object; a scalar
// at the top is handled here (null accepted, anything else refused). Text
// with room for the parser's padding after it (capacity counts from
// text.data()) is read in place, other text is copied first.
template <class Body>
base::Status withDocument(std::string_view text, size_t capacity, const char* expected, bool& wasNull,
                          Body&& body) {
  wasNull = false;
  simdjson::padded_string copy;
  if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
    copy = simdjson::padded_string(text);
    text = std::string_view(copy.data(), copy.size());
    capacity = copy.size() + simdjson::SIMDJSON_PADDING;
  }
  ParserRelease release{text.size()};
  od::document doc;
  Ctx ctx(text.data(), text.data() + text.size(), &doc);
  auto done = [&](bool ok) -> base::Status {
    if (ok) return base::Ok();
    return base::Fail(ctx.error());
  };
  if (auto err = threadParser().iterate(text.data(), text.size(), capacity).get(doc)) return done(ctx.syntax(err));
  ctx.ready();
  od::json_type type;
  if (auto err = doc.type().get(type)) return done(ctx.syntax(err));
  if (type == od::json_type::array || type == od::json_type::object) {
    od::value value;
    if (auto err = doc.get_value().get(value)) return done(ctx.syntax(err));
    if (!body(ctx, value)) return done(false);
    if (!doc.current_location().error()) {
      return base::Fail("ungültiges JSON: weitere zeichen nach dem JSON-wert");
    }
    return base::Ok();
  }
  std::string_view token;
  if (auto err = doc.raw_json_token().get(token)) return done(ctx.syntax(err));
  if (token.data() + token.size() != ctx.end()) {
    return base::Fail("ungültiges JSON: weitere zeichen nach dem JSON-wert");
  }
  Look l{trimRight(token)};
  if (!classify(l.token, l.type)) return done(ctx.syntax(simdjson::N_ATOM_ERROR));
  if (l.type == od::json_type::string) {
    std::string_view s;
    if (auto err = doc.get_string().get(s)) return done(ctx.syntax(err));
  } else if (!checkScalar(ctx, l)) {
    return done(false);
  }
  if (l.type == od::json_type::null) {
    wasNull = true;
    return base::Ok();
  }
  return done(ctx.mismatch(nullptr, expected, l.type, l.token));
}

}  // namespace

template <class T>
base::Status DecodeJSON(std::string_view text, T& out) {
  out = T{};
  bool wasNull;
  auto status = withDocument(text, text.size(), expectedAtTop<T>(), wasNull,
                             [&out](Ctx& ctx, od::value& value) { return decodeTop(ctx, value, out); });
  if (!status) out = T{};
  return status;
}

#define KORVANE_PROXMOX_DECODES(T) template base::Status DecodeJSON<T>(std::string_view, T&);
KORVANE_PROXMOX_DECODES(std::vector<Guest>)
KORVANE_PROXMOX_DECODES(std::vector<Node>)
KORVANE_PROXMOX_DECODES(std::vector<Task>)
KORVANE_PROXMOX_DECODES(std::vector<Storage>)
KORVANE_PROXMOX_DECODES(std::vector<ZFSPool>)
KORVANE_PROXMOX_DECODES(std::vector<ReplicationJob>)
KORVANE_PROXMOX_DECODES(Guest)
KORVANE_PROXMOX_DECODES(Node)
KORVANE_PROXMOX_DECODES(Task)
KORVANE_PROXMOX_DECODES(Storage)
KORVANE_PROXMOX_DECODES(ZFSPool)
KORVANE_PROXMOX_DECODES(ZFSVdev)
KORVANE_PROXMOX_DECODES(ZFSStatus)
KORVANE_PROXMOX_DECODES(ReplicationJob)
KORVANE_PROXMOX_DECODES(Options)
KORVANE_PROXMOX_DECODES(RawMap)
#undef KORVANE_PROXMOX_DECODES

namespace {

// One pass over the answer, decoding every data member in place. Any fault
// sends the caller to the two-step path, which alone words the errors (and
// settles the rare answers whose first data member fails but a later one
// does not).
template <class Decode>
bool decodeAnswerOnce(const std::string& body, Decode&& decode) {
  bool found = false;
  bool wasNull;
  auto status = withDocument(body, body.capacity(), "objekt", wasNull, [&](Ctx& ctx, od::value& value) {
    Look l;
    if (!look(ctx, value, l) || l.type != od::json_type::object) return false;
    od::object object;
    if (auto err = value.get_object().get(object)) return ctx.syntax(err);
    for (auto member : object) {
      od::field field;
      if (auto err = std::move(member).get(field)) return ctx.syntax(err);
      std::string_view key;
      if (!memberKey(ctx, field, key)) return false;
      if (equalFold(key, "data")) {
        found = true;
        if (!decode(ctx, field.value())) return false;
      } else if (!skipValue(ctx, field.value(), 1)) {
        return false;
      }
    }
    return ctx.closed('}');
  });
  return status && found;
}

}  // namespace

template <class T>
base::Status DecodeAnswer(const std::string& body, T& out) {
  out = T{};
  // The data member sits one level down: its depth counts as in the envelope.
  if (decodeAnswerOnce(body, [&out](Ctx& ctx, od::value& value) {
        out = T{};
        return decodeTop(ctx, value, out, 1);
      })) {
    return base::Ok();
  }
  out = T{};
  auto data = DecodeEnvelope(body);
  if (!data) return base::Fail(data.error().Wrap("antwort auswerten"));
  if (auto status = DecodeJSON(*data, out); !status) return base::Fail(status.error().Wrap("nutzdaten auswerten"));
  return base::Ok();
}

#define KORVANE_PROXMOX_DECODES(T) template base::Status DecodeAnswer<T>(const std::string&, T&);
KORVANE_PROXMOX_DECODES(std::vector<Guest>)
KORVANE_PROXMOX_DECODES(std::vector<Node>)
KORVANE_PROXMOX_DECODES(std::vector<Task>)
KORVANE_PROXMOX_DECODES(std::vector<Storage>)
KORVANE_PROXMOX_DECODES(std::vector<ZFSPool>)
KORVANE_PROXMOX_DECODES(std::vector<ReplicationJob>)
KORVANE_PROXMOX_DECODES(ZFSStatus)
KORVANE_PROXMOX_DECODES(Options)
#undef KORVANE_PROXMOX_DECODES

base::Status DecodeConfigAnswer(const std::string& body, ConfigMap& out) {
  out.clear();
  if (decodeAnswerOnce(body, [&out](Ctx& ctx, od::value& value) { return decodeConfigMap(ctx, value, out, 1); })) {
    return base::Ok();
  }
  out.clear();
  auto data = DecodeEnvelope(body);
  if (!data) return base::Fail(data.error().Wrap("antwort auswerten"));
  RawMap raw;
  if (auto status = DecodeJSON(*data, raw); !status) return base::Fail(status.error().Wrap("nutzdaten auswerten"));
  out = decodeConfig(raw);
  return base::Ok();
}

namespace {

// Running tasks (no end time yet) are kept.
struct EndedAfter {
  int64_t mark;
  bool operator()(const Task& task) const { return task.EndTime == 0 || task.EndTime > mark; }
};

}  // namespace

base::Status DecodeTasks(std::string_view text, std::vector<Task>& out, int64_t endedAfter) {
  out.clear();
  bool wasNull;
  auto status = withDocument(text, text.size(), "liste", wasNull, [&](Ctx& ctx, od::value& value) {
    return decodeInto(ctx, value, out, nullptr, 0, EndedAfter{endedAfter});
  });
  if (!status) out.clear();
  return status;
}

base::Status DecodeTaskAnswer(const std::string& body, std::vector<Task>& out, int64_t endedAfter) {
  out.clear();
  if (decodeAnswerOnce(body, [&](Ctx& ctx, od::value& value) {
        return decodeInto(ctx, value, out, nullptr, 1, EndedAfter{endedAfter});
      })) {
    return base::Ok();
  }
  // The two-step path words the faults.
  if (auto status = DecodeAnswer(body, out); !status) return status;
  std::erase_if(out, [keep = EndedAfter{endedAfter}](const Task& task) { return !keep(task); });
  return base::Ok();
}

base::Result<RawJSON> DecodeEnvelope(std::string_view body) {
  RawJSON data;
  bool wasNull;
  auto status = withDocument(body, body.size(), "objekt", wasNull, [&data](Ctx& ctx, od::value& value) {
    Look l;
    if (!look(ctx, value, l)) return false;
    if (l.type != od::json_type::object) return ctx.mismatch(nullptr, "objekt", l.type, l.token);
    od::object object;
    if (auto err = value.get_object().get(object)) return ctx.syntax(err);
    for (auto member : object) {
      od::field field;
      if (auto err = std::move(member).get(field)) return ctx.syntax(err);
      std::string_view key;
      if (!memberKey(ctx, field, key)) return false;
      bool ok = equalFold(key, "data") ? decodeRaw(ctx, field.value(), data, 1) : skipValue(ctx, field.value(), 1);
      if (!ok) return false;
    }
    return ctx.closed('}');
  });
  if (!status) return base::Fail(status.error());
  return data;
}

bool IsJSONNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digit = [&](size_t at) { return at < n && s[at] >= '0' && s[at] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

namespace {

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool hex4(std::string_view s, size_t at, uint32_t& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    out = out * 16 + d;
  }
  return true;
}

}  // namespace

std::optional<std::string> JSONText(std::string_view raw) {
  if (raw == "null") return std::string();
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    switch (body[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!hex4(body, i + 1, cp)) return std::nullopt;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate needs its low half; alone it becomes U+FFFD.
          uint32_t low;
          if (i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u' && hex4(body, i + 3, low) &&
              low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        appendUTF8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::string QuoteJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korvane::proxmox
