// Arbitrary bytes into every decoder of cluster answers: none may crash,
// and whatever decodes must satisfy the record helpers without crashing too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxmox/client.h"
#include "proxmox/json.h"

namespace {

using namespace korvane::proxmox;

template <class T>
void decode(std::string_view text) {
  T out;
  (void)DecodeJSON(text, out);
}

constexpr int64_t kMark = 100;

std::string messageOf(const korvane::base::Status& status) { return status ? "" : status.error().Message(); }

// The whole list without what ended at or before the mark.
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

// The filtered task decoders give the whole list without the old tasks, with
// the same faults; the REST answer read in place gives what the envelope and
// then the payload give.
void tasksAgree(std::string_view text) {
  std::vector<Task> whole, kept;
  auto all = DecodeJSON(text, whole);
  auto filtered = DecodeTasks(text, kept, kMark);
  if (messageOf(all) != messageOf(filtered)) __builtin_trap();
  if (all && !sameTasks(withoutOld(whole), kept)) __builtin_trap();

  std::string body(text);
  body.reserve(body.size() + kAnswerPadding);
  std::vector<Task> once, twice;
  std::string twoSteps;
  if (auto data = DecodeEnvelope(body); !data) {
    twoSteps = data.error().Wrap("antwort auswerten").Message();
  } else if (auto payload = DecodeJSON(*data, twice); !payload) {
    twoSteps = payload.error().Wrap("nutzdaten auswerten").Message();
    twice.clear();
  }
  auto answer = DecodeAnswer(body, once);
  if (messageOf(answer) != twoSteps) __builtin_trap();
  if (answer && !sameTasks(once, twice)) __builtin_trap();
  auto keptAnswer = DecodeTaskAnswer(body, kept, kMark);
  if (messageOf(keptAnswer) != twoSteps) __builtin_trap();
  if (keptAnswer && !sameTasks(withoutOld(once), kept)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  decode<std::vector<Guest>>(text);
  decode<std::vector<Node>>(text);
  decode<std::vector<Task>>(text);
  decode<std::vector<Storage>>(text);
  decode<std::vector<ZFSPool>>(text);
  decode<std::vector<ReplicationJob>>(text);
  decode<Guest>(text);
  decode<Node>(text);
  decode<Task>(text);
  decode<Storage>(text);
  decode<ZFSPool>(text);
  decode<ZFSVdev>(text);
  decode<ReplicationJob>(text);

  ZFSStatus status;
  if (DecodeJSON(text, status)) {
    (void)status.FaultyDevices();
    (void)status.Healthy();
    (void)status.Redundant();
  }
  Options options;
  if (DecodeJSON(text, options)) (void)options.HasBandwidthLimit("clone");

  // The REST path: envelope, then its data as a guest configuration.
  if (auto raw = DecodeEnvelope(text)) {
    RawMap config;
    if (DecodeJSON(*raw, config)) (void)decodeConfig(config);
  }
  RawMap config;
  if (DecodeJSON(text, config)) (void)decodeConfig(config);

  tasksAgree(text);
  (void)JSONText(text);
  (void)IsJSONNumber(text);
  return 0;
}
