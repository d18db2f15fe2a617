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

namespace korvane::proxmox {
namespace {

using ::testing::HasSubstr;

template <class T>
T decodeOK(std::string_view text) {
  T out;
  auto status = DecodeJSON(text, out);
  EXPECT_TRUE(status) << text << "\n -> " << status.error().Message();
  return out;
}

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

TEST(DecodeTest, NullAtTheTopLeavesTheDestinationEmpty) {
  EXPECT_TRUE(decodeOK<std::vector<Task>>("null").empty());
  EXPECT_TRUE(decodeOK<std::vector<Task>>(" null\n").empty());
  EXPECT_TRUE(decodeOK<RawMap>("null").empty());
  EXPECT_TRUE(decodeOK<Options>("null").BandwidthLimits.empty());
  EXPECT_EQ(decodeOK<ZFSStatus>("null").Name, "");
  EXPECT_TRUE(decodeOK<std::vector<Node>>("[]\n").empty());
}

TEST(DecodeTest, DuplicateKeysTakeTheLastValue) {
  auto nodes = decodeOK<std::vector<Node>>(R"([{"node": "a", "NODE": "b"}])");
  EXPECT_EQ(nodes.at(0).Name, "b");
}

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
    auto jobs = decodeOK<std::vector<ReplicationJob>>("[{\"guest\": 100, \"rate\" :  " + c.json +
                                                      "  \n, \"id\": \"100-0\"}]");
    ASSERT_EQ(jobs.size(), 1u) << c.json;
    EXPECT_EQ(jobs[0].Rate, c.raw);
    EXPECT_EQ(jobs[0].Guest, 100);
    EXPECT_EQ(jobs[0].ID, "100-0");
  }
}

TEST(DecodeTest, RawMapKeepsKeysAndValueTexts) {
  auto raw = decodeOK<RawMap>(R"({"Memory": "2048", "cores":4, "cpulimit" : 0.5 , "lxc": [["a", "b"]], "x": null})");
  RawMap want{{"Memory", R"("2048")"}, {"cores", "4"}, {"cpulimit", "0.5"}, {"lxc", R"([["a", "b"]])"}, {"x", "null"}};
  EXPECT_EQ(raw, want);
}

TEST(DecodeTest, WrongTypesFailWithThePlace) {
  struct Case {
    std::function<std::string()> decode;
    std::string error;
  } cases[] = {
      {[] { return decodeError<std::vector<Guest>>(R"([{"vmid": 100}, {"vmid": "103"}])"); },
       R"(typfehler bei $[1].vmid: ganze zahl erwartet, gefunden: text "103")"},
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
      {[] { return decodeError<RawMap>(R"("text")"); }, R"(typfehler bei $: objekt erwartet, gefunden: text "text")"},
      {[] { return decodeError<std::vector<Guest>>("42"); }, "typfehler bei $: liste erwartet, gefunden: zahl 42"},
      {[] {
         return decodeError<std::vector<Guest>>(R"([{"name": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "vmid": "x"}])");
       },
       R"(typfehler bei $[0].vmid: ganze zahl erwartet, gefunden: text "x")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.decode(), c.error);
}

TEST(DecodeTest, LongValuesAreShortenedInErrors) {
  std::string longText(200, 'x');
  std::string error = decodeError<std::vector<Guest>>(R"([{"vmid": ")" + longText + R"("}])");
  EXPECT_THAT(error, HasSubstr("gefunden: text \"xxxxxxxxx"));
  EXPECT_THAT(error, HasSubstr("…"));
  EXPECT_LT(error.size(), 120u);
}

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
  };
  for (const char* input : inputs) {
    std::string error = decodeError<std::vector<Guest>>(input);
    EXPECT_THAT(error, HasSubstr("ungültiges JSON")) << input;
  }
  EXPECT_EQ(decodeError<std::vector<Guest>>(""), "ungültiges JSON: leere eingabe");
  EXPECT_THAT(decodeError<std::vector<Guest>>("[{}] [{}]"), HasSubstr("weitere zeichen nach dem JSON-wert"));
}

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
  const std::vector<ZFSVdev>* level = &status.Children;
  int depth = 0;
  while (!level->empty() && !level->front().Children.empty()) {
    level = &level->front().Children;
    ++depth;
  }
  EXPECT_EQ(depth, 100);

  for (int levels : {200, 5000, 100000}) {
    EXPECT_THAT(decodeError<ZFSStatus>(nestedVdevs(levels)), HasSubstr("ebenen verschachtelt")) << levels;
  }
  // The same guard holds for values no record uses.
  std::string deep = R"([{"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  EXPECT_THAT(decodeError<std::vector<Task>>(deep), HasSubstr("ebenen verschachtelt"));
  std::string deepRaw = R"([{"rate": )" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  EXPECT_THAT(decodeError<std::vector<ReplicationJob>>(deepRaw), HasSubstr("ebenen verschachtelt"));
}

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

  Options string = decodeOK<Options>(R"({"bwlimit": "default=102400"})");
  EXPECT_TRUE(string.HasBandwidthLimit("clone"));
  Options clone = decodeOK<Options>(R"({"bwlimit": "clone=51200"})");
  EXPECT_TRUE(clone.HasBandwidthLimit("clone"));
  EXPECT_FALSE(clone.HasBandwidthLimit("restore"));

  EXPECT_EQ(decodeError<Options>(R"({"bwlimit": "clone=1,51200"})"),
            R"(fehlerhafter eintrag bei $.bwlimit: 51200 ist kein paar schlüssel=wert)");
}

TEST(EnvelopeTest, DataIsTakenRaw) {
  struct Case {
    std::string body;
    RawJSON data;
  } cases[] = {
      {R"({"data":[{"vmid":100}]})", R"([{"vmid":100}])"},
      {R"({ "data" :  {"a" : 1}  , "success": 1 })", R"({"a" : 1})"},
      {R"({"Data": 5})", "5"},
      {R"({"data": null})", "null"},
      {R"({"data": "x"})", R"("x")"},
      {R"({"errors": {"vmid": "bad"}})", ""},
      {R"({})", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    auto data = DecodeEnvelope(c.body);
    ASSERT_TRUE(data) << c.body << ": " << data.error().Message();
    EXPECT_EQ(*data, c.data) << c.body;
  }
  // A missing data member leaves nothing a decoder accepts; null an empty list.
  std::vector<Task> tasks;
  EXPECT_FALSE(DecodeJSON(*DecodeEnvelope("{}"), tasks));
  EXPECT_TRUE(DecodeJSON(*DecodeEnvelope(R"({"data":null})"), tasks));
  EXPECT_TRUE(tasks.empty());
}

TEST(EnvelopeTest, BodyMustBeAJSONObject) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "ungültiges JSON: leere eingabe"},
      {"[1]", "typfehler bei $: objekt erwartet, gefunden: liste"},
      {"\"data\"", R"(typfehler bei $: objekt erwartet, gefunden: text "data")"},
      {"<html>nope</html>", "ungültiges JSON"},
      {R"({"data": [1, 2})", "ungültiges JSON"},
      {R"({"data": 1} {})", "ungültiges JSON"},
  };
  for (const Case& c : cases) {
    auto data = DecodeEnvelope(c.body);
    ASSERT_FALSE(data) << c.body;
    EXPECT_THAT(data.error().Message(), HasSubstr(c.error)) << c.body;
  }
}

TEST(JSONTextTest, StringsNullAndTheRest) {
  EXPECT_EQ(JSONText(R"("a\/b")"), "a/b");
  EXPECT_EQ(JSONText("null"), "");
  EXPECT_EQ(JSONText(R"("")"), "");
  EXPECT_EQ(JSONText("5"), std::nullopt);
  EXPECT_EQ(JSONText(R"("a"b")"), std::nullopt);
  EXPECT_EQ(JSONText(R"("a\)"), std::nullopt);
  EXPECT_EQ(JSONText("\""), std::nullopt);
  EXPECT_EQ(JSONText(R"("\x")"), std::nullopt);
  EXPECT_EQ(QuoteJSON("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  EXPECT_EQ(JSONText(QuoteJSON("a\"b\\c\n\x01 ä")), "a\"b\\c\n\x01 ä");
}

TEST(IsJSONNumberTest, Grammar) {
  for (const char* yes : {"0", "-0", "10", "1.5", "1e3", "1E+3", "-2.5e-10", "123456789012345678901234567890"}) {
    EXPECT_TRUE(IsJSONNumber(yes)) << yes;
  }
  for (const char* no : {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "0x10", " 1", "1 ", "NaN", "1.5.2"}) {
    EXPECT_FALSE(IsJSONNumber(no)) << no;
  }
}

// Every recorded real answer decodes through the record its endpoint maps to.

std::string readFixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(KORVANE_FIXTURES_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The payload of a fixture: answers of the REST API carry the envelope,
// pvesh output and single pasted rows do not.
std::string payload(const std::string& name, bool envelope) {
  std::string text = readFixture(name);
  if (!envelope) return text;
  auto data = DecodeEnvelope(text);
  EXPECT_TRUE(data) << name << ": " << data.error().Message();
  return data ? *data : "";
}

struct Fixture {
  std::string file;
  bool envelope;
  std::function<void(const std::string& payload)> check;
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.file; }

void checkGuestConfig(const std::string& text, const ConfigMap& expected) {
  auto config = decodeConfig(decodeOK<RawMap>(text));
  EXPECT_FALSE(config.at("digest").empty());
  for (const auto& [key, value] : expected) EXPECT_EQ(config.at(key), value) << key;
}

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> table = {
      {"cluster_resources.pve7x.go-proxmox.json", true,
       [](const std::string& text) {
         // Without the type filter the list mixes guests, nodes and storages.
         auto all = decodeOK<std::vector<Guest>>(text);
         EXPECT_EQ(all.size(), 20u);
         auto guests = onlyKnownKinds(all);
         ASSERT_EQ(guests.size(), 4u);
         EXPECT_EQ(guests[0].VMID, 100);
         EXPECT_TRUE(guests[0].Running());
         EXPECT_EQ(guests[1].Template, 1);
         EXPECT_EQ(guests[1].MaxMem, 16777216000);
       }},
      {"cluster_resources_storage_row.homebutler-issue32.json", false,
       [](const std::string& text) {
         // One row of /cluster/resources: a Guest entry that ListGuests drops.
         auto row = decodeOK<Guest>(text);
         EXPECT_EQ(row.Kind, "storage");
         EXPECT_TRUE(onlyKnownKinds({row}).empty());
         auto storage = decodeOK<Storage>(text);
         EXPECT_EQ(storage.Name, "local-lvm");
         EXPECT_TRUE(storage.HoldsGuests());
       }},
      {"cluster_resources_vm.community-proxmox.json", true,
       [](const std::string& text) {
         auto guests = onlyKnownKinds(decodeOK<std::vector<Guest>>(text));
         ASSERT_EQ(guests.size(), 6u);
         EXPECT_EQ(guests[2].Kind, kLxc);
         EXPECT_EQ(guests[2].VMID, 102);
         EXPECT_EQ(guests[1].Node, "pve2");
       }},
      {"cluster_resources_vm.pve8x.packer-plugin-proxmox.json", true,
       [](const std::string& text) {
         auto guests = decodeOK<std::vector<Guest>>(text);
         ASSERT_EQ(guests.size(), 3u);
         EXPECT_EQ(guests[2].Name, "template-three");
         EXPECT_EQ(guests[2].Template, 1);
         EXPECT_EQ(guests[0].MaxMem, 2147483648);
       }},
      {"cluster_status.pve7x.go-proxmox.json", true,
       [](const std::string& text) {
         // Not an endpoint the program calls; it lists members under "name",
         // so as the closest record (Node) it decodes without error but empty.
         auto nodes = decodeOK<std::vector<Node>>(text);
         EXPECT_EQ(nodes.size(), 5u);
         EXPECT_EQ(nodes[1].Name, "");
       }},
      {"lxc_config.pve7x.go-proxmox.json", true,
       [](const std::string& text) {
         checkGuestConfig(text, {{"memory", "4096"},
                                 {"onboot", "1"},
                                 {"rootfs", "vmstore:subvol-101-disk-0,size=30G"},
                                 {"hostname", "test-container"}});
         auto config = decodeConfig(decodeOK<RawMap>(text));
         EXPECT_TRUE(config.at("lxc").starts_with("[")) << config.at("lxc");
       }},
      {"lxc_list.community-proxmox.json", true,
       [](const std::string& text) {
         // Before PVE 8.2 /nodes/<node>/lxc sent vmid as a text; the Guest
         // record refuses it clearly (the program reads /cluster/resources).
         EXPECT_EQ(decodeError<std::vector<Guest>>(text),
                   R"(typfehler bei $[0].vmid: ganze zahl erwartet, gefunden: text "103")");
       }},
      {"lxc_list.pve7x.go-proxmox.json", true,
       [](const std::string& text) {
         EXPECT_EQ(decodeError<std::vector<Guest>>(text),
                   R"(typfehler bei $[0].vmid: ganze zahl erwartet, gefunden: text "106")");
       }},
      {"node_status.pve74.go-proxmox.json", true,
       [](const std::string& text) {
         // Not called; nested objects under unknown keys pass as a Node.
         auto node = decodeOK<Node>(text);
         EXPECT_EQ(node.Mem, 0);
       }},
      {"node_tasks.pve64.community-proxmox.json", true,
       [](const std::string& text) {
         auto tasks = decodeOK<std::vector<Task>>(text);
         ASSERT_EQ(tasks.size(), 3u);
         EXPECT_TRUE(tasks[0].Finished());
         EXPECT_FALSE(tasks[1].Finished());
         EXPECT_EQ(tasks[0].VMID(), std::nullopt);
         EXPECT_EQ(tasks[0].EndTime, 1629092710);
       }},
      {"node_tasks_source_all.proxmoxer-docs.json", true,
       [](const std::string& text) {
         auto tasks = decodeOK<std::vector<Task>>(text);
         ASSERT_EQ(tasks.size(), 3u);
         EXPECT_EQ(tasks[0].Status, "RUNNING");
         EXPECT_EQ(tasks[0].EndTime, 0);
         EXPECT_FALSE(tasks[0].Finished());
         EXPECT_EQ(tasks[0].VMID(), 103);
         EXPECT_TRUE(tasks[1].Finished());
       }},
      {"nodes.pve7x.go-proxmox.json", true,
       [](const std::string& text) {
         auto nodes = decodeOK<std::vector<Node>>(text);
         ASSERT_EQ(nodes.size(), 4u);
         EXPECT_EQ(nodes[0].Name, "node1");
         EXPECT_TRUE(nodes[0].Online());
         EXPECT_EQ(nodes[0].Mem, 11508809728);
         EXPECT_EQ(nodes[0].MaxMem, 33568288768);
       }},
      {"qemu_config_100.pve8x.packer-plugin-proxmox.json", true,
       [](const std::string& text) {
         checkGuestConfig(text,
                          {{"memory", "2048"}, {"cores", "1"}, {"scsi0", "local-lvm:vm-100-disk-0,iothread=1,size=32G"}});
       }},
      {"qemu_config_101.pve8x.packer-plugin-proxmox.json", true,
       [](const std::string& text) { checkGuestConfig(text, {{"memory", "2048"}, {"tags", "blue;red"}}); }},
      {"qemu_config_102.community-proxmox-inventory.json", true,
       [](const std::string& text) {
         // memory as a number here, cpulimit and agent as texts.
         checkGuestConfig(text, {{"memory", "10240"}, {"cpulimit", "4"}, {"agent", "1"}, {"onboot", "1"}});
       }},
      {"qemu_config_102_template.pve8x.packer-plugin-proxmox.json", true,
       [](const std::string& text) { checkGuestConfig(text, {{"template", "1"}, {"memory", "2048"}}); }},
      {"qemu_config_103.community-proxmox-inventory.json", true,
       [](const std::string& text) {
         checkGuestConfig(text, {{"memory", "8192"}, {"agent", "1,type=virtio"}, {"tablet", "0"}});
       }},
      {"qemu_config_105.pvesh-json-pretty.pve8x.cc-aio.json", false,
       [](const std::string& text) {
         checkGuestConfig(text, {{"memory", "8192"}, {"hostpci0", "0000:04:00.0,pcie=1,x-vga=1,romfile=vbios_1002_1638.bin"}});
       }},
      {"qemu_list_node.community-proxmox.json", true,
       [](const std::string& text) {
         // Not called: the node's list has no type, so ListGuests would keep none.
         auto guests = decodeOK<std::vector<Guest>>(text);
         ASSERT_EQ(guests.size(), 2u);
         EXPECT_EQ(guests[1].VMID, 100);
         EXPECT_TRUE(onlyKnownKinds(guests).empty());
       }},
      {"task_status_running.telmate-issue437.json", true,
       [](const std::string& text) {
         auto task = decodeOK<Task>(text);
         EXPECT_EQ(task.Status, "running");
         EXPECT_FALSE(task.Finished());
         EXPECT_EQ(task.VMID(), 113);
       }},
      {"task_status_stopped.proxmoxer-docs.json", true,
       [](const std::string& text) {
         auto task = decodeOK<Task>(text);
         EXPECT_EQ(task.Type, "aptupdate");
         EXPECT_EQ(task.VMID(), std::nullopt);
       }},
      {"zfs_pool_detail.check_pve-issue83.json", true,
       [](const std::string& text) {
         auto status = decodeOK<ZFSStatus>(text);
         EXPECT_EQ(status.Name, "samsung-970-01");
         ASSERT_EQ(status.Children.size(), 1u);
         ASSERT_EQ(status.Children[0].Children.size(), 1u);
         EXPECT_TRUE(status.Children[0].Children[0].IsLeaf());
         EXPECT_TRUE(status.Healthy());
         EXPECT_FALSE(status.Redundant());
       }},
  };
  return table;
}

class FixtureTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixtureTest, Decodes) {
  const Fixture& f = GetParam();
  f.check(payload(f.file, f.envelope));
}

INSTANTIATE_TEST_SUITE_P(Real, FixtureTest, ::testing::ValuesIn(fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& param) {
                           std::string name = param.param.file.substr(0, param.param.file.size() - 5);
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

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

// The two steps the one-pass answer decoding has to match, texts included.
template <class T>
std::string twoStep(std::string_view body, T& out) {
  out = T{};
  auto data = DecodeEnvelope(body);
  if (!data) return data.error().Wrap("antwort auswerten").Message();
  if (auto status = DecodeJSON(*data, out); !status) {
    out = T{};
    return status.error().Wrap("nutzdaten auswerten").Message();
  }
  return "";
}

template <class T>
std::string oneStep(const std::string& body, T& out) {
  auto status = DecodeAnswer(body, out);
  return status ? "" : status.error().Message();
}

const std::vector<std::string> kAnswerBodies = {
    R"({"data":[{"upid":"UPID:a","node":"pve1","type":"qmclone","id":"101","status":"OK","endtime":5}]})",
    R"({"Data":[{"UPID":"u"}],"extra":{"a":[1,2,{"b":null}]}})",
    R"({"data":null})",
    R"({})",
    R"({"other":1})",
    R"([])",
    R"(null)",
    R"("text")",
    R"()",
    R"({"data":[]} x)",
    R"({"data":{"upid":"u"}})",
    R"({"data":[{"endtime":"soon"}]})",
    R"({"data":[{"endtime":"soon"}],"tail":[1,2})",
    R"({"data":[{"endtime":1.5}],"tail":tru})",
    R"({"data":[{"endtime":"x"}],"data":[{"upid":"second"}]})",
    R"({"data":[{"upid":"first"}],"data":[{"endtime":"x"}]})",
    R"({"data":[{"upid":"first"}],"data":null})",
    R"({"data":[{"upid":"a\u00e9\ud800b"}]})",
    R"({"data":[{"endtime":99999999999999999999}]})",
    R"({"data":5})",
    R"({"data":[1]})",
};

TEST(DecodeAnswerTest, MatchesEnvelopeThenPayload) {
  for (const std::string& text : kAnswerBodies) {
    // Once as a tight copy and once with room to be read in place.
    std::string tight(text.data(), text.size());
    tight.shrink_to_fit();
    std::string roomy = text;
    roomy.reserve(text.size() + kAnswerPadding);
    for (const std::string* body : {&tight, &roomy}) {
      std::vector<Task> once, twice;
      EXPECT_EQ(oneStep(*body, once), twoStep(*body, twice)) << *body;
      ASSERT_EQ(once.size(), twice.size()) << *body;
      for (size_t i = 0; i < once.size(); ++i) {
        EXPECT_EQ(once[i].UPID, twice[i].UPID) << *body;
        EXPECT_EQ(once[i].EndTime, twice[i].EndTime) << *body;
      }
    }
  }
}

TEST(DecodeAnswerTest, RecordsMatchEnvelopeThenPayload) {
  const std::vector<std::string> bodies = {
      R"({"data":{"name":"tank","state":"ONLINE","children":[{"name":"mirror-0","leaf":0,"children":[]}]}})",
      R"({"data":{"name":"a"},"data":{"state":"DEGRADED"}})",
      R"({"data":{"name":"a"},"data":[]})",
      R"({"data":null})",
      R"({"data":"x"})",
  };
  for (const std::string& body : bodies) {
    ZFSStatus once, twice;
    EXPECT_EQ(oneStep(body, once), twoStep(body, twice)) << body;
    EXPECT_EQ(once.Name, twice.Name) << body;
    EXPECT_EQ(once.State, twice.State) << body;
    EXPECT_EQ(once.Children.size(), twice.Children.size()) << body;
  }
}

TEST(DecodeAnswerTest, ConfigMatchesRawMapThenDecodeConfig) {
  const std::vector<std::string> bodies = {
      R"({"data":{"name":"app","cores":4,"agent":"1","net0":"virtio=BC:24,bridge=vmbr0","x":null,"l":[1, 2],)"
      R"("o":{"a":true},"f":false,"esc":"a\"b\\c\n\u00e9\ud800","n":-1.5e3}})",
      R"({"data":{"a":"1","a":2,"A":"3"}})",
      R"({"data":{"a":"1"},"data":{"b":"2"}})",
      R"({"data":null})",
      R"({})",
      R"({"data":[]})",
      R"({"data":{"a":tru}})",
      R"({"data":{"a":1}} [)",
      R"(nonsense)",
  };
  for (const std::string& body : bodies) {
    ConfigMap once;
    auto status = DecodeConfigAnswer(body, once);
    std::string onceError = status ? "" : status.error().Message();
    RawMap raw;
    std::string twiceError = twoStep(body, raw);
    ConfigMap twice = twiceError.empty() ? decodeConfig(raw) : ConfigMap{};
    EXPECT_EQ(onceError, twiceError) << body;
    EXPECT_EQ(once, twice) << body;
  }
}

TEST(DecodeAnswerTest, DeepPayloadsFailLikeTheEnvelope) {
  for (int depth : {kMaxJSONDepth - 3, kMaxJSONDepth - 2, kMaxJSONDepth - 1, kMaxJSONDepth}) {
    std::string nested = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    std::string body = R"({"data":{"name":"p","children":[{"name":"x","unknown":)" + nested + "}]}}";
    ZFSStatus once, twice;
    EXPECT_EQ(oneStep(body, once), twoStep(body, twice)) << depth;
    EXPECT_EQ(once.Name, twice.Name) << depth;
    ConfigMap config;
    auto status = DecodeConfigAnswer(R"({"data":{"a":)" + nested + "}}", config);
    RawMap raw;
    std::string expected = twoStep(R"({"data":{"a":)" + nested + "}}", raw);
    EXPECT_EQ(status ? "" : status.error().Message(), expected) << depth;
  }
}

}  // namespace
}  // namespace korvane::proxmox

namespace korvane::proxmox {
namespace {

std::vector<std::string> upidsOf(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.UPID);
  return out;
}

// Filtered task lists equal the whole list with the old tasks removed, faults
// included; a left-out task lends nothing to the next one.
TEST(DecodeTasksTest, LeaveOutWhatEndedAtOrBeforeTheMark) {
  const std::string list =
      R"([{"upid":"old","id":"101","status":"OK","type":"qmclone","node":"pve1","endtime":100},)"
      R"({"upid":"running","node":"pve2"},)"
      R"({"upid":"at-mark","endtime":150},)"
      R"({"upid":"new","endtime":200}])";
  std::vector<Task> tasks;
  ASSERT_TRUE(DecodeTasks(list, tasks, 150));
  EXPECT_EQ(upidsOf(tasks), (std::vector<std::string>{"running", "new"}));
  EXPECT_EQ(tasks[1].ID, "");
  EXPECT_EQ(tasks[1].Status, "");
  EXPECT_EQ(tasks[1].Node, "");
  ASSERT_TRUE(DecodeTaskAnswer(R"({"data":)" + list + "}", tasks, 150));
  EXPECT_EQ(upidsOf(tasks), (std::vector<std::string>{"running", "new"}));
  ASSERT_TRUE(DecodeTasks(list, tasks, 0));
  EXPECT_EQ(tasks.size(), 4u);

  auto filtered = [](std::vector<Task> all, int64_t mark) {
    std::erase_if(all, [mark](const Task& t) { return t.EndTime != 0 && t.EndTime <= mark; });
    return upidsOf(all);
  };
  for (const std::string& body : kAnswerBodies) {
    for (int64_t mark : {0, 1, 5}) {
      std::vector<Task> whole;
      std::string wholeError = oneStep(body, whole);
      std::vector<Task> kept;
      auto status = DecodeTaskAnswer(body, kept, mark);
      EXPECT_EQ(status ? "" : status.error().Message(), wholeError) << body;
      EXPECT_EQ(upidsOf(kept), filtered(whole, mark)) << body << " mark " << mark;
    }
  }
}

// Answers above a megabyte free the parser's buffers afterwards; decoding
// goes on as before, small and large alike.
TEST(DecodeAnswerTest, LargeAnswersBetweenSmallOnes) {
  std::string big = R"({"data":[)";
  for (int i = 0; i < 12000; ++i) {
    big += std::string(i ? "," : "") + R"({"upid":"UPID:pve1:)" + std::string(60, 'x') + std::to_string(i) +
           R"(","endtime":)" + std::to_string(i + 1) + "}";
  }
  big += "]}";
  ASSERT_GT(big.size(), size_t{1} << 20);
  for (int round = 0; round < 2; ++round) {
    std::vector<Task> tasks;
    ASSERT_TRUE(DecodeAnswer(big, tasks));
    ASSERT_EQ(tasks.size(), 12000u);
    EXPECT_EQ(tasks.back().EndTime, 12000);
    ASSERT_TRUE(DecodeTaskAnswer(big, tasks, 11990));
    EXPECT_EQ(tasks.size(), 10u);
    ASSERT_TRUE(DecodeAnswer(std::string(R"({"data":[{"upid":"u","endtime":7}]})"), tasks));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].EndTime, 7);
  }
}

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
