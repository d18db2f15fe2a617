// Decoding the cluster task list as the watcher reads it on every poll:
// the bare list as pvesh prints it, and the REST answer filtered by end time.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "proxmox/json.h"

namespace {

using korvane::proxmox::DecodeJSON;
using korvane::proxmox::Task;

// A /cluster/tasks answer as Proxmox VE writes it: unsorted keys, numbers
// from hex fields, "saved" as a text, running tasks without endtime/status.
std::string taskList(int count) {
  static const char* kTypes[] = {"qmclone", "vzdump", "qmstart", "vncproxy", "qmcreate", "vzrestore"};
  std::string json = "[";
  for (int i = 0; i < count; ++i) {
    int start = 1'700'000'000 + i * 7;
    const char* type = kTypes[i % 6];
    int vmid = 100 + i % 900;
    std::string upid = fmt::format("UPID:pve{}:{:08X}:{:08X}:{:08X}:{}:{}:root@pam:", i % 4 + 1, 40000 + i,
                                   5000000 + i, start, type, vmid);
    if (i > 0) json += ',';
    if (i % 50 == 0) {
      json += fmt::format(
          R"({{"upid":"{}","node":"pve{}","pid":{},"pstart":{},"starttime":{},"type":"{}","id":"{}","user":"root@pam","saved":"0"}})",
          upid, i % 4 + 1, 40000 + i, 5000000 + i, start, type, vmid);
    } else {
      json += fmt::format(
          R"({{"starttime":{},"endtime":{},"upid":"{}","node":"pve{}","pid":{},"pstart":{},"type":"{}","id":"{}","user":"root@pam","status":"{}","saved":"1","tokenid":"korvane"}})",
          start, start + 12, upid, i % 4 + 1, 40000 + i, 5000000 + i, type, vmid, i % 97 == 0 ? "unexpected status" : "OK");
    }
  }
  return json + "]";
}

void BM_DecodeTaskList(benchmark::State& state) {
  std::string json = taskList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<Task> tasks;
    auto status = DecodeJSON(json, tasks);
    if (!status || tasks.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(tasks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(json.size()));
  state.counters["bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_DecodeTaskList)->Arg(20000)->Unit(benchmark::kMillisecond);

// The REST answer as the idle service reads it each poll: read in place,
// only the tasks that ended after the last poll kept (here the newest 1 %).
void BM_DecodeTaskAnswerSinceLastPoll(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  std::string body = R"({"data":)" + taskList(count) + "}";
  body.reserve(body.size() + korvane::proxmox::kAnswerPadding);
  int64_t mark = 1'700'000'000 + int64_t{count} * 7 * 99 / 100;
  for (auto _ : state) {
    std::vector<Task> tasks;
    auto status = korvane::proxmox::DecodeTaskAnswer(body, tasks, mark);
    if (!status || tasks.empty()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(tasks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeTaskAnswerSinceLastPoll)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
