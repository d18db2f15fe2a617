// Arbitrary bytes into every decoder of cluster answers: none may crash,
// and whatever decodes must satisfy the record helpers without crashing too.
//
// Task lists, which the service reads on every poll, are also checked
// against the simplest reading of the same rules: nlohmann::json's event
// parser with the rules written out plainly. The outcome (decoded, no JSON,
// a fault of the payload) and every task must agree, for the bare list and
// the REST answer, whole and filtered by end time, and again as long lists,
// which are decoded one element at a time.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxmox/client.h"
#include "proxmox/json.h"
#include "proxmox/json_text.h"

namespace {

using namespace korvane::proxmox;
using Json = nlohmann::json;

constexpr int64_t kMark = 100;

// What a reading came to. For an answer, Syntax and EnvelopeFault are
// "antwort auswerten", NoData and Fault "nutzdaten auswerten".
enum class Outcome { Decoded, Syntax, EnvelopeFault, NoData, Fault, Unsure };

// The task list of a bare list or of an answer's last data member, read
// from nlohmann's events.
class TaskReading : public nlohmann::json_sax<Json> {
 public:
  explicit TaskReading(bool answer) : answer_(answer) {}

  Outcome Read(std::string_view text) {
    // nlohmann skips a byte order mark and ends the input at a NUL byte;
    // to JSON both are bytes out of place.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return Outcome::Unsure;
    Json::sax_parse(text.begin(), text.end(), this);
    if (unsure_) return Outcome::Unsure;
    if (syntax_ || tooDeep_) return Outcome::Syntax;
    if (envelopeFault_) return Outcome::EnvelopeFault;
    if (answer_ && !found_) return Outcome::NoData;
    return fault_ ? Outcome::Fault : Outcome::Decoded;
  }
  const std::vector<Task>& Tasks() const { return tasks_; }

  bool null() override { return value(Type::Null); }
  bool boolean(bool) override { return value(Type::Other); }
  bool number_integer(number_integer_t v) override { return value(Type::Integer, v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(INT64_MAX)) return value(Type::Other);  // out of range
    return value(Type::Integer, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return value(Type::Other); }
  bool string(string_t& v) override { return value(Type::String, 0, &v); }
  bool binary(binary_t&) override { return value(Type::Other); }
  bool start_object(std::size_t) override { return value(Type::Object); }
  bool start_array(std::size_t) override { return value(Type::Array); }
  bool end_object() override { return pop(); }
  bool end_array() override { return pop(); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // A number beyond double range is a number all the same.
    (e.id == 406 ? unsure_ : syntax_) = true;
    return false;
  }

 private:
  enum class Type { Null, Integer, String, Object, Array, Other };
  enum class Frame { Envelope, List, Task, Ignored };

  static bool isKey(const std::string& key, std::string_view lower) {
    if (key.size() != lower.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
      if (c != lower[i]) return false;
    }
    return true;
  }

  bool push(Frame frame) {
    frames_.push_back(frame);
    if (frames_.size() > static_cast<size_t>(kMaxJSONDepth)) tooDeep_ = true;
    return true;
  }
  bool pop() {
    frames_.pop_back();
    return true;
  }
  // A value that no rule takes; a container is walked but not read.
  bool ignore(Type type) { return type == Type::Object || type == Type::Array ? push(Frame::Ignored) : true; }
  bool faulty(Type type) {
    fault_ = true;
    return ignore(type);
  }

  bool value(Type type, int64_t integer = 0, const std::string* text = nullptr) {
    if (frames_.empty()) {
      if (!answer_) return payload(type);
      if (type == Type::Object) return push(Frame::Envelope);
      if (type != Type::Null) envelopeFault_ = true;
      return ignore(type);
    }
    switch (frames_.back()) {
      case Frame::Envelope:
        if (!isKey(key_, "data")) return ignore(type);
        // The last data member counts, with its own faults only.
        found_ = true;
        fault_ = false;
        tasks_.clear();
        return payload(type);
      case Frame::List:
        if (type == Type::Null) {
          tasks_.emplace_back();
          return true;
        }
        if (type != Type::Object) return faulty(type);
        tasks_.emplace_back();
        return push(Frame::Task);
      case Frame::Task:
        return field(type, integer, text);
      case Frame::Ignored:
        return ignore(type);
    }
    return true;
  }

  bool payload(Type type) {
    if (type == Type::Array) return push(Frame::List);
    return type == Type::Null ? true : faulty(type);
  }

  bool field(Type type, int64_t integer, const std::string* text) {
    Task& task = tasks_.back();
    if (isKey(key_, "endtime")) {
      if (type == Type::Integer || type == Type::Null) {
        task.EndTime = integer;
        return true;
      }
      return faulty(type);
    }
    for (auto [name, target] : {std::pair{"upid", &task.UPID}, {"node", &task.Node}, {"type", &task.Type},
                                {"id", &task.ID}, {"status", &task.Status}}) {
      if (!isKey(key_, name)) continue;
      if (type == Type::String || type == Type::Null) {
        *target = text ? *text : "";
        return true;
      }
      return faulty(type);
    }
    return ignore(type);
  }

  bool answer_;
  std::vector<Frame> frames_;
  std::string key_;
  std::vector<Task> tasks_;
  bool syntax_ = false, tooDeep_ = false, unsure_ = false;
  bool envelopeFault_ = false, found_ = false, fault_ = false;
};

Outcome outcomeOf(const korvane::base::Status& status, bool answer) {
  if (status) return Outcome::Decoded;
  const std::string& message = status.error().Message();
  if (answer) {
    if (message.starts_with("antwort auswerten: ungültiges JSON")) return Outcome::Syntax;
    if (message.starts_with("antwort auswerten: ")) return Outcome::EnvelopeFault;
    if (message == "nutzdaten auswerten: ungültiges JSON: leere eingabe") return Outcome::NoData;
    return Outcome::Fault;
  }
  return message.starts_with("ungültiges JSON") ? Outcome::Syntax : Outcome::Fault;
}

std::vector<Task> withoutOld(std::vector<Task> tasks) {
  std::erase_if(tasks, [](const Task& t) { return t.EndTime != 0 && t.EndTime <= kMark; });
  return tasks;
}

bool sameTasks(const std::vector<Task>& a, const std::vector<Task>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].UPID != b[i].UPID || a[i].Node != b[i].Node || a[i].Type != b[i].Type || a[i].ID != b[i].ID ||
        a[i].Status != b[i].Status || a[i].EndTime != b[i].EndTime) {
      return false;
    }
  }
  return true;
}

// The decoder's outcome and tasks, whole and filtered, against the reading.
template <class Whole, class Filtered>
void agree(std::string_view text, bool answer, Whole&& whole, Filtered&& filtered) {
  TaskReading reading(answer);
  Outcome expected = reading.Read(text);
  std::vector<Task> all, kept;
  Outcome wholeOutcome = outcomeOf(whole(all), answer);
  Outcome keptOutcome = outcomeOf(filtered(kept), answer);
  if (wholeOutcome != keptOutcome) __builtin_trap();
  if (wholeOutcome == Outcome::Decoded && !sameTasks(withoutOld(all), kept)) __builtin_trap();
  if (expected == Outcome::Unsure) return;
  if (wholeOutcome != expected) __builtin_trap();
  if (expected == Outcome::Decoded && !sameTasks(all, reading.Tasks())) __builtin_trap();
}

void tasksAgree(std::string_view text) {
  agree(
      text, false, [&](std::vector<Task>& out) { return DecodeJSON(text, out); },
      [&](std::vector<Task>& out) { return DecodeTasks(text, out, kMark); });
  // Read in place, as the REST client hands its bodies over.
  std::string body(text);
  body.reserve(body.size() + kAnswerPadding);
  agree(
      text, true, [&](std::vector<Task>& out) { return DecodeAnswer(body, out); },
      [&](std::vector<Task>& out) { return DecodeTaskAnswer(body, out, kMark); });
}

template <class T>
void decodeBoth(std::string_view text) {
  T out;
  (void)DecodeJSON(text, out);
  (void)DecodeAnswer(std::string(text), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

#define KORVANE_FUZZ_DECODE(T) decodeBoth<T>(text);
  KORVANE_PROXMOX_DECODED_TYPES(KORVANE_FUZZ_DECODE)
#undef KORVANE_FUZZ_DECODE

  ZFSStatus status;
  if (DecodeJSON(text, status)) {
    (void)status.FaultyDevices();
    (void)status.Healthy();
    (void)status.Redundant();
  }
  Options options;
  if (DecodeJSON(text, options)) (void)options.HasBandwidthLimit("clone");

  tasksAgree(text);
  // Long lists are decoded one element at a time, with the same outcome:
  // here every list is taken as long.
  SetLongListFrom(0);
  tasksAgree(text);
  SetLongListFrom(kLongListFrom);
  (void)JSONText(text);
  (void)IsJSONNumber(text);
  return 0;
}
