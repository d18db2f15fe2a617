// The one place that includes simdjson: On-Demand decoding of cluster answers.
//
// On-Demand only looks at what it is asked for, so every value the records do
// not use is still walked and checked here (scalars against the JSON grammar,
// containers for their closing bracket); input that is not JSON never passes
// as a record. Every object and array is walked by eachMember and
// eachElement, which also hold the depth limit and the bracket check.
//
// A fault of the payload (a wrong type, a number out of range, a malformed
// property string) is noted where it is found and the walk goes on, checking
// the rest; a syntax fault ends the walk and wins, so a body that is no JSON
// is reported as such wherever the first wrong type sits.

#include "proxmox/json.h"

#include <simdjson.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "proxmox/json_text.h"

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

// Where a value sits in the payload, rendered only for error texts:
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

std::string syntaxText(error_code code) { return "ungültiges JSON: " + syntaxDetail(code); }

// What one walk over a document found: the first syntax fault, which ends the
// walk, and the first fault of the payload, which does not.
struct Findings {
  std::string syntax;
  std::string fault;
};

class Ctx {
 public:
  Ctx(const char* begin, const char* end, od::document* doc) : begin_(begin), end_(end), doc_(doc) {}

  // Notes a syntax fault at the current place; false, to end the walk.
  bool syntax(error_code code) {
    if (!found_.syntax.empty()) return false;
    found_.syntax = syntaxText(code);
    if (ready_) {
      auto loc = doc_->current_location();
      if (!loc.error()) found_.syntax += fmt::format(" (bei byte {})", loc.value_unsafe() - begin_);
    }
    return false;
  }
  void syntaxAfterValue() { found_.syntax = "ungültiges JSON: weitere zeichen nach dem JSON-wert"; }

  // Notes a fault of the payload; the walk goes on.
  void fault(std::string message) {
    if (found_.fault.empty()) found_.fault = std::move(message);
  }
  bool faulted() const { return !found_.fault.empty(); }
  // A repeated data member replaces the last: its faults no longer count.
  void forgetFaults() { found_.fault.clear(); }

  bool tooDeep() { return syntax(simdjson::DEPTH_ERROR); }

  // The container just consumed must end in the bracket that opened it;
  // On-Demand alone would take "[1,2}" as a list.
  bool closed(char bracket) {
    const char* p = consumedEnd();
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
  Findings&& take() { return std::move(found_); }
  // Set once the parser accepted the input; before, the document holds nothing.
  void ready() { ready_ = true; }

 private:
  bool ready_ = false;
  const char* begin_;
  const char* end_;
  od::document* doc_;
  Findings found_;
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
  std::string_view token = v.raw_json_token();  // up to the next structural byte
  out.token = trimRight(token);
  if (!classify(out.token, out.type)) return ctx.syntax(simdjson::N_ATOM_ERROR);
  // simdjson steps over a scalar it was not asked for as if it were a key
  // when a colon follows, taking ["a":"b"] for a list: that is no JSON.
  const char* next = token.data() + token.size();
  bool scalar = out.type != od::json_type::object && out.type != od::json_type::array;
  if (scalar && next < ctx.end() && *next == ':') return ctx.syntax(simdjson::TAPE_ERROR);
  return true;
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

// Calls member(key, value) for each member of the object v, a value at the
// given depth; false (a syntax fault) as soon as one call is false.
template <class Member>
bool eachMember(Ctx& ctx, od::value& v, int depth, Member&& member) {
  if (depth >= kMaxJSONDepth) return ctx.tooDeep();
  od::object object;
  if (auto err = v.get_object().get(object)) return ctx.syntax(err);
  for (auto found : object) {
    od::field field;
    if (auto err = std::move(found).get(field)) return ctx.syntax(err);
    std::string_view key;
    if (!memberKey(ctx, field, key) || !member(key, field.value())) return false;
  }
  return ctx.closed('}');
}

// Calls element(index, value) for each element of the array v, likewise.
template <class Element>
bool eachElement(Ctx& ctx, od::value& v, int depth, Element&& element) {
  if (depth >= kMaxJSONDepth) return ctx.tooDeep();
  od::array array;
  if (auto err = v.get_array().get(array)) return ctx.syntax(err);
  size_t index = 0;
  for (auto found : array) {
    od::value item;
    if (auto err = found.get(item)) return ctx.syntax(err);
    if (!element(index++, item)) return false;
  }
  return ctx.closed(']');
}

// Walks and checks a value that no field takes.
bool skipValue(Ctx& ctx, od::value& v, int depth) {
  Look l;
  if (!look(ctx, v, l)) return false;
  switch (l.type) {
    case od::json_type::array:
      return eachElement(ctx, v, depth, [&](size_t, od::value& item) { return skipValue(ctx, item, depth + 1); });
    case od::json_type::object:
      return eachMember(ctx, v, depth,
                        [&](std::string_view, od::value& value) { return skipValue(ctx, value, depth + 1); });
    case od::json_type::string: {
      std::string_view text;
      return stringValue(ctx, v, l, text);
    }
    default:
      return checkScalar(ctx, l);
  }
}

std::string typeFault(const Path* path, std::string_view expected, const Look& l) {
  return fmt::format("typfehler bei {}: {} erwartet, gefunden: {}", renderPath(path), expected,
                     describe(l.type, l.token));
}

// A value of the wrong type: noted, then checked like a value no field takes.
bool mismatch(Ctx& ctx, od::value& v, const Look& l, const Path* path, std::string_view expected, int depth) {
  if (!ctx.faulted()) ctx.fault(typeFault(path, expected, l));
  return skipValue(ctx, v, depth);
}

enum class Step { Walk, Done, Stop };

// The start of a container's decoding: Walk when v is of the wanted type;
// null (left at the zero value) and wrong types are settled here.
Step open(Ctx& ctx, od::value& v, const Look& l, od::json_type want, std::string_view wanted, const Path* path,
          int depth) {
  if (l.type == want) return Step::Walk;
  bool ok = l.type == od::json_type::null ? checkScalar(ctx, l) : mismatch(ctx, v, l, path, wanted, depth);
  return ok ? Step::Done : Step::Stop;
}

bool decodeInto(Ctx& ctx, od::value& v, std::string& out, const Path* path, int depth) {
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
  return mismatch(ctx, v, l, path, "text", depth);
}

// Integers take JSON integers only: no texts, fractions or exponents.
bool decodeInto(Ctx& ctx, od::value& v, int64_t& out, const Path* path, int depth) {
  Look l;
  if (!look(ctx, v, l)) return false;
  if (l.type == od::json_type::null) {
    out = 0;
    return checkScalar(ctx, l);
  }
  if (l.type != od::json_type::number || l.token.find_first_of(".eE") != std::string_view::npos) {
    return mismatch(ctx, v, l, path, "ganze zahl", depth);
  }
  if (!checkScalar(ctx, l)) return false;
  auto [end, ec] = std::from_chars(l.token.data(), l.token.data() + l.token.size(), out);
  if (ec != std::errc() || end != l.token.data() + l.token.size()) {
    ctx.fault(fmt::format("typfehler bei {}: ganze zahl {} außerhalb des wertebereichs", renderPath(path),
                          shorten(l.token)));
  }
  return true;
}

bool decodeInto(Ctx& ctx, od::value& v, double& out, const Path* path, int depth) {
  Look l;
  if (!look(ctx, v, l)) return false;
  if (l.type == od::json_type::null) {
    out = 0;
    return checkScalar(ctx, l);
  }
  if (l.type != od::json_type::number) return mismatch(ctx, v, l, path, "zahl", depth);
  if (!checkScalar(ctx, l)) return false;
  auto [end, ec] = std::from_chars(l.token.data(), l.token.data() + l.token.size(), out);
  if (ec != std::errc() || end != l.token.data() + l.token.size()) {
    ctx.fault(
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

bool decodeInto(Ctx& ctx, od::value& v, RawText raw, const Path*, int depth) { return decodeRaw(ctx, v, raw.Text, depth); }

// Proxmox VE keeps bwlimit as a property string "clone=51200,default=102400";
// each value becomes the raw JSON text of a string ("\"51200\"").
void parsePropertyString(Ctx& ctx, std::string_view text, std::map<std::string, RawJSON>& out, const Path* path) {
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
      ctx.fault(fmt::format("fehlerhafter eintrag bei {}: {} ist kein paar schlüssel=wert", renderPath(path),
                            shorten(piece)));
      return;
    }
    out[std::string(trim(piece.substr(0, eq)))] = QuoteJSON(trim(piece.substr(eq + 1)));
  }
}

bool decodeInto(Ctx& ctx, od::value& v, Properties properties, const Path* path, int depth) {
  properties.Values.clear();
  Look l;
  if (!look(ctx, v, l)) return false;
  if (l.type == od::json_type::string) {
    std::string_view text;
    if (!stringValue(ctx, v, l, text)) return false;
    parsePropertyString(ctx, text, properties.Values, path);
    return true;
  }
  if (Step s = open(ctx, v, l, od::json_type::object, "objekt oder text", path, depth); s != Step::Walk) {
    return s == Step::Done;
  }
  return eachMember(ctx, v, depth, [&](std::string_view key, od::value& value) {
    return decodeRaw(ctx, value, properties.Values[std::string(key)], depth + 1);
  });
}

// A guest configuration: keys as received, each value as decodeConfig turns
// its raw text.
bool decodeInto(Ctx& ctx, od::value& v, ConfigMap& out, const Path* path, int depth) {
  out.clear();
  Look l;
  if (!look(ctx, v, l)) return false;
  if (Step s = open(ctx, v, l, od::json_type::object, "objekt", path, depth); s != Step::Walk) return s == Step::Done;
  RawJSON raw;
  return eachMember(ctx, v, depth, [&](std::string_view key, od::value& value) {
    if (!decodeRaw(ctx, value, raw, depth + 1)) return false;
    out[std::string(key)] = ConfigText(raw);
    return true;
  });
}

struct NoVisit {
  template <class T>
  void operator()(std::string_view, T&&) const {}
};

template <class R>
concept Record = requires(R& r) { r.Fields(NoVisit{}); };

// Keeps every record of a list.
struct KeepAll {};

template <Record R>
bool decodeInto(Ctx& ctx, od::value& v, R& record, const Path* path, int depth);
template <class R, class Keep = KeepAll>
bool decodeInto(Ctx& ctx, od::value& v, std::vector<R>& out, const Path* path, int depth, const Keep& keep = {});

// A record fills the fields it is given on top of what it holds: list
// entries arrive empty, a list's scratch record is cleared first.
template <Record R>
bool decodeInto(Ctx& ctx, od::value& v, R& record, const Path* path, int depth) {
  Look l;
  if (!look(ctx, v, l)) return false;
  if (Step s = open(ctx, v, l, od::json_type::object, "objekt", path, depth); s != Step::Walk) return s == Step::Done;
  return eachMember(ctx, v, depth, [&](std::string_view key, od::value& value) {
    Path here{path, key};
    bool matched = false;
    bool ok = true;
    record.Fields([&](std::string_view name, auto&& target) {
      if (matched || !equalFold(key, name)) return;
      matched = true;
      ok = decodeInto(ctx, value, target, &here, depth + 1);
    });
    return matched ? ok : skipValue(ctx, value, depth + 1);
  });
}

void clearValue(std::string& s) { s.clear(); }
void clearValue(int64_t& i) { i = 0; }

// Empties a record but keeps the buffers of its texts.
template <class R>
void clearRecord(R& record) {
  record.Fields([](std::string_view, auto& target) { clearValue(target); });
}

// One element of a list at the given depth. With a Keep filter each record
// is decoded into one scratch record and only the kept ones are copied:
// records left out cost no allocation.
template <class R, class Keep>
bool decodeElement(Ctx& ctx, od::value& item, std::vector<R>& out, R& scratch, const Keep& keep, const Path* here,
                   int depth) {
  if constexpr (std::is_same_v<Keep, KeepAll>) {
    return decodeInto(ctx, item, out.emplace_back(), here, depth);
  } else {
    clearRecord(scratch);
    if (!decodeInto(ctx, item, scratch, here, depth)) return false;
    if (keep(scratch)) out.push_back(scratch);
    return true;
  }
}

template <class R, class Keep>
bool decodeInto(Ctx& ctx, od::value& v, std::vector<R>& out, const Path* path, int depth, const Keep& keep) {
  out.clear();
  Look l;
  if (!look(ctx, v, l)) return false;
  if (Step s = open(ctx, v, l, od::json_type::array, "liste", path, depth); s != Step::Walk) return s == Step::Done;
  R scratch;
  bool ok = eachElement(ctx, v, depth, [&](size_t index, od::value& item) {
    Path here{path, {}, index, true};
    return decodeElement(ctx, item, out, scratch, keep, &here, depth + 1);
  });
  return ok;
}

// Running tasks (no end time yet) are kept.
struct EndedAfter {
  int64_t mark;
  bool operator()(const Task& task) const { return task.EndTime == 0 || task.EndTime > mark; }
};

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

// Walks one document: body(ctx, value) takes a top-level array or object; a
// scalar at the top is settled here (null passes, anything else is a fault
// against expected). Text with room for the parser's padding after it
// (capacity counts from text.data()) is read in place, other text is copied
// first.
template <class Body>
Findings walkDocument(std::string_view text, size_t capacity, std::string_view expected, Body&& body) {
  simdjson::padded_string copy;
  if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
    copy = simdjson::padded_string(text);
    text = std::string_view(copy.data(), copy.size());
    capacity = copy.size() + simdjson::SIMDJSON_PADDING;
  }
  ParserRelease release{text.size()};
  od::document doc;
  Ctx ctx(text.data(), text.data() + text.size(), &doc);
  if (auto err = threadParser().iterate(text.data(), text.size(), capacity).get(doc)) {
    ctx.syntax(err);
    return ctx.take();
  }
  ctx.ready();
  od::json_type type;
  if (auto err = doc.type().get(type)) {
    ctx.syntax(err);
    return ctx.take();
  }
  if (type == od::json_type::array || type == od::json_type::object) {
    od::value value;
    if (auto err = doc.get_value().get(value)) {
      ctx.syntax(err);
    } else if (body(ctx, value) && !doc.current_location().error()) {
      ctx.syntaxAfterValue();
    }
    return ctx.take();
  }
  std::string_view token;
  if (auto err = doc.raw_json_token().get(token)) {
    ctx.syntax(err);
    return ctx.take();
  }
  if (token.data() + token.size() != ctx.end()) {
    ctx.syntaxAfterValue();
    return ctx.take();
  }
  Look l{trimRight(token)};
  bool valid = false;
  if (!classify(l.token, l.type)) {
    ctx.syntax(simdjson::N_ATOM_ERROR);
  } else if (l.type == od::json_type::string) {
    std::string_view content;
    auto err = doc.get_string().get(content);
    valid = !err || ctx.syntax(err);
  } else {
    valid = checkScalar(ctx, l);
  }
  if (valid && l.type != od::json_type::null) ctx.fault(typeFault(nullptr, expected, l));
  return ctx.take();
}

// A bare document: decode(ctx, value, depth) reads the top-level value.
template <class Decode>
base::Status decodeDocument(std::string_view text, const char* expected, Decode&& decode) {
  Findings found = walkDocument(text, text.size(), expected,
                                [&](Ctx& ctx, od::value& value) { return decode(ctx, value, 0); });
  if (!found.syntax.empty()) return base::Fail(std::move(found.syntax));
  if (!found.fault.empty()) return base::Fail(std::move(found.fault));
  return base::Ok();
}

// A REST answer: decode(ctx, data, depth) reads each data member; the depth
// counts from the envelope, as data sits one level down.
template <class Decode>
base::Status decodeAnswer(const std::string& body, Decode&& decode) {
  bool found = false;
  Findings findings = walkDocument(body, body.capacity(), "objekt", [&](Ctx& ctx, od::value& value) {
    Look l;
    if (!look(ctx, value, l)) return false;
    if (Step s = open(ctx, value, l, od::json_type::object, "objekt", nullptr, 0); s != Step::Walk) {
      return s == Step::Done;
    }
    return eachMember(ctx, value, 0, [&](std::string_view key, od::value& member) {
      if (!equalFold(key, "data")) return skipValue(ctx, member, 1);
      found = true;
      ctx.forgetFaults();
      return decode(ctx, member, 1);
    });
  });
  if (!findings.syntax.empty()) return base::Fail(base::Error(findings.syntax).Wrap("antwort auswerten"));
  // Before any data member, only the envelope itself can be at fault.
  if (!found && !findings.fault.empty()) return base::Fail(base::Error(findings.fault).Wrap("antwort auswerten"));
  // A missing data member reads as an empty payload.
  if (!found) return base::Fail(base::Error(syntaxText(simdjson::EMPTY)).Wrap("nutzdaten auswerten"));
  if (!findings.fault.empty()) return base::Fail(base::Error(findings.fault).Wrap("nutzdaten auswerten"));
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Long lists, one element at a time.
//
// Walking a whole text needs simdjson's index of it, four bytes for each
// token: for the guest list of a big cluster (15 MB at 50,000 guests) about
// as much again as the text. A list of records past kLongListFrom is
// therefore cut into its elements first, and each element is walked as a
// document of its own, so that only one element's index is held at a time.
// The cut looks only at quotes, backslashes and brackets; each element is
// then checked in full by its walk, and what joins the elements (brackets,
// commas, blanks, the envelope) by the cut itself, so a text that passes is
// JSON as a whole. When the text does not cut this way, or any element has
// a fault, the whole text is walked as before and gives the usual error.

constexpr size_t kNone = std::string_view::npos;

std::atomic<size_t> longListFrom{kLongListFrom};

size_t skipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// The end of the object whose '{' is at text[at], or kNone.
size_t objectEnd(std::string_view text, size_t at) {
  size_t depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        if (i >= text.size()) return kNone;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
  }
  return kNone;
}

// Where each element of a list lies, and where the list ends.
struct Cut {
  std::vector<std::pair<size_t, size_t>> pieces;  // [begin, end) of each element
  size_t end = kNone;                             // after the closing ']'
};

// Cuts the list whose '[' is at text[at] into its elements, all objects.
Cut cutList(std::string_view text, size_t at) {
  Cut cut;
  at = skipBlanks(text, at + 1);
  if (at < text.size() && text[at] == ']') {
    cut.end = at + 1;
    return cut;
  }
  while (at < text.size() && text[at] == '{') {
    const size_t end = objectEnd(text, at);
    if (end == kNone) break;
    cut.pieces.emplace_back(at, end);
    at = skipBlanks(text, end);
    if (at < text.size() && text[at] == ']') {
      cut.end = at + 1;
      return cut;
    }
    if (at >= text.size() || text[at] != ',') break;
    at = skipBlanks(text, at + 1);
  }
  return cut;  // no end: not a list of objects
}

// Cuts a bare list, or an answer whose only member is "data" holding a
// list; no pieces when the text is not of that form.
Cut cutLongList(std::string_view text, bool envelope) {
  size_t at = skipBlanks(text, 0);
  if (envelope) {
    constexpr std::string_view kData = "\"data\"";
    if (at >= text.size() || text[at] != '{') return {};
    at = skipBlanks(text, at + 1);
    if (text.substr(at, kData.size()) != kData) return {};
    at = skipBlanks(text, at + kData.size());
    if (at >= text.size() || text[at] != ':') return {};
    at = skipBlanks(text, at + 1);
  }
  if (at >= text.size() || text[at] != '[') return {};
  Cut cut = cutList(text, at);
  if (cut.end == kNone) return {};
  at = skipBlanks(text, cut.end);
  if (envelope) {
    if (at >= text.size() || text[at] != '}') return {};
    at = skipBlanks(text, at + 1);
  }
  if (at != text.size()) return {};
  return cut;
}

// Decodes a long list element by element into out (the elements keep
// decides on); false, with out empty, when the text does not cut cleanly or
// an element has any fault: the whole walk then says what is wrong. The
// text's capacity counts from text.data(), as in walkDocument.
template <class R, class Keep>
bool decodePieces(std::string_view text, size_t capacity, bool envelope, std::vector<R>& out, const Keep& keep) {
  const Cut cut = cutLongList(text, envelope);
  if (cut.end == kNone) return false;
  // Each element sits where it sits in the whole text: under the envelope
  // and the list.
  const int depth = envelope ? 2 : 1;
  if constexpr (std::is_same_v<Keep, KeepAll>) out.reserve(cut.pieces.size());
  R scratch;
  size_t index = 0;
  for (const auto& [begin, end] : cut.pieces) {
    const std::string_view piece = text.substr(begin, end - begin);
    Findings found = walkDocument(piece, capacity - begin, "objekt", [&](Ctx& ctx, od::value& value) {
      Path here{nullptr, {}, index, true};
      return decodeElement(ctx, value, out, scratch, keep, &here, depth);
    });
    if (!found.syntax.empty() || !found.fault.empty()) {
      out = {};
      return false;
    }
    ++index;
  }
  return true;
}

template <class T>
struct ListOfRecords : std::false_type {};
template <Record R>
struct ListOfRecords<std::vector<R>> : std::true_type {};

// A long list of records, element by element; false when the whole text is
// to be walked instead.
template <class T, class Keep = KeepAll>
bool decodeLongList(std::string_view text, size_t capacity, bool envelope, T& out, const Keep& keep = {}) {
  if constexpr (ListOfRecords<T>::value) {
    return text.size() > longListFrom.load(std::memory_order_relaxed) &&
           decodePieces(text, capacity, envelope, out, keep);
  } else {
    return false;
  }
}

}  // namespace

void SetLongListFrom(size_t bytes) { longListFrom.store(bytes, std::memory_order_relaxed); }

template <class T>
base::Status DecodeJSON(std::string_view text, T& out) {
  out = T{};
  if (decodeLongList(text, text.size(), false, out)) return base::Ok();
  auto status = decodeDocument(text, expectedAtTop<T>(), [&out](Ctx& ctx, od::value& value, int depth) {
    return decodeInto(ctx, value, out, nullptr, depth);
  });
  if (!status) out = T{};
  return status;
}

template <class T>
base::Status DecodeAnswer(const std::string& body, T& out) {
  out = T{};
  if (decodeLongList(body, body.capacity(), true, out)) return base::Ok();
  auto status = decodeAnswer(body, [&out](Ctx& ctx, od::value& data, int depth) {
    out = T{};
    return decodeInto(ctx, data, out, nullptr, depth);
  });
  if (!status) out = T{};
  return status;
}

#define KORVANE_PROXMOX_INSTANTIATE(T)                                  \
  template base::Status DecodeJSON<T>(std::string_view, T&);   \
  template base::Status DecodeAnswer<T>(const std::string&, T&);
KORVANE_PROXMOX_DECODED_TYPES(KORVANE_PROXMOX_INSTANTIATE)
#undef KORVANE_PROXMOX_INSTANTIATE

base::Status DecodeTasks(std::string_view text, std::vector<Task>& out, int64_t endedAfter) {
  out.clear();
  if (decodeLongList(text, text.size(), false, out, EndedAfter{endedAfter})) return base::Ok();
  auto status = decodeDocument(text, "liste", [&](Ctx& ctx, od::value& value, int depth) {
    return decodeInto(ctx, value, out, nullptr, depth, EndedAfter{endedAfter});
  });
  if (!status) out.clear();
  return status;
}

base::Status DecodeTaskAnswer(const std::string& body, std::vector<Task>& out, int64_t endedAfter) {
  out.clear();
  if (decodeLongList(body, body.capacity(), true, out, EndedAfter{endedAfter})) return base::Ok();
  auto status = decodeAnswer(body, [&](Ctx& ctx, od::value& data, int depth) {
    return decodeInto(ctx, data, out, nullptr, depth, EndedAfter{endedAfter});
  });
  if (!status) out.clear();
  return status;
}

}  // namespace korvane::proxmox
