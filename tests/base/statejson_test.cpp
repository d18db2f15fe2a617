/*
 * Tests the state JSON layer from text to typed records and back. ParseStateJSON turns text into a
 * document, or into a fault that gives line and column. DecodeState walks a record's Fields
 * template, which hands each key and member, and optionally a check, to a visitor. SaveStateFile
 * and LoadStateFile add file storage and prefix their faults with the StateName's text.
 */
#include "base/statejson.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace korvane::base {
namespace {

// Columns count from 1 and point at the first character that fails. For three spaces that is
// column 4, just past the end, and for "{} {}" it is the second brace, since nothing may follow
// the first value.
TEST(StateJSONTest, FaultsSayWhereAndWhat) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "zeile 1, spalte 1: unerwartetes ende"},
      {"   ", "zeile 1, spalte 4: unerwartetes ende"},
      {"{\"last_end_time\": 12", "zeile 1, spalte 21: unerwartetes ende"},
      {"{\n  \"a\": 1,\n  x\n}", "zeile 3, spalte 3: unerwartetes zeichen \"x\""},
      {"{} {}", "zeile 1, spalte 4: unerwartetes zeichen \"{\""},
      // Too deep is refused before the text is parsed, even when it is broken.
      {std::string(65, '['), "zeile 1, spalte 65: mehr als 64 ebenen verschachtelt"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseStateJSON(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.message) << c.text;
  }
  auto ok = ParseStateJSON(R"({"last_end_time":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["last_end_time"], 1);
}

// Every kind of field a state record can hold, declared out of key order.
struct Entry {
  int64_t Count = 0;
  bool Done = false;
  // The order of these visitor calls is the order in which the fields are written when saving.
  template <class V>
  void Fields(V&& v) {
    v("count", Count);
    v("done", Done);
  }
};

// Passed to the visitor as a third argument, it rejects values outside -9..9, so "digit":10 fails
// with the range message.
bool Small(int64_t n) { return n >= -9 && n <= 9; }

struct Record {
  // A missing or null key leaves this default, which is why "null" and "{}" both show as "7 0 -".
  int64_t Mark = 7;
  int64_t Digit = 0;
  // Being optional, Seen tells absent (shown as "-") apart from empty, and an empty optional is
  // left out when saving.
  std::optional<std::set<int64_t>> Seen;
  std::map<std::string, Entry> Entries;
  template <class V>
  void Fields(V&& v) {
    v("mark", Mark);
    v("digit", Digit, Small);
    v("seen", Seen);
    v("entries", Entries);
  }
};

std::string Show(const Record& r) {
  std::string out = std::to_string(r.Mark) + " " + std::to_string(r.Digit) + " ";
  if (!r.Seen) out += "-";
  for (int64_t s : r.Seen.value_or(std::set<int64_t>{})) out += std::to_string(s) + ",";
  for (const auto& [name, e] : r.Entries) out += " " + name + "=" + std::to_string(e.Count) + (e.Done ? "/ja" : "/nein");
  return out;
}

// Unknown keys are skipped, and duplicates in a set collapse, so [5,1,5] gives 1,5. A null entry
// becomes a default Entry, and faults name the dotted path to the field. 9223372036854775808 is
// one past the int64 maximum and is refused as no whole number.
TEST(StateJSONTest, DecodesTheDeclaredFieldsAndNamesTheFaultsPath) {
  struct Case {
    const char* text;
    std::string want;  // the record shown, or the fault
  } cases[] = {
      {"null", "7 0 -"},
      {"{}", "7 0 -"},
      {R"({"mark":null,"seen":null,"entries":null,"other":[{}]})", "7 0 -"},
      {R"({"mark":-3,"digit":9,"seen":[5,1,5],"entries":{"b":{"count":2,"done":true},"a":null,"c":{"x":1}}})",
       "-3 9 1,5, a=0/nein b=2/ja c=0/nein"},
      {"[]", "erwartet ein json-objekt, gefunden array"},
      {"12", "erwartet ein json-objekt, gefunden number"},
      {R"({"mark":1.5})", "mark ist keine ganze zahl"},
      {R"({"mark":"1"})", "mark ist keine ganze zahl"},
      {R"({"mark":9223372036854775808})", "mark ist keine ganze zahl"},
      {R"({"digit":10})", "digit liegt außerhalb des bereichs"},
      {R"({"seen":{}})", "seen ist keine liste"},
      {R"({"seen":[1,true]})", "seen enthält keine ganze zahl"},
      {R"({"entries":[]})", "entries ist kein json-objekt"},
      {R"({"entries":{"a":3}})", "entries.a ist kein json-objekt"},
      {R"({"entries":{"a":{"done":0}}})", "entries.a.done ist kein ja/nein"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto document = ParseStateJSON(c.text);
    ASSERT_TRUE(document) << document.error().Message();
    Record record;
    auto decoded = DecodeState(*document, record);
    EXPECT_EQ(decoded ? Show(record) : decoded.error().Message(), c.want);
  }
}

TEST(StateJSONTest, SavesCompactInDeclarationOrderAndLoadsItBack) {
  const StateName name{"stand", "den stand"};
  korvane::testing::TempDir dir;
  const auto path = dir / "state" / "state.json";

  Record fresh;
  fresh.Mark = 42;
  // The file does not exist yet, so LoadStateFile returns the fallback record passed in, with Mark
  // still 42.
  auto missing = LoadStateFile(path, name, fresh);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->Mark, 42);

  Record record;
  record.Entries["z"] = {1, true};
  record.Entries["a"] = {};
  ASSERT_TRUE(SaveStateFile(path, record, name));
  // An empty optional is left out; map keys sorted, a record's in declaration order.
  EXPECT_EQ(korvane::testing::ReadFile(path),
            R"({"mark":7,"digit":0,"entries":{"a":{"count":0,"done":false},"z":{"count":1,"done":true}}})");

  record.Seen = std::set<int64_t>{3, 2};
  ASSERT_TRUE(SaveStateFile(path, record, name));
  auto loaded = LoadStateFile(path, name, fresh);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Show(*loaded), Show(record));  // decoded over a default record, not over fresh

  dir.Write("state/state.json", R"({"entries":{"a":{"count":"1"}}})");
  // This form takes no fallback record. A decode fault is prefixed with the StateName's first text
  // and "auswerten".
  loaded = LoadStateFile<Record>(path, name);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "stand auswerten: entries.a.count ist keine ganze zahl");

  record.Entries["\xff"] = {};  // no UTF-8: JSON cannot hold the name
  auto saved = SaveStateFile(path, record, name);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message().rfind("stand kodieren: ", 0), 0u) << saved.error().Message();
}

}  // namespace
}  // namespace korvane::base
