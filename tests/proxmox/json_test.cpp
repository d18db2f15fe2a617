// Decoding of cluster answers: key matching, zero values, raw values, type
// errors, malformed input, and every recorded real answer in the fixtures.

#include "proxmox/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace korvane::proxmox {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Decodes and records a non-fatal failure that shows the input and the message. The partly filled
// value is still returned, so the rest of the test keeps running.
template <class T>
T decodeOK(std::string_view text) {
  T out;
  auto status = DecodeJSON(text, out);
  EXPECT_TRUE(status) << text << "\n -> " << status.error().Message();
  return out;
}

// Returns the error message. A decode that succeeds is itself reported as a failure and returns an
// empty string, which then fails any expected-message comparison.
template <class T>
std::string decodeError(std::string_view text) {
  T out;
  auto status = DecodeJSON(text, out);
  if (status) {
    ADD_FAILURE() << "decoded without error: " << text;
    return "";
  }
  return status.error().Message();
}

TEST(DecodeTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  auto guests = decodeOK<std::vector<Guest>>(R"([
    {"VMID": 100, "Node": "pve1", "NAME": "web", "Type": "qemu", "MaxMem": 2147483648,
     "sTaTuS": "running", "TEMPLATE": 0, "cpu": 0.25, "tags": "a;b",
     "extra": {"deep": [1, -2.5e-3, {"x": null, "y": [true, false, "\u00e9"]}]}}
  ])");
  ASSERT_EQ(guests.size(), 1u);
  const Guest& g = guests[0];
  EXPECT_EQ(g.VMID, 100);
  EXPECT_EQ(g.Node, "pve1");
  EXPECT_EQ(g.Name, "web");
  EXPECT_EQ(g.Kind, "qemu");
  EXPECT_EQ(g.MaxMem, 2147483648);
  EXPECT_EQ(g.Status, "running");
  EXPECT_EQ(g.Template, 0);
}

// GuestRef fills only VMID, Node and Kind. The "type": "lxc" nested under extra does not reach
// Kind, which shows that only top-level keys are matched. A null node leaves Node empty.
TEST(DecodeTest, GuestRefsTakeNumberNodeAndKindOnly) {
  auto refs = decodeOK<std::vector<GuestRef>>(R"([
    {"VMID": 100, "Node": "pve1", "NAME": "web", "Type": "qemu", "maxmem": 2147483648, "cpu": 0.25,
     "extra": {"deep": [1, {"type": "lxc"}]}},
    {"vmid": 101, "node": null, "type": "lxc"}
  ])");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].VMID, 100);
  EXPECT_EQ(refs[0].Node, "pve1");
  EXPECT_EQ(refs[0].Kind, "qemu");
  EXPECT_EQ(refs[1].VMID, 101);
  EXPECT_EQ(refs[1].Node, "");
  EXPECT_EQ(refs[1].Kind, "lxc");
}

// A missing or null field leaves its zero value, and a null element in the list yields a default
// Guest at index 2. For raw fields the two cases differ: null is kept as the text "null", while an
// absent key leaves "". That is why the first job is limited and the second is not.
TEST(DecodeTest, MissingAndNullGiveZeroValuesButRawKeepsNull) {
  // A guest without statistics (just cloned): no name, template or maxmem.
  auto guests = decodeOK<std::vector<Guest>>(
      R"([{"vmid": 123, "node": "pve2", "type": "qemu", "status": "unknown", "id": "qemu/123"},
          {"vmid": null, "node": null, "name": null, "maxmem": null, "template": null}, null])");
  ASSERT_EQ(guests.size(), 3u);
  EXPECT_EQ(guests[0].VMID, 123);
  EXPECT_EQ(guests[0].Name, "");
  EXPECT_EQ(guests[0].MaxMem, 0);
  EXPECT_EQ(guests[0].Template, 0);
  EXPECT_FALSE(guests[0].Running());
  EXPECT_EQ(guests[1].VMID, 0);
  EXPECT_EQ(guests[1].Node, "");
  EXPECT_EQ(guests[2].VMID, 0);

  // Offline nodes carry no memory figures; running tasks no endtime or status.
  auto nodes = decodeOK<std::vector<Node>>(R"([{"node": "pve3", "status": "offline", "id": "node/pve3"}])");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].Mem, 0);
  EXPECT_EQ(nodes[0].MaxMem, 0);
  auto tasks = decodeOK<std::vector<Task>>(
      R"([{"upid": "UPID:pve1:1:2:3:qmclone:100:root@pam:", "node": "pve1", "type": "qmclone", "id": "100",
           "starttime": 1700000000, "saved": "0"}])");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].EndTime, 0);
  EXPECT_EQ(tasks[0].Status, "");
  EXPECT_FALSE(tasks[0].Finished());

  auto jobs = decodeOK<std::vector<ReplicationJob>>(R"([{"id": "100-0", "rate": null}, {"id": "101-0"}])");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].Rate, "null");
  EXPECT_TRUE(jobs[0].Limited());
  EXPECT_EQ(jobs[1].Rate, "");
  EXPECT_FALSE(jobs[1].Limited());
}

// A top-level null decodes without error, even with surrounding blanks, and leaves every
// destination kind empty: lists, maps and records alike.
TEST(DecodeTest, NullAtTheTopLeavesTheDestinationEmpty) {
  EXPECT_TRUE(decodeOK<std::vector<Task>>("null").empty());
  EXPECT_TRUE(decodeOK<std::vector<Task>>(" null\n").empty());
  EXPECT_TRUE(decodeOK<ConfigMap>("null").empty());
  EXPECT_TRUE(decodeOK<Options>("null").BandwidthLimits.empty());
  EXPECT_EQ(decodeOK<ZFSStatus>("null").Name, "");
  EXPECT_TRUE(decodeOK<std::vector<Node>>("[]\n").empty());
}

// "node" and "NODE" address the same field; the later member overwrites the earlier one.
TEST(DecodeTest, DuplicateKeysTakeTheLastValue) {
  auto nodes = decodeOK<std::vector<Node>>(R"([{"node": "a", "NODE": "b"}])");
  EXPECT_EQ(nodes.at(0).Name, "b");
}

// A raw value keeps the exact bytes from its first to its last character. This holds for numbers
// beyond double or int64 range, escape sequences left as written, and objects with their inner
// spacing. The blanks and newline around the value are not part of it.
TEST(DecodeTest, RawValuesAreKeptExactlyAsReceived) {
  struct Case {
    std::string json;  // the value of rate
    std::string raw;
  } cases[] = {
      {"10", "10"},
      {"12.5", "12.5"},
      {"1e3", "1e3"},
      {"-0", "-0"},
      {"1E+400", "1E+400"},  // beyond double range, still a JSON number
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {R"("10")", R"("10")"},
      {R"("a\"b\u00e9")", R"("a\"b\u00e9")"},
      {"true", "true"},
      {"null", "null"},
      {R"({ "a" : [1, 2.50] , "b":{} })", R"({ "a" : [1, 2.50] , "b":{} })"},
      {"[ ]", "[ ]"},
  };
  for (const Case& c : cases) {
    // The blanks around the value and the "id" member after it check both that the raw text is cut
    // cleanly and that decoding goes on past it.
    auto jobs = decodeOK<std::vector<ReplicationJob>>("[{\"guest\": 100, \"rate\" :  " + c.json +
                                                      "  \n, \"id\": \"100-0\"}]");
    ASSERT_EQ(jobs.size(), 1u) << c.json;
    EXPECT_EQ(jobs[0].Rate, c.raw);
    EXPECT_EQ(jobs[0].Guest, 100);
    EXPECT_EQ(jobs[0].ID, "100-0");
  }
}

// A ConfigMap keeps keys in their original case, including "Memory". It turns numbers into their
// text, keeps arrays as raw JSON with inner spacing, maps null to "" and unescapes strings.
TEST(DecodeTest, ConfigKeepsKeysAndTurnsValuesIntoTexts) {
  auto config = decodeOK<ConfigMap>(
      R"({"Memory": "2048", "cores":4, "cpulimit" : 0.5 , "lxc": [["a", "b"]], "x": null, "esc": "a\"\u00e9"})");
  ConfigMap want{{"Memory", "2048"}, {"cores", "4"}, {"cpulimit", "0.5"},
                 {"lxc", R"([["a", "b"]])"}, {"x", ""}, {"esc", "a\"\xc3\xa9"}};
  EXPECT_EQ(config, want);
}

// Each type error names the path with the key as written in the input (e.g. $[0].Type), what was
// expected, and the value found, with text shown in quotes. Integer fields refuse fractions and
// exponents even when the value is whole, such as 2.0 or 1e3. Values beyond int64 get their own
// out-of-range message. Double fields such as read accept numbers but refuse the text "1.2K".
TEST(DecodeTest, WrongTypesFailWithThePlace) {
  struct Case {
    std::function<std::string()> decode;
    std::string error;
  } cases[] = {
      {[] { return decodeError<std::vector<Guest>>(R"([{"vmid": 100}, {"vmid": "103"}])"); },
       R"(typfehler bei $[1].vmid: ganze zahl erwartet, gefunden: text "103")"},
      {[] { return decodeError<std::vector<GuestRef>>(R"([{"vmid": 100}, {"type": 1}])"); },
       "typfehler bei $[1].type: text erwartet, gefunden: zahl 1"},
      {[] { return decodeError<std::vector<Guest>>(R"([{"template": "1"}])"); },
       R"(typfehler bei $[0].template: ganze zahl erwartet, gefunden: text "1")"},
      {[] { return decodeError<std::vector<Guest>>(R"([{"maxmem": 1.5}])"); },
       "typfehler bei $[0].maxmem: ganze zahl erwartet, gefunden: zahl 1.5"},
      {[] { return decodeError<std::vector<Guest>>(R"([{"maxmem": 1e3}])"); },
       "typfehler bei $[0].maxmem: ganze zahl erwartet, gefunden: zahl 1e3"},
      {[] { return decodeError<std::vector<Guest>>(R"([{"maxmem": 2.0}])"); },
       "typfehler bei $[0].maxmem: ganze zahl erwartet, gefunden: zahl 2.0"},
      {[] { return decodeError<std::vector<Guest>>(R"([{"maxmem": 9223372036854775808}])"); },
       "typfehler bei $[0].maxmem: ganze zahl 9223372036854775808 außerhalb des wertebereichs"},
      {[] { return decodeError<std::vector<Guest>>(R"([{"name": 5}])"); },
       "typfehler bei $[0].name: text erwartet, gefunden: zahl 5"},
      {[] { return decodeError<std::vector<Guest>>(R"([{"Type": ["qemu"]}])"); },
       "typfehler bei $[0].Type: text erwartet, gefunden: liste"},
      {[] { return decodeError<std::vector<Node>>(R"([{"mem": true}])"); },
       "typfehler bei $[0].mem: ganze zahl erwartet, gefunden: wahrheitswert true"},
      {[] { return decodeError<std::vector<Task>>(R"([{"endtime": {}}])"); },
       "typfehler bei $[0].endtime: ganze zahl erwartet, gefunden: objekt"},
      {[] { return decodeError<std::vector<ReplicationJob>>(R"([{"guest": "100"}])"); },
       R"(typfehler bei $[0].guest: ganze zahl erwartet, gefunden: text "100")"},
      {[] { return decodeError<ZFSStatus>(R"({"children": [{"children": [{"read": "1.2K"}]}]})"); },
       R"(typfehler bei $.children[0].children[0].read: zahl erwartet, gefunden: text "1.2K")"},
      {[] { return decodeError<ZFSStatus>(R"({"children": [{"leaf": 1.0}]})"); },
       "typfehler bei $.children[0].leaf: ganze zahl erwartet, gefunden: zahl 1.0"},
      {[] { return decodeError<ZFSStatus>(R"({"children": {}})"); },
       "typfehler bei $.children: liste erwartet, gefunden: objekt"},
      {[] { return decodeError<Options>(R"({"bwlimit": 100})"); },
       "typfehler bei $.bwlimit: objekt oder text erwartet, gefunden: zahl 100"},
      {[] { return decodeError<std::vector<Task>>(R"({"upid": "x"})"); },
       "typfehler bei $: liste erwartet, gefunden: objekt"},
      {[] { return decodeError<std::vector<Task>>(R"([1])"); },
       "typfehler bei $[0]: objekt erwartet, gefunden: zahl 1"},
      {[] { return decodeError<ZFSStatus>(R"([])"); }, "typfehler bei $: objekt erwartet, gefunden: liste"},
      {[] { return decodeError<ConfigMap>(R"("text")"); }, R"(typfehler bei $: objekt erwartet, gefunden: text "text")"},
      {[] { return decodeError<std::vector<Guest>>("42"); }, "typfehler bei $: liste erwartet, gefunden: zahl 42"},
      {[] {
         // A long text in another field before the fault must not change the message, which quotes
         // only the failing field's value.
         return decodeError<std::vector<Guest>>(R"([{"name": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "vmid": "x"}])");
       },
       R"(typfehler bei $[0].vmid: ganze zahl erwartet, gefunden: text "x")"},
  };
  // The expected messages are compared in full, path and found value included.
  for (const Case& c : cases) EXPECT_EQ(c.decode(), c.error);
}

// A found value of 200 characters is shortened to a prefix followed by an ellipsis, which keeps
// the whole message under 120 bytes.
TEST(DecodeTest, LongValuesAreShortenedInErrors) {
  std::string longText(200, 'x');
  std::string error = decodeError<std::vector<Guest>>(R"([{"vmid": ")" + longText + R"("}])");
  EXPECT_THAT(error, HasSubstr("gefunden: text \"xxxxxxxxx"));
  EXPECT_THAT(error, HasSubstr("…"));
  EXPECT_LT(error.size(), 120u);
}

// Both int64 bounds decode exactly, and -0 decodes to 0.
TEST(DecodeTest, IntegerRange) {
  auto nodes = decodeOK<std::vector<Node>>(
      R"([{"mem": 9223372036854775807, "maxmem": -9223372036854775808}, {"mem": -0, "maxmem": 0}])");
  EXPECT_EQ(nodes.at(0).Mem, INT64_MAX);
  EXPECT_EQ(nodes.at(0).MaxMem, INT64_MIN);
  EXPECT_EQ(nodes.at(1).Mem, 0);
}

TEST(DecodeTest, MalformedInputIsRefused) {
  // Each fails as invalid JSON, also where the bad part sits in a key that
  // no record uses.
  const char* inputs[] = {
      "",
      "   \n",
      "[",
      "[{\"vmid\": 1}",
      "[{},{}}",
      R"([{"vmid": 1, "x": [1, 2}}])",
      R"([{"vmid": 1}] x)",
      R"([{"vmid": 1}]])",
      R"([{"vmid": 1},])",
      R"([{"vmid": 1} {"vmid": 2}])",
      R"([{"vmid" 1}])",
      R"([{vmid: 1}])",
      R"([{"x": tru}])",
      R"([{"x": nul}])",
      R"([{"x": falsey}])",
      R"([{"x": 01}])",
      R"([{"x": 1.}])",
      R"([{"x": .5}])",
      R"([{"x": -}])",
      R"([{"x": 1e}])",
      R"([{"x": +1}])",
      R"([{"x": "\q"}])",
      R"([{"x": "\u12"}])",
      "[{\"x\": \"a\tb\"}]",
      "[{\"x\": \"\xff\"}]",
      R"([{"x": "open])",
      R"([{"x\q": 1}])",
      R"([{"vmid": 1}, nul])",
      "nul",
      "null x",
      R"([{"x": NaN}])",
      R"([{"x": Infinity}])",
      R"(['a'])",
      R"([{"x": ["a": "b"}]}])",
      R"([{"x": "a": "b"}])",
      R"([{}, "a": "b"}])",
  };
  // Each input is checked three ways: as a Guest list, as a GuestRef list, and padded with
  // newlines.
  for (const char* input : inputs) {
    EXPECT_THAT(decodeError<std::vector<Guest>>(input), HasSubstr("ungültiges JSON")) << input;
    // The lean guest list checks what it does not take just as well.
    EXPECT_THAT(decodeError<std::vector<GuestRef>>(input), HasSubstr("ungültiges JSON")) << input;
    // So does a list long enough to be decoded element by element.
    const std::string longer = std::string(input) + std::string(kLongListFrom, '\n');
    // The padding reaches kLongListFrom so that the element-by-element path runs; the added
    // trailing whitespace must not turn a refused input into an accepted one.
    EXPECT_THAT(decodeError<std::vector<Guest>>(longer), HasSubstr("ungültiges JSON")) << input;
  }
  // Empty input gets its own exact message, not just the generic invalid-JSON prefix.
  EXPECT_EQ(decodeError<std::vector<Guest>>(""), "ungültiges JSON: leere eingabe");
  // A wrong type before the fault does not hide it.
  for (const char* input : {R"([{"vmid": "x"}, {"vmid": tru}])", R"([{"vmid": "\q"}])", R"([{"vmid": [1, 2}}])",
                            R"({"upid": "x"} [)"}) {
    // In the last input, an object stands where a list is expected and garbage follows it; the
    // invalid JSON must still be reported rather than the type error.
    EXPECT_THAT(decodeError<std::vector<Guest>>(input), HasSubstr("ungültiges JSON")) << input;
  }
  // Two complete values back to back fail with the message for extra characters after the value.
  EXPECT_THAT(decodeError<std::vector<Guest>>("[{}] [{}]"), HasSubstr("weitere zeichen nach dem JSON-wert"));
}

// Groups without counters decode them as 0, a fractional cksum of 1.2 is accepted, and a spares
// section sits beside the data vdev. mirror-0 makes the pool redundant, and sda's fractional count
// is its only fault, which is enough to make the pool unhealthy.
TEST(DecodeTest, ZFSTreeNestsWithCountersMissingOrFractional) {
  auto status = decodeOK<ZFSStatus>(R"({
    "name": "tank", "state": "ONLINE", "errors": "No known data errors", "leaf": 0,
    "scan": "scrub repaired 0B", "status": "", "action": "",
    "children": [
      {"name": "tank", "state": "ONLINE", "read": 0, "write": 0, "cksum": 0, "leaf": 0, "msg": "",
       "children": [
         {"name": "mirror-0", "state": "ONLINE", "leaf": 0, "children": [
           {"name": "sda", "state": "ONLINE", "read": 0, "write": 0, "cksum": 1.2, "leaf": 1, "msg": ""},
           {"name": "sdb", "state": "ONLINE", "leaf": 1}
         ]}
       ]},
      {"name": "spares", "leaf": 0, "children": [{"name": "sdz", "state": "AVAIL", "leaf": 1}]}
    ]})");
  EXPECT_EQ(status.Name, "tank");
  ASSERT_EQ(status.Children.size(), 2u);
  const ZFSVdev& mirror = status.Children[0].Children.at(0);
  EXPECT_EQ(mirror.Name, "mirror-0");
  ASSERT_EQ(mirror.Children.size(), 2u);
  EXPECT_DOUBLE_EQ(mirror.Children[0].Cksum, 1.2);
  EXPECT_EQ(mirror.Children[1].Read, 0);
  EXPECT_TRUE(mirror.Children[1].IsLeaf());
  EXPECT_TRUE(status.Redundant());
  ASSERT_EQ(status.FaultyDevices().size(), 1u);
  EXPECT_EQ(status.FaultyDevices()[0].Name, "sda");
  EXPECT_FALSE(status.Healthy());
}

// Builds a pool whose data path is `levels` groups deep and ends in a single leaf. Each group adds
// an object and a list, so 100 levels come to about 200 JSON levels, while 200 levels exceed the
// 256 that the error message names.
std::string nestedVdevs(int levels) {
  std::string json = R"({"name": "tank", "children": [)";
  for (int i = 0; i < levels; ++i) json += R"({"name": "g", "children": [)";
  json += R"({"name": "sda", "leaf": 1})";
  for (int i = 0; i < levels; ++i) json += "]}";
  return json + "]}";
}

TEST(DecodeTest, DeepNestingIsRefusedNotCrashed) {
  // Real device trees are a few levels deep; a hundred still decode.
  auto status = decodeOK<ZFSStatus>(nestedVdevs(100));
  // Follows the first child down. Each group with children adds one to depth, and the walk stops
  // at the leaf, so 100 groups give 100.
  const std::vector<ZFSVdev>* level = &status.Children;
  int depth = 0;
  while (!level->empty() && !level->front().Children.empty()) {
    level = &level->front().Children;
    ++depth;
  }
  EXPECT_EQ(depth, 100);

  // Deeper trees fail with the nesting message instead of exhausting the stack.
  for (int levels : {200, 5000, 100000}) {
    EXPECT_THAT(decodeError<ZFSStatus>(nestedVdevs(levels)), HasSubstr("ebenen verschachtelt")) << levels;
  }
  // The same guard holds for values no record uses.
  std::string deep = R"([{"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  // A value under a key that no record reads, and a raw field such as rate, are held to the same
  // nesting limit.
  EXPECT_THAT(decodeError<std::vector<Task>>(deep), HasSubstr("ebenen verschachtelt"));
  std::string deepRaw = R"([{"rate": )" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  EXPECT_THAT(decodeError<std::vector<ReplicationJob>>(deepRaw), HasSubstr("ebenen verschachtelt"));
}

// The property-string form is split at commas into key=value pairs. Blanks around keys and values
// are trimmed and empty pieces skipped. Each value is stored as a JSON text, so "clone=" gives a
// quoted empty string. An empty string, null, or a missing bwlimit key gives no limits, and the
// key itself matches regardless of case.
TEST(DecodeTest, BandwidthLimitsAsPropertyStringOrObject) {
  struct Case {
    std::string json;
    std::map<std::string, RawJSON> limits;
  } cases[] = {
      // What Proxmox VE sends: a property string; values become JSON texts.
      {R"({"bwlimit": "clone=51200,default=102400"})", {{"clone", R"("51200")"}, {"default", R"("102400")"}}},
      {R"({"bwlimit": " restore = 10.5 , ,migration=0,"})", {{"restore", R"("10.5")"}, {"migration", R"("0")"}}},
      {R"({"BWLIMIT": "clone="})", {{"clone", R"("")"}}},
      {R"({"bwlimit": ""})", {}},
      {R"({"bwlimit": null})", {}},
      {R"({"max_workers": "4", "keyboard": "de"})", {}},
      // The object form keeps each value's raw text.
      {R"({"bwlimit": {"clone": 51200, "default": "102400", "move": 1.5}})",
       {{"clone", "51200"}, {"default", R"("102400")"}, {"move", "1.5"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeOK<Options>(c.json).BandwidthLimits, c.limits) << c.json;

  // Limits decoded from the string form feed HasBandwidthLimit, with the same fallback to
  // "default".
  Options string = decodeOK<Options>(R"({"bwlimit": "default=102400"})");
  EXPECT_TRUE(string.HasBandwidthLimit("clone"));
  Options clone = decodeOK<Options>(R"({"bwlimit": "clone=51200"})");
  EXPECT_TRUE(clone.HasBandwidthLimit("clone"));
  EXPECT_FALSE(clone.HasBandwidthLimit("restore"));

  // A piece without "=" is refused with the path and the piece that failed.
  EXPECT_EQ(decodeError<Options>(R"({"bwlimit": "clone=1,51200"})"),
            R"(fehlerhafter eintrag bei $.bwlimit: 51200 ist kein paar schlüssel=wert)");
}

// all, exclude and vmid keep their raw JSON, so "105,106" keeps its quotes while vmid 102 stays
// bare. A job without an enabled key counts as enabled.
TEST(DecodeTest, BackupJobsAsProxmoxListsThem) {
  auto jobs = decodeOK<std::vector<BackupJob>>(
      R"([{"type":"vzdump","id":"backup-1","schedule":"21:00","all":1,"exclude":"105,106","enabled":1,"node":"pve1"},
          {"id":"backup-2","vmid":"100,101","storage":"pbs","mode":"snapshot","enabled":0},
          {"id":"backup-3","pool":"prod","vmid":102}])");
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].ID, "backup-1");
  EXPECT_EQ(jobs[0].All, "1");
  EXPECT_EQ(jobs[0].Node, "pve1");
  EXPECT_EQ(jobs[0].Exclude, R"("105,106")");
  EXPECT_TRUE(jobs[0].IsEnabled());
  EXPECT_FALSE(jobs[1].IsEnabled());
  EXPECT_EQ(jobs[1].VMID, R"("100,101")");
  EXPECT_TRUE(jobs[2].IsEnabled());
  EXPECT_EQ(jobs[2].Pool, "prod");
  EXPECT_EQ(jobs[2].VMID, "102");
}

// Decodes into a Node list and returns the error message, or "" on success.
std::string answerError(const std::string& body) {
  std::vector<Node> nodes;
  auto status = DecodeAnswer(body, nodes);
  return status ? "" : status.error().Message();
}

// DecodeAnswer finds the data member regardless of case and ignores all other members, even nested
// ones. A null or empty data gives an empty list.
TEST(AnswerTest, DataIsFoundInAnyCaseOtherMembersAreIgnored) {
  struct Case {
    std::string body;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"data":[{"node":"a"}]})", {"a"}},
      {R"({ "data" :  [{"node" : "b"}, {"node": "c"}]  , "success": 1 })", {"b", "c"}},
      {R"({"Data": [{"NODE": "d"}], "errors": {"x": [null]}})", {"d"}},
      {R"({"data": null})", {}},
      {R"({"data": []})", {}},
  };
  // Each body starts from an empty vector, so the names come from that body alone.
  for (const Case& c : cases) {
    std::vector<Node> nodes;
    auto status = DecodeAnswer(c.body, nodes);
    ASSERT_TRUE(status) << c.body << ": " << status.error().Message();
    std::vector<std::string> names;
    for (const Node& n : nodes) names.push_back(n.Name);
    EXPECT_EQ(names, c.names) << c.body;
  }
  // No data member: nothing a payload decoder accepts.
  for (const char* body : {R"({"errors": {"vmid": "bad"}})", "{}", "null", " null "}) {
    // With no data member (or a null body), the payload stage receives empty input, so the error
    // carries the payload prefix and the empty-input message.
    EXPECT_EQ(answerError(body), "nutzdaten auswerten: ungültiges JSON: leere eingabe") << body;
  }
}

// A body that is not an object fails at the envelope stage. Faults inside data or after the object
// are also reported there as invalid JSON, before the payload is looked at.
TEST(AnswerTest, BodyMustBeAJSONObject) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "antwort auswerten: ungültiges JSON: leere eingabe"},
      {"[1]", "antwort auswerten: typfehler bei $: objekt erwartet, gefunden: liste"},
      {"\"data\"", R"(antwort auswerten: typfehler bei $: objekt erwartet, gefunden: text "data")"},
      {"<html>nope</html>", "antwort auswerten: ungültiges JSON"},
      {R"({"data": [1, 2})", "antwort auswerten: ungültiges JSON"},
      {R"({"data": 1} {})", "antwort auswerten: ungültiges JSON"},
      {"[1, 2}", "antwort auswerten: ungültiges JSON"},
  };
  // The checks use HasSubstr because parse errors may add details such as a byte position.
  for (const Case& c : cases) EXPECT_THAT(answerError(c.body), HasSubstr(c.error)) << c.body;
}

// Every recorded real answer decodes through the record its endpoint maps to.

std::string readFixture(const std::string& name) {
  // The fixture is opened in binary mode so its bytes reach the decoder unchanged. A missing file
  // fails the expectation and yields an empty text.
  std::ifstream in(std::filesystem::path(KORVANE_FIXTURES_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A fixture read the way its source is: answers of the REST API carry the
// envelope and go through DecodeAnswer, pvesh output and single pasted rows
// through DecodeJSON.
class Source {
 public:
  // The envelope flag picks the decoder: DecodeAnswer for REST answers, DecodeJSON for bare JSON.
  Source(std::string text, bool envelope) : text_(std::move(text)), envelope_(envelope) {}

  // Decodes as T and returns the result even after a failed expectation, so the check that follows
  // still runs.
  template <class T>
  T OK() const {
    T out;
    auto status = decode(out);
    EXPECT_TRUE(status) << status.error().Message();
    return out;
  }

  // Expects a failure and returns its message, or "" when decoding succeeded.
  template <class T>
  std::string Error() const {
    T out;
    auto status = decode(out);
    EXPECT_FALSE(status) << "decoded without error";
    return status ? "" : status.error().Message();
  }

 private:
  template <class T>
  base::Status decode(T& out) const {
    return envelope_ ? DecodeAnswer(text_, out) : DecodeJSON(text_, out);
  }

  std::string text_;
  bool envelope_;
};

// One row per fixture file: the file name, whether it carries the REST envelope, and the checks to
// run on it.
struct Fixture {
  std::string file;
  bool envelope;
  std::function<void(const Source& source)> check;
};

// gtest calls this to print a parameter, so a failing case shows the file name instead of the raw
// bytes of the struct.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.file; }

// Every fixture configuration must have a non-empty digest. at() throws when an expected key is
// missing, which fails the test.
void checkGuestConfig(const Source& source, const ConfigMap& expected) {
  auto config = source.OK<ConfigMap>();
  EXPECT_FALSE(config.at("digest").empty());
  for (const auto& [key, value] : expected) EXPECT_EQ(config.at(key), value) << key;
}

// The table is built once and used both to generate the test cases and to check that every fixture
// file is covered.
const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> table = {
      {"cluster_resources.pve7x.go-proxmox.json", true,
       [](const Source& source) {
         // Without the type filter the list mixes guests, nodes and storages.
         auto all = source.OK<std::vector<Guest>>();
         // The unfiltered list of 20 entries includes nodes and storages; onlyKnownKinds narrows
         // it to the 4 guests checked below.
         EXPECT_EQ(all.size(), 20u);
         auto guests = onlyKnownKinds(all);
         ASSERT_EQ(guests.size(), 4u);
         EXPECT_EQ(guests[0].VMID, 100);
         EXPECT_TRUE(guests[0].Running());
         EXPECT_EQ(guests[1].Template, 1);
         EXPECT_EQ(guests[1].MaxMem, 16777216000);
       }},
      {"cluster_resources_storage_row.homebutler-issue32.json", false,
       [](const Source& source) {
         // One row of /cluster/resources: a Guest entry that ListGuests drops.
         auto row = source.OK<Guest>();
         EXPECT_EQ(row.Kind, "storage");
         // The row decodes as a Guest without error, but its kind "storage" means the filter drops
         // it; the same row also decodes as a Storage.
         EXPECT_TRUE(onlyKnownKinds({row}).empty());
         auto storage = source.OK<Storage>();
         EXPECT_EQ(storage.Name, "local-lvm");
         EXPECT_TRUE(storage.HoldsGuests());
       }},
      {"cluster_resources_vm.community-proxmox.json", true,
       [](const Source& source) {
         auto guests = onlyKnownKinds(source.OK<std::vector<Guest>>());
         ASSERT_EQ(guests.size(), 6u);
         EXPECT_EQ(guests[2].Kind, kLxc);
         EXPECT_EQ(guests[2].VMID, 102);
         EXPECT_EQ(guests[1].Node, "pve2");
       }},
      {"cluster_resources_vm.pve8x.packer-plugin-proxmox.json", true,
       [](const Source& source) {
         auto guests = source.OK<std::vector<Guest>>();
         ASSERT_EQ(guests.size(), 3u);
         EXPECT_EQ(guests[2].Name, "template-three");
         EXPECT_EQ(guests[2].Template, 1);
         EXPECT_EQ(guests[0].MaxMem, 2147483648);
       }},
      {"cluster_status.pve7x.go-proxmox.json", true,
       [](const Source& source) {
         // Not an endpoint the program calls; it lists members under "name",
         // so as the closest record (Node) it decodes without error but empty.
         auto nodes = source.OK<std::vector<Node>>();
         EXPECT_EQ(nodes.size(), 5u);
         EXPECT_EQ(nodes[1].Name, "");
       }},
      {"lxc_config.pve7x.go-proxmox.json", true,
       [](const Source& source) {
         checkGuestConfig(source, {{"memory", "4096"},
                                   {"onboot", "1"},
                                   {"rootfs", "vmstore:subvol-101-disk-0,size=30G"},
                                   {"hostname", "test-container"}});
         auto config = source.OK<ConfigMap>();
         // The lxc key holds a JSON array, which is kept as raw text starting with "[".
         EXPECT_TRUE(config.at("lxc").starts_with("[")) << config.at("lxc");
       }},
      {"lxc_list.community-proxmox.json", true,
       [](const Source& source) {
         // Before PVE 8.2 /nodes/<node>/lxc sent vmid as a text; the Guest
         // record refuses it clearly (the program reads /cluster/resources).
         EXPECT_EQ(source.Error<std::vector<Guest>>(),
                   R"(nutzdaten auswerten: typfehler bei $[0].vmid: ganze zahl erwartet, gefunden: text "103")");
       }},
      {"lxc_list.pve7x.go-proxmox.json", true,
       [](const Source& source) {
         EXPECT_EQ(source.Error<std::vector<Guest>>(),
                   R"(nutzdaten auswerten: typfehler bei $[0].vmid: ganze zahl erwartet, gefunden: text "106")");
       }},
      {"node_status.pve74.go-proxmox.json", true,
       [](const Source& source) {
         // Not called; nested objects under unknown keys pass as a Node.
         auto node = source.OK<Node>();
         // Mem stays 0 because this answer gives the record no top-level mem value.
         EXPECT_EQ(node.Mem, 0);
       }},
      {"node_tasks.pve64.community-proxmox.json", true,
       [](const Source& source) {
         auto tasks = source.OK<std::vector<Task>>();
         ASSERT_EQ(tasks.size(), 3u);
         EXPECT_TRUE(tasks[0].Finished());
         EXPECT_FALSE(tasks[1].Finished());
         // This task's ID is not a guest number, so VMID gives nullopt.
         EXPECT_EQ(tasks[0].VMID(), std::nullopt);
         EXPECT_EQ(tasks[0].EndTime, 1629092710);
       }},
      {"node_tasks_source_all.proxmoxer-docs.json", true,
       [](const Source& source) {
         auto tasks = source.OK<std::vector<Task>>();
         ASSERT_EQ(tasks.size(), 3u);
         EXPECT_EQ(tasks[0].Status, "RUNNING");
         EXPECT_EQ(tasks[0].EndTime, 0);
         EXPECT_FALSE(tasks[0].Finished());
         // A running task with ID "103" still yields its guest number.
         EXPECT_EQ(tasks[0].VMID(), 103);
         EXPECT_TRUE(tasks[1].Finished());
       }},
      {"nodes.pve7x.go-proxmox.json", true,
       [](const Source& source) {
         auto nodes = source.OK<std::vector<Node>>();
         ASSERT_EQ(nodes.size(), 4u);
         EXPECT_EQ(nodes[0].Name, "node1");
         EXPECT_TRUE(nodes[0].Online());
         EXPECT_EQ(nodes[0].Mem, 11508809728);
         EXPECT_EQ(nodes[0].MaxMem, 33568288768);
       }},
      {"qemu_config_100.pve8x.packer-plugin-proxmox.json", true,
       [](const Source& source) {
         checkGuestConfig(source,
                          {{"memory", "2048"}, {"cores", "1"}, {"scsi0", "local-lvm:vm-100-disk-0,iothread=1,size=32G"}});
       }},
      {"qemu_config_101.pve8x.packer-plugin-proxmox.json", true,
       [](const Source& source) { checkGuestConfig(source, {{"memory", "2048"}, {"tags", "blue;red"}}); }},
      {"qemu_config_102.community-proxmox-inventory.json", true,
       [](const Source& source) {
         // memory as a number here, cpulimit and agent as texts.
         checkGuestConfig(source, {{"memory", "10240"}, {"cpulimit", "4"}, {"agent", "1"}, {"onboot", "1"}});
       }},
      {"qemu_config_102_template.pve8x.packer-plugin-proxmox.json", true,
       [](const Source& source) { checkGuestConfig(source, {{"template", "1"}, {"memory", "2048"}}); }},
      {"qemu_config_103.community-proxmox-inventory.json", true,
       [](const Source& source) {
         checkGuestConfig(source, {{"memory", "8192"}, {"agent", "1,type=virtio"}, {"tablet", "0"}});
       }},
      {"qemu_config_105.pvesh-json-pretty.pve8x.cc-aio.json", false,
       [](const Source& source) {
         checkGuestConfig(source, {{"memory", "8192"}, {"hostpci0", "0000:04:00.0,pcie=1,x-vga=1,romfile=vbios_1002_1638.bin"}});
       }},
      {"qemu_list_node.community-proxmox.json", true,
       [](const Source& source) {
         // Not called: the node's list has no type, so ListGuests would keep none.
         auto guests = source.OK<std::vector<Guest>>();
         ASSERT_EQ(guests.size(), 2u);
         EXPECT_EQ(guests[1].VMID, 100);
         // These entries carry no type, so Kind is empty and every one is filtered out.
         EXPECT_TRUE(onlyKnownKinds(guests).empty());
       }},
      {"task_status_running.telmate-issue437.json", true,
       [](const Source& source) {
         auto task = source.OK<Task>();
         EXPECT_EQ(task.Status, "running");
         EXPECT_FALSE(task.Finished());
         EXPECT_EQ(task.VMID(), 113);
       }},
      {"task_status_stopped.proxmoxer-docs.json", true,
       [](const Source& source) {
         auto task = source.OK<Task>();
         EXPECT_EQ(task.Type, "aptupdate");
         EXPECT_EQ(task.VMID(), std::nullopt);
       }},
      {"zfs_pool_detail.check_pve-issue83.json", true,
       [](const Source& source) {
         auto status = source.OK<ZFSStatus>();
         EXPECT_EQ(status.Name, "samsung-970-01");
         ASSERT_EQ(status.Children.size(), 1u);
         ASSERT_EQ(status.Children[0].Children.size(), 1u);
         EXPECT_TRUE(status.Children[0].Children[0].IsLeaf());
         // A pool with a single leaf and clean counters is healthy but not redundant.
         EXPECT_TRUE(status.Healthy());
         EXPECT_FALSE(status.Redundant());
       }},
  };
  return table;
}

class FixtureTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixtureTest, Decodes) {
  const Fixture& f = GetParam();
  // Each fixture is read fresh and wrapped in a Source that matches its envelope flag.
  f.check(Source(readFixture(f.file), f.envelope));
}

INSTANTIATE_TEST_SUITE_P(Real, FixtureTest, ::testing::ValuesIn(fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& param) {
                           // The test name is the file name without its five-character ".json"
                           // suffix, with every non-alphanumeric character turned into "_". For
                           // example, "nodes.pve7x.go-proxmox.json" becomes
                           // "nodes_pve7x_go_proxmox", since gtest parameter names allow only
                           // letters, digits and underscores.
                           std::string name = param.param.file.substr(0, param.param.file.size() - 5);
                           for (char& c : name) {
                             // The cast to unsigned char keeps isalnum defined for bytes above
                             // 127.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Every .json file in the fixtures directory must have a table entry, so a newly added recording
// cannot go unchecked.
TEST(FixtureTableTest, CoversEveryFile) {
  std::set<std::string> inTable;
  for (const Fixture& f : fixtures()) inTable.insert(f.file);
  for (const auto& entry : std::filesystem::directory_iterator(KORVANE_FIXTURES_DIR)) {
    if (entry.path().extension() != ".json") continue;
    EXPECT_TRUE(inTable.contains(entry.path().filename().string()))
        << entry.path().filename() << " has no decoder in the table";
  }
}

}  // namespace
}  // namespace korvane::proxmox

namespace korvane::proxmox {
namespace {

// Returns the error message of DecodeAnswer, or "" on success; out keeps whatever the decode left
// in it.
template <class T>
std::string answerOf(const std::string& body, T& out) {
  auto status = DecodeAnswer(body, out);
  return status ? "" : status.error().Message();
}

// Reduces a task list to its UPIDs, which is enough to compare both the count and the order.
std::vector<std::string> upidsOf(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.UPID);
  return out;
}

// Task answers with the error each gives (empty: none) and the tasks then.
// Input that is no JSON fails in "antwort auswerten" even where a wrong type
// comes first; the last data member counts.
struct AnswerCase {
  std::string body;
  // An empty string means the answer must decode without error.
  std::string error;
  // The UPIDs expected afterwards; failed answers expect none, because the destination is left
  // empty.
  std::vector<std::string> upids;
};

// A type error inside data is reported by the payload stage, unless the body also has a JSON
// fault, which the envelope stage reports first with a byte position. Of duplicate data members,
// only the last is decoded, so a bad first one is ignored and a bad last one fails. A list reports
// its first bad element. A high surrogate followed by a plain letter is a malformed escape.
const std::vector<AnswerCase> kAnswers = {
    {R"({"data":[{"upid":"UPID:a","node":"pve1","type":"qmclone","id":"101","status":"OK","endtime":5}]})", "",
     {"UPID:a"}},
    {R"({"Data":[{"UPID":"u"}],"extra":{"a":[1,2,{"b":null}]}})", "", {"u"}},
    {R"({"data":null})", "", {}},
    {R"({})", "nutzdaten auswerten: ungültiges JSON: leere eingabe", {}},
    {R"({"other":1})", "nutzdaten auswerten: ungültiges JSON: leere eingabe", {}},
    {R"([])", "antwort auswerten: typfehler bei $: objekt erwartet, gefunden: liste", {}},
    {R"(null)", "nutzdaten auswerten: ungültiges JSON: leere eingabe", {}},
    {R"("text")", R"(antwort auswerten: typfehler bei $: objekt erwartet, gefunden: text "text")", {}},
    {R"()", "antwort auswerten: ungültiges JSON: leere eingabe", {}},
    {R"({"data":[]} x)", "antwort auswerten: ungültiges JSON: weitere zeichen nach dem JSON-wert", {}},
    {R"({"data":{"upid":"u"}})", "nutzdaten auswerten: typfehler bei $: liste erwartet, gefunden: objekt", {}},
    {R"({"data":[{"endtime":"soon"}]})",
     R"(nutzdaten auswerten: typfehler bei $[0].endtime: ganze zahl erwartet, gefunden: text "soon")", {}},
    {R"({"data":[{"endtime":"soon"}],"tail":[1,2})",
     "antwort auswerten: ungültiges JSON: fehlerhafte struktur (klammer, komma, doppelpunkt oder schlüssel) "
     "(bei byte 40)",
     {}},
    {R"({"data":[{"endtime":1.5}],"tail":tru})",
     "antwort auswerten: ungültiges JSON: unbekanntes wort (erlaubt sind true, false und null) (bei byte 33)", {}},
    {R"({"data":[{"endtime":"x"}],"data":[{"upid":"second"}]})", "", {"second"}},
    {R"({"data":[{"upid":"first"}],"data":[{"endtime":"x"}]})",
     R"(nutzdaten auswerten: typfehler bei $[0].endtime: ganze zahl erwartet, gefunden: text "x")", {}},
    {R"({"data":[{"upid":"first"}],"data":null})", "", {}},
    {R"({"data":[{"upid":"a\u00e9\ud83d\ude00b"}]})", "", {"a\xc3\xa9\xf0\x9f\x98\x80" "b"}},
    {R"({"data":[{"upid":"a\u00e9\ud800b"}]})",
     "antwort auswerten: ungültiges JSON: fehlerhafte escape-sequenz in einem text (bei byte 33)", {}},
    {R"({"data":[{"endtime":99999999999999999999}]})",
     "nutzdaten auswerten: typfehler bei $[0].endtime: ganze zahl 99999999999999999999 außerhalb des wertebereichs",
     {}},
    {R"({"data":5})", "nutzdaten auswerten: typfehler bei $: liste erwartet, gefunden: zahl 5", {}},
    {R"({"data":[1]})", "nutzdaten auswerten: typfehler bei $[0]: objekt erwartet, gefunden: zahl 1", {}},
    {R"({"data":[{"endtime":"x"},{"endtime":"y"}]})",
     R"(nutzdaten auswerten: typfehler bei $[0].endtime: ganze zahl erwartet, gefunden: text "x")", {}},
};

// Blanks after the answer: past kLongListFrom, lists are decoded one
// element at a time; what they give must not change, errors included.
const std::string kLongTail(kLongListFrom, ' ');

// Each answer is decoded three ways. The tight copy leaves no spare bytes after the text, the
// roomy copy has at least kAnswerPadding spare bytes, and the longer copy has blanks past
// kLongListFrom. All three must give the same error and the same tasks.
TEST(DecodeAnswerTest, TaskAnswers) {
  for (const AnswerCase& c : kAnswers) {
    // Once as a tight copy, once with room to be read in place, and once
    // long enough to be decoded element by element.
    std::string tight(c.body.data(), c.body.size());
    // shrink_to_fit asks for capacity equal to size, so no spare bytes follow the text.
    tight.shrink_to_fit();
    std::string roomy = c.body;
    // reserve leaves at least kAnswerPadding spare bytes past the end of the text.
    roomy.reserve(c.body.size() + kAnswerPadding);
    std::string longer = c.body + kLongTail;
    for (const std::string* body : {&tight, &roomy, &longer}) {
      // The leftover task shows that a result replaces the destination instead of appending to it.
      // On failure and on null data the destination ends empty.
      std::vector<Task> tasks(1);
      tasks[0].UPID = "left over";
      EXPECT_EQ(answerOf(*body, tasks), c.error) << *body;
      EXPECT_EQ(upidsOf(tasks), c.upids) << *body;
    }
  }
  // A fresh decode of the first answer checks the fields that the UPID comparison does not cover.
  std::vector<Task> tasks;
  ASSERT_EQ(answerOf(kAnswers[0].body, tasks), "");
  EXPECT_EQ(tasks.at(0).Node, "pve1");
  EXPECT_EQ(tasks.at(0).Type, "qmclone");
  EXPECT_EQ(tasks.at(0).ID, "101");
  EXPECT_EQ(tasks.at(0).Status, "OK");
  EXPECT_EQ(tasks.at(0).EndTime, 5);
}

// For a record, the last data member replaces the first one whole: Name from the first member does
// not survive in the second case. After a type error, every field is empty.
TEST(DecodeAnswerTest, RecordAnswers) {
  struct Case {
    std::string body;
    std::string error;
    std::string name, state;
    size_t children;
  } cases[] = {
      {R"({"data":{"name":"tank","state":"ONLINE","children":[{"name":"mirror-0","leaf":0,"children":[]}]}})", "",
       "tank", "ONLINE", 1},
      // The last data member counts, and replaces the first one whole.
      {R"({"data":{"name":"a"},"data":{"state":"DEGRADED"}})", "", "", "DEGRADED", 0},
      {R"({"data":{"name":"a"},"data":[]})", "nutzdaten auswerten: typfehler bei $: objekt erwartet, gefunden: liste",
       "", "", 0},
      {R"({"data":null})", "", "", "", 0},
      {R"({"data":"x"})", R"(nutzdaten auswerten: typfehler bei $: objekt erwartet, gefunden: text "x")", "", "", 0},
  };
  for (const Case& c : cases) {
    ZFSStatus status;
    EXPECT_EQ(answerOf(c.body, status), c.error) << c.body;
    EXPECT_EQ(status.Name, c.name) << c.body;
    EXPECT_EQ(status.State, c.state) << c.body;
    EXPECT_EQ(status.Children.size(), c.children) << c.body;
  }
}

// Each decode starts from a map holding "left" and must end without it. ConfigMap keys are
// case-sensitive, unlike record fields: "a":"1","a":2 leaves "2" while "A" stays a separate key.
TEST(DecodeAnswerTest, ConfigAnswers) {
  struct Case {
    std::string body;
    std::string error;
    ConfigMap config;
  } cases[] = {
      {R"({"data":{"name":"app","cores":4,"agent":"1","net0":"virtio=BC:24,bridge=vmbr0","x":null,"l":[1, 2],)"
       R"("o":{"a":true},"f":false,"esc":"a\"b\\c\n\u00e9","n":-1.5e3}})",
       "",
       {{"name", "app"},
        {"cores", "4"},
        {"agent", "1"},
        {"net0", "virtio=BC:24,bridge=vmbr0"},
        {"x", ""},
        {"l", "[1, 2]"},
        {"o", R"({"a":true})"},
        {"f", "false"},
        {"esc", "a\"b\\c\n\xc3\xa9"},
        {"n", "-1.5e3"}}},
      {R"({"data":{"a":"1","a":2,"A":"3"}})", "", {{"a", "2"}, {"A", "3"}}},
      {R"({"data":{"a":"1"},"data":{"b":"2"}})", "", {{"b", "2"}}},
      {R"({"data":null})", "", {}},
      {R"({})", "nutzdaten auswerten: ungültiges JSON: leere eingabe", {}},
      {R"({"data":[]})", "nutzdaten auswerten: typfehler bei $: objekt erwartet, gefunden: liste", {}},
      {R"({"data":{"a":tru}})",
       "antwort auswerten: ungültiges JSON: unbekanntes wort (erlaubt sind true, false und null) (bei byte 13)", {}},
      {R"({"data":{"a":1}} [)", "antwort auswerten: ungültiges JSON: weitere zeichen nach dem JSON-wert", {}},
      {R"(nonsense)",
       "antwort auswerten: ungültiges JSON: unbekanntes wort (erlaubt sind true, false und null) (bei byte 0)", {}},
  };
  for (const Case& c : cases) {
    // The leftover entry shows that every outcome, failure included, replaces the map's contents.
    ConfigMap config{{"left", "over"}};
    EXPECT_EQ(answerOf(c.body, config), c.error) << c.body;
    EXPECT_EQ(config, c.config) << c.body;
  }
}

// Depth counts from the envelope: data sits one level down.
TEST(DecodeAnswerTest, DepthCountsFromTheEnvelope) {
  const std::string tooDeep = "antwort auswerten: ungültiges JSON: mehr als 256 ebenen verschachtelt";
  // Depths from kMaxJSONDepth-3 to kMaxJSONDepth place the edge between the two bodies below.
  for (int depth : {kMaxJSONDepth - 3, kMaxJSONDepth - 2, kMaxJSONDepth - 1, kMaxJSONDepth}) {
    std::string nested = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    // envelope, data, children, a device: the unknown value starts four down.
    ZFSStatus status;
    // The unknown value starts four levels down, so even depth kMaxJSONDepth-3 goes past the
    // limit. Name stays empty because the envelope stage fails before the payload is decoded.
    std::string body = R"({"data":{"name":"p","children":[{"name":"x","unknown":)" + nested + "}]}}";
    EXPECT_THAT(answerOf(body, status), StartsWith(tooDeep)) << depth;
    EXPECT_EQ(status.Name, "") << depth;
    // envelope, data: the value starts two down.
    ConfigMap config;
    std::string error = answerOf(R"({"data":{"a":)" + nested + "}}", config);
    // The value starts two levels down. So a depth of kMaxJSONDepth-2 just fits, and
    // kMaxJSONDepth-1 is refused.
    if (depth + 2 <= kMaxJSONDepth) {
      EXPECT_EQ(error, "") << depth;
      // An accepted deep array is kept as its exact raw text.
      EXPECT_EQ(config.at("a"), nested) << depth;
    } else {
      EXPECT_THAT(error, StartsWith(tooDeep)) << depth;
    }
  }
}

}  // namespace
}  // namespace korvane::proxmox

namespace korvane::proxmox {
namespace {

// Filtered task lists equal the whole list with the old tasks removed, faults
// included; a left-out task lends nothing to the next one.
TEST(DecodeTasksTest, LeaveOutWhatEndedAtOrBeforeTheMark) {
  // "old" ended at 100 and "at-mark" exactly at 150, so both are left out with a mark of 150.
  // "running" has no endtime and is kept, and "new" ended after the mark.
  const std::string list =
      R"([{"upid":"old","id":"101","status":"OK","type":"qmclone","node":"pve1","endtime":100},)"
      R"({"upid":"running","node":"pve2"},)"
      R"({"upid":"at-mark","endtime":150},)"
      R"({"upid":"new","endtime":200}])";
  std::vector<Task> tasks;
  ASSERT_TRUE(DecodeTasks(list, tasks, 150));
  EXPECT_EQ(upidsOf(tasks), (std::vector<std::string>{"running", "new"}));
  // "new" has only a upid and an endtime, so its other fields must be empty, not taken from a
  // left-out task.
  EXPECT_EQ(tasks[1].ID, "");
  EXPECT_EQ(tasks[1].Status, "");
  EXPECT_EQ(tasks[1].Node, "");
  // The enveloped form filters the same way as the bare list.
  ASSERT_TRUE(DecodeTaskAnswer(R"({"data":)" + list + "}", tasks, 150));
  EXPECT_EQ(upidsOf(tasks), (std::vector<std::string>{"running", "new"}));
  // With mark 0 no end time is at or before the mark, so all four tasks are kept.
  ASSERT_TRUE(DecodeTasks(list, tasks, 0));
  EXPECT_EQ(tasks.size(), 4u);

  // This is the reference rule: drop a task whose EndTime is nonzero and at most the mark; tasks
  // without an endtime are always kept.
  auto filtered = [](std::vector<Task> all, int64_t mark) {
    std::erase_if(all, [mark](const Task& t) { return t.EndTime != 0 && t.EndTime <= mark; });
    return upidsOf(all);
  };
  for (const AnswerCase& c : kAnswers) {
    const std::string& body = c.body;
    // The first answer has endtime 5, so mark 5 drops it while marks 0 and 1 keep it.
    for (int64_t mark : {0, 1, 5}) {
      std::vector<Task> whole;
      std::string wholeError = answerOf(body, whole);
      std::vector<Task> kept;
      auto status = DecodeTaskAnswer(body, kept, mark);
      // The filtered decode must fail exactly as the unfiltered one does, so a fault inside a
      // left-out task is still reported.
      EXPECT_EQ(status ? "" : status.error().Message(), wholeError) << body;
      EXPECT_EQ(upidsOf(kept), filtered(whole, mark)) << body << " mark " << mark;
    }
  }
}

// Answers above a megabyte free the parser's buffers afterwards; decoding
// goes on as before, small and large alike.
TEST(DecodeAnswerTest, LargeAnswersBetweenSmallOnes) {
  // 12000 tasks with long UPIDs bring the answer past one megabyte; task i ends at i+1.
  std::string big = R"({"data":[)";
  for (int i = 0; i < 12000; ++i) {
    big += std::string(i ? "," : "") + R"({"upid":"UPID:pve1:)" + std::string(60, 'x') + std::to_string(i) +
           R"(","endtime":)" + std::to_string(i + 1) + "}";
  }
  big += "]}";
  ASSERT_GT(big.size(), size_t{1} << 20);
  // The second round runs after the buffers of the first large answer were freed and must give the
  // same results.
  for (int round = 0; round < 2; ++round) {
    std::vector<Task> tasks;
    ASSERT_TRUE(DecodeAnswer(big, tasks));
    ASSERT_EQ(tasks.size(), 12000u);
    EXPECT_EQ(tasks.back().EndTime, 12000);
    // With mark 11990, the end times 11991 to 12000 remain, which is 10 tasks.
    ASSERT_TRUE(DecodeTaskAnswer(big, tasks, 11990));
    EXPECT_EQ(tasks.size(), 10u);
    // A small answer right after a large one must decode normally.
    ASSERT_TRUE(DecodeAnswer(std::string(R"({"data":[{"upid":"u","endtime":7}]})"), tasks));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].EndTime, 7);
  }
}

// A long list is cut into its elements at quotes and brackets: texts that
// hold them, escaped quotes and backslashes must not move the cut, and a
// fault anywhere is reported as in a short list.
TEST(DecodeAnswerTest, LongListsDecodeElementByElement) {
  // The names hold a closing brace, opening brackets, escaped quotes and a trailing escaped
  // backslash; each would move a naive cut. The tags member adds a "]" inside a string inside an
  // array.
  const std::vector<std::string> names = {R"(a}b)", R"({[)", R"(q\"}\")", R"(back\\)", "plain"};
  // Joins count guest objects with glue and appends last after them, just before the closing
  // bracket.
  auto guests = [&](size_t count, const std::string& glue, const std::string& last) {
    std::string body = R"({"data":[)";
    for (size_t i = 0; i < count; ++i) {
      // The doubled braces are literal braces for fmt; the name cycles through the five names by
      // index.
      body += fmt::format(R"({}{{"vmid":{},"node":"pve1","type":"qemu","name":"{}","tags":[{{"x":"]"}}]}})",
                          i ? glue : "", 100 + i, names[i % names.size()]);
    }
    return body + last + "]}";
  };
  std::vector<Guest> out;
  // Blanks between the elements bring the list past kLongListFrom.
  const std::string glue = ",\n" + std::string(300, ' ');
  // 15000 elements with 300 blanks of glue each put the body well past kLongListFrom.
  const std::string good = guests(15000, glue, "");
  ASSERT_GT(good.size(), kLongListFrom);
  ASSERT_TRUE(DecodeAnswer(good, out));
  ASSERT_EQ(out.size(), 15000u);
  EXPECT_EQ(out[14999].VMID, 15099);
  // Indices 1, 2 and 3 carry the names "{[", q\"}\" and back\\, which decode to the texts checked
  // here.
  EXPECT_EQ(out[1].Name, "{[");
  EXPECT_EQ(out[2].Name, R"(q"}")");
  EXPECT_EQ(out[3].Name, R"(back\)");
  std::vector<GuestRef> refs;
  ASSERT_TRUE(DecodeAnswer(good, refs));
  EXPECT_EQ(refs.size(), 15000u);

  // Each fault is appended after element 14999, at the far end of a long list. A type error there
  // names index 15000. A missing comma, a trailing comma or an open string are invalid JSON from
  // the envelope stage.
  const struct {
    std::string last;
    std::string error;
  } faults[] = {
      {R"(,{"vmid":"x"})", R"(nutzdaten auswerten: typfehler bei $[15000].vmid: ganze zahl erwartet, gefunden: text "x")"},
      {R"(,{"vmid":tru})", "antwort auswerten: ungültiges JSON: unbekanntes wort"},
      {R"( {"vmid":1})", "antwort auswerten: ungültiges JSON: fehlerhafte struktur"},
      {R"(,)", "antwort auswerten: ungültiges JSON"},
      {R"(,{"name":"open})", "antwort auswerten: ungültiges JSON"},
      {R"(,{"vmid":1]})", "antwort auswerten: ungültiges JSON"},
      {R"(,7)", "nutzdaten auswerten: typfehler bei $[15000]: objekt erwartet, gefunden: zahl 7"},
  };
  for (const auto& f : faults) {
    auto status = DecodeAnswer(guests(15000, glue, f.last), out);
    ASSERT_FALSE(status) << f.last;
    EXPECT_THAT(status.error().Message(), StartsWith(f.error)) << f.last;
    // After any failure the destination is left empty.
    EXPECT_TRUE(out.empty());
  }
}

// The counts rise and fall between answers, including an empty list. Each decode must give exactly
// its own count, UPIDs and end times.
TEST(DecodeAnswerTest, ListsOfChangingLengthDecodeWhole) {
  for (int count : {3, 1, 0, 5, 2}) {
    std::string body = R"({"data":[)";
    for (int i = 0; i < count; ++i) {
      body += std::string(i ? "," : "") + R"({"upid":"u)" + std::to_string(i) + R"(","endtime":)" + std::to_string(i) + "}";
    }
    body += "]}";
    std::vector<Task> tasks;
    ASSERT_TRUE(DecodeAnswer(body, tasks)) << body;
    ASSERT_EQ(tasks.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(tasks[static_cast<size_t>(i)].UPID, "u" + std::to_string(i));
      EXPECT_EQ(tasks[static_cast<size_t>(i)].EndTime, i);
    }
  }
}

}  // namespace
}  // namespace korvane::proxmox
