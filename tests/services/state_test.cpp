// services.json: what loads, what is refused with which text, and the exact
// bytes a save writes.
#include <gtest/gtest.h>

#include <string>

#include "services/state.h"
#include "support/temp_dir.h"

namespace korvane::services {
namespace {

// Null, an empty object and null units all load as no units. Unknown keys and null fields are
// ignored, and missing fields default to 0 and false. Every refusal starts with "zählerstand
// auswerten: ".
TEST(ServicesState, LoadsWhatItCanAndRefusesTheRest) {
  struct Case {
    const char* content;
    std::string units;  // "name=restarts/notified;..." or the error
  };
  const Case cases[] = {
      {"{}", ""},
      {"null", ""},
      {"{\"units\":null}", ""},
      {"{\"units\":{\"a.service\":{\"restarts\":2,\"notified\":true},\"b.service\":{}},\"other\":1}",
       "a.service=2/1;b.service=0/0;"},
      {"{\"units\":{\"a.service\":{\"restarts\":null,\"notified\":null,\"x\":[]}}}", "a.service=0/0;"},
      {"", "zählerstand auswerten: "},
      {"[]", "zählerstand auswerten: erwartet ein json-objekt"},
      {"{\"units\":[]}", "zählerstand auswerten: units ist kein json-objekt"},
      {"{\"units\":{\"a\":{\"restarts\":1.5}}}", "zählerstand auswerten: units.a.restarts ist keine ganze zahl"},
      {"{\"units\":{\"a\":{\"notified\":\"ja\"}}}", "zählerstand auswerten: units.a.notified ist kein ja/nein"},
      {"{\"units\":{\"a\":3}}", "zählerstand auswerten: units.a ist kein json-objekt"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto loaded = loadState(dir.Write("services.json", c.content));
    if (!loaded) {
      // Error rows are compared only as a prefix, so the parser's own detail after it (as for the
      // empty file) is not pinned.
      EXPECT_EQ(loaded.error().Message().substr(0, c.units.size()), c.units);
      EXPECT_TRUE(c.units.starts_with("zählerstand auswerten: ")) << loaded.error().Message();
      continue;
    }
    std::string units;
    for (const auto& [name, unit] : loaded->Units) {
      // std::to_string on the bool prints Notified as 1 or 0.
      units += name + "=" + std::to_string(unit.Restarts) + "/" + std::to_string(unit.Notified) + ";";
    }
    EXPECT_EQ(units, c.units);
  }
}

// A missing file loads as empty state and creates no directory. A directory at the path cannot be
// read, and the error names the reading step.
TEST(ServicesState, AMissingFileIsEmptyAnUnreadableOneAnError) {
  testing::TempDir dir;
  auto missing = loadState(dir / "nothing" / "services.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Units.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "nothing"));
  std::filesystem::create_directories(dir / "services.json");  // a directory cannot be read as a file
  auto unreadable = loadState(dir / "services.json");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Message().starts_with("zählerstand lesen: ")) << unreadable.error().Message();
}

// save creates the missing state directory. Units are written sorted by name, with restarts before
// notified. A unit that was only looked up with unit() is saved as 0/false, and markNotified alone
// leaves restarts at 0.
TEST(ServicesState, SavesCompactSortedWithRestartsFirstAndLoadsItBack) {
  testing::TempDir dir;
  State st;
  st.path = dir / "state" / "services.json";
  st.count("pvestatd.service");
  st.count("pvestatd.service");
  st.markNotified("corosync.service");
  st.unit("a.service");  // only looked at
  ASSERT_TRUE(st.save());
  EXPECT_EQ(dir.Read("state/services.json"),
            "{\"units\":{\"a.service\":{\"restarts\":0,\"notified\":false},"
            "\"corosync.service\":{\"restarts\":0,\"notified\":true},"
            "\"pvestatd.service\":{\"restarts\":2,\"notified\":false}}}");
  auto loaded = loadState(st.path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->restarts("pvestatd.service"), 2);
  EXPECT_TRUE(loaded->notified("corosync.service"));
  // reset clears the notified flag as well.
  loaded->reset("corosync.service");
  EXPECT_FALSE(loaded->notified("corosync.service"));
}

// A plain file stands where the directory should be, so creating the directory fails first, and
// the error names that step.
TEST(ServicesState, SaveNamesTheStepThatFailed) {
  testing::TempDir dir;
  State st;
  dir.Write("blocker", "a file where the directory should be");
  st.path = dir / "blocker" / "services.json";
  auto saved = st.save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Message().starts_with("verzeichnis für den zählerstand anlegen: "))
      << saved.error().Message();
}

}  // namespace
}  // namespace korvane::services
