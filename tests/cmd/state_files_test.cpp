// What the three state files refuse alike: a negative count or time, and
// nesting deeper than any of them needs, which is refused before a tree is
// built for it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "report/state.h"
#include "services/state.h"
#include "support/temp_dir.h"
#include "watcher/state.h"

namespace korvane {
namespace {

// Loads a state file and says what went wrong; empty when it loads.
using Loader = std::function<std::string(const std::filesystem::path&)>;

template <class Loaded>
std::string Fault(const Loaded& loaded) {
  return loaded ? "" : loaded.error().Message();
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StateFiles, NegativeCountsAndDeepNestingAreMalformed) {
  const Loader services = [](const auto& p) { return Fault(services::loadState(p)); };
  const Loader report = [](const auto& p) { return Fault(report::loadState(p)); };
  const Loader watcher = [](const auto& p) { return Fault(watcher::LoadState(p)); };
  struct Case {
    const char* name;
    Loader load;
    std::string content;
    std::string fault;  // empty: loads
  };
  const Case cases[] = {
      {"restarts", services, R"({"units":{"a.service":{"restarts":-1000000}}})",
       "zählerstand auswerten: units.a.service.restarts liegt außerhalb des bereichs"},
      {"restarts 0", services, R"({"units":{"a.service":{"restarts":0}}})", ""},
      {"last_sent", report, R"({"last_sent":-1})", "zeitpunkt des berichts auswerten: last_sent liegt außerhalb des bereichs"},
      {"last_end_time", watcher, R"({"last_end_time":-5})", "stand auswerten: last_end_time liegt außerhalb des bereichs"},
      {"known_vmids", watcher, R"({"last_end_time":5,"known_vmids":[100,-1]})",
       "stand auswerten: known_vmids liegt außerhalb des bereichs"},
      // 64 levels are whole documents, so only the decoder refuses them.
      {"services 64 deep", services, R"({"units":)" + Nested(63) + "}",
       "zählerstand auswerten: units ist kein json-objekt"},
      {"services 65 deep", services, R"({"units":)" + Nested(64) + "}",
       "zählerstand auswerten: zeile 1, spalte 73: mehr als 64 ebenen verschachtelt"},
      {"report deep", report, Nested(4 << 20), "zeitpunkt des berichts auswerten: zeile 1, spalte 65: mehr als 64 ebenen verschachtelt"},
      {"watcher deep in objects", watcher, "{\n" + std::string(100, ' ') + std::string(70, '{'),
       "stand auswerten: zeile 2, spalte 164: mehr als 64 ebenen verschachtelt"},
      {"brackets in a text do not count", watcher, R"({"x":")" + std::string(100, '[') + R"(\"]","last_end_time":7})", ""},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.load(dir.Write("state.json", c.content)), c.fault);
  }
}

}  // namespace
}  // namespace korvane
