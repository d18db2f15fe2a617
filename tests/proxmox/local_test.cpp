// LocalClient against a stand-in pvesh first in PATH: a shell script that
// records its arguments and answers from files in its directory.

#include "proxmox/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"

namespace korvane::proxmox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// The error text of a result, or a marker that fails any comparison.
template <class R>
std::string errorOf(const R& result) {
  // On success this returns a fixed text instead of calling error(), so a case that wrongly
  // succeeds shows up in the output as a readable mismatch.
  return result ? std::string("<kein fehler>") : result.error().Message();
}

// Arguments go to argv, NUL-separated so blanks and line breaks survive;
// the answer comes from stdout/stderr/status, or the script sleeps or
// talks without end.
constexpr const char* kScript = R"SH(#!/bin/sh
dir=$(dirname "$0")
printf '%s\0' "$@" > "$dir/argv.$$"
mv "$dir/argv.$$" "$dir/argv"
[ -f "$dir/sleep" ] && exec sleep 30
[ -f "$dir/flood-out" ] && exec yes
[ -f "$dir/flood-err" ] && exec yes >&2
[ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
[ -f "$dir/stdout" ] && cat "$dir/stdout"
exit "$(cat "$dir/status" 2>/dev/null || echo 0)"
)SH";

// Each test gets its own directory holding the script under the name pvesh, put first on PATH so
// that a bare "pvesh" resolves to it. The control files written next to it (stdout, stderr,
// status, sleep, flood-out, flood-err) decide how it answers.
class LocalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // owner_all sets the execute bit, without which the PATH lookup could not run the script.
    dir_.Write("pvesh", kScript, std::filesystem::perms::owner_all);
    // getenv returns null when PATH is unset, hence the fallback to an empty string. The old value
    // is kept so TearDown can put it back and later tests do not inherit this test's directory on
    // PATH.
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.Path().string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // All three files are rewritten on every call, so an earlier case's stderr or status cannot leak
  // into the next one. The defaults mean an empty stderr and exit status 0.
  void answer(const std::string& out, const std::string& err = "", int status = 0) {
    dir_.Write("stdout", out);
    dir_.Write("stderr", err);
    dir_.Write("status", std::to_string(status));
  }

  // The script ends every argument with a NUL, so each piece up to the last separator is pushed
  // and nothing follows it. For example, "get\0/nodes\0" gives {"get", "/nodes"}, and an empty
  // file gives no arguments.
  Args argv() const {
    // The script writes argv under a temporary name and renames it, so this file is either absent
    // or complete when it is read.
    std::string raw = dir_.Read("argv");
    Args args;
    size_t start = 0;
    for (size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1) {
      args.push_back(raw.substr(start, nul - start));
    }
    return args;
  }

  testing::TempDir dir_;
  // This is built with the defaults the first test checks: the binary name pvesh, a 120-second
  // limit and the shared output cap.
  LocalClient client_ = NewLocalClient();
  // Most tests never stop this source; only the stop test requests a stop on it.
  std::stop_source stop_;

 private:
  std::string oldPath_;
};

TEST_F(LocalClientTest, NewLocalClientRunsPveshFromPath) {
  EXPECT_EQ(client_.Binary(), "pvesh");
  EXPECT_EQ(client_.Limits().time, base::Seconds(120));
  EXPECT_EQ(client_.Limits().output, exec::kOutputCap);
}

// Every operation is checked against its exact argument list, and --output-format json must always
// come last.
TEST_F(LocalClientTest, EveryOperationRunsItsCommandLine) {
  struct Case {
    std::string name;
    std::function<bool(LocalClient&, std::stop_token)> call;
    Args args;
  } cases[] = {
      {"RecentTasks", [](LocalClient& c, std::stop_token s) { return c.RecentTasks(s, 0).has_value(); },
       {"get", "/cluster/tasks"}},
      {"ListGuests", [](LocalClient& c, std::stop_token s) { return c.ListGuests(s).has_value(); },
       {"get", "/cluster/resources", "--type", "vm"}},
      {"GuestConfig", [](LocalClient& c, std::stop_token s) { return c.GuestConfig(s, "pve1", kLxc, 105).has_value(); },
       {"get", "/nodes/pve1/lxc/105/config"}},
      {"NotBackedUp", [](LocalClient& c, std::stop_token s) { return c.NotBackedUp(s).has_value(); },
       {"get", "/cluster/backup-info/not-backed-up"}},
      {"GetOptions", [](LocalClient& c, std::stop_token s) { return c.GetOptions(s).has_value(); },
       {"get", "/cluster/options"}},
      {"ReplicationJobs", [](LocalClient& c, std::stop_token s) { return c.ReplicationJobs(s).has_value(); },
       {"get", "/cluster/replication"}},
      {"Storages", [](LocalClient& c, std::stop_token s) { return c.Storages(s).has_value(); }, {"get", "/storage"}},
      {"Nodes", [](LocalClient& c, std::stop_token s) { return c.Nodes(s).has_value(); }, {"get", "/nodes"}},
      {"ZFSPools", [](LocalClient& c, std::stop_token s) { return c.ZFSPools(s, "pve2").has_value(); },
       {"get", "/nodes/pve2/disks/zfs"}},
      {"ZFSPoolStatus", [](LocalClient& c, std::stop_token s) { return c.ZFSPoolStatus(s, "pve2", "rpool").has_value(); },
       {"get", "/nodes/pve2/disks/zfs/rpool"}},
  };
  // The literal null is accepted by every operation here, so each call succeeds and only the
  // recorded command line is compared.
  answer("null\n");
  for (Case& c : cases) {
    EXPECT_TRUE(c.call(client_, stop_.get_token())) << c.name;
    Args want = c.args;
    want.insert(want.end(), {"--output-format", "json"});
    EXPECT_EQ(argv(), want) << c.name;
  }
}

TEST_F(LocalClientTest, UpdatePassesEachFieldAsOneArgument) {
  answer("");
  // Values with blanks, commas and "=" arrive unchanged as single arguments;
  // the digest read with the configuration is just one more field.
  ConfigMap fields{{"scsi0", "local-lvm:vm-100-disk-0,discard=on,size=32G"},
                   {"description", "zwei wörter; $HOME `id`"},
                   {"onboot", "1"},
                   {"digest", "1ac0a42d3ead982a5631ee77a9444b44e5ff5456"}};
  // The expected argv lists the fields by key in alphabetical order, not in the order written
  // above, each as "-key" followed by its value. The blanks, commas, "=", $HOME and backticks
  // arrive literally, so no shell touched them.
  ASSERT_TRUE(client_.UpdateGuestConfig(stop_.get_token(), "pve1", kQemu, 100, fields));
  EXPECT_THAT(argv(), ElementsAre("set", "/nodes/pve1/qemu/100/config", "-description", "zwei wörter; $HOME `id`",
                                  "-digest", "1ac0a42d3ead982a5631ee77a9444b44e5ff5456", "-onboot", "1", "-scsi0",
                                  "local-lvm:vm-100-disk-0,discard=on,size=32G", "--output-format", "json"));
}

// Guest keys are matched whatever their case ("VMID", "Node"), the storage entry is dropped as not
// a guest, and text on stderr does not fail a call that exited with status 0.
TEST_F(LocalClientTest, AnswersAreDecoded) {
  answer(R"([{"VMID": 100, "Node": "pve1", "Type": "qemu", "status": "running", "name": "web"},
             {"type": "storage", "storage": "local", "node": "pve1"},
             {"vmid": 101, "node": "pve2", "type": "lxc", "status": "unknown"}])",
         "warning: something on stderr is fine\n");
  auto guests = client_.ListGuests(stop_.get_token());
  ASSERT_TRUE(guests) << guests.error().Message();
  ASSERT_EQ(guests->size(), 2u);
  EXPECT_EQ((*guests)[0].VMID, 100);
  EXPECT_EQ((*guests)[0].Name, "web");
  EXPECT_EQ((*guests)[1].Kind, kLxc);

  // Every JSON scalar in a configuration becomes text. The number 2 becomes "2", 0.5 becomes
  // "0.5", true becomes "true", and strings pass through unchanged.
  answer(R"({"memory": "2048", "cores": 2, "cpulimit": 0.5, "agent": "1", "acpi": true, "digest": "abc"})");
  auto config = client_.GuestConfig(stop_.get_token(), "pve1", kQemu, 100);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(*config, (ConfigMap{{"memory", "2048"},
                                {"cores", "2"},
                                {"cpulimit", "0.5"},
                                {"agent", "1"},
                                {"acpi", "true"},
                                {"digest", "abc"}}));
}

// A failed run yields "<what> abrufen: pvesh <args>: <reason>". The reason is the trimmed stderr
// when it has any non-blank text, and "exit status N" otherwise, as the blank " \n" in the third
// case shows. Decoding errors are prefixed "auswerten" instead, carry no command line, and name
// the JSON path and both the expected and the found type.
TEST_F(LocalClientTest, FailuresCarryTheCommandAndTheReason) {
  struct Case {
    std::string out, err;
    int status;
    std::function<std::string(LocalClient&, std::stop_token)> call;
    std::string error;
  } cases[] = {
      // Error output wins over the exit status, trimmed.
      {"[]", "  \nKonfigurationsdatei gesperrt\n\n", 2,
       [](LocalClient& c, std::stop_token s) { return errorOf(c.Nodes(s)); },
       "nodes abrufen: pvesh get /nodes --output-format json: Konfigurationsdatei gesperrt"},
      {"", "", 255, [](LocalClient& c, std::stop_token s) { return errorOf(c.Nodes(s)); },
       "nodes abrufen: pvesh get /nodes --output-format json: exit status 255"},
      {"", " \n", 3, [](LocalClient& c, std::stop_token s) { return errorOf(c.RecentTasks(s, 0)); },
       "aufgaben abrufen: pvesh get /cluster/tasks --output-format json: exit status 3"},
      {"", "500 unable to open file\n", 1,
       [](LocalClient& c, std::stop_token s) {
         return errorOf(c.UpdateGuestConfig(s, "pve1", kQemu, 100, {{"agent", "1"}}));
       },
       "konfiguration von qemu 100 schreiben: pvesh set /nodes/pve1/qemu/100/config -agent 1 --output-format json: "
       "500 unable to open file"},
      {"", "no such pool\n", 2,
       [](LocalClient& c, std::stop_token s) { return errorOf(c.ZFSPoolStatus(s, "pve1", "tank")); },
       "zustand von tank auf pve1 abrufen: pvesh get /nodes/pve1/disks/zfs/tank --output-format json: no such pool"},
      {"", "", 1, [](LocalClient& c, std::stop_token s) { return errorOf(c.ZFSPools(s, "pve1")); },
       "zfs-pools von pve1 abrufen: pvesh get /nodes/pve1/disks/zfs --output-format json: exit status 1"},
      {"", "", 1, [](LocalClient& c, std::stop_token s) { return errorOf(c.GuestConfig(s, "pve1", kLxc, 7)); },
       "konfiguration von lxc 7 abrufen: pvesh get /nodes/pve1/lxc/7/config --output-format json: exit status 1"},
      // Output that does not fit is an "auswerten" error.
      {"", "", 0, [](LocalClient& c, std::stop_token s) { return errorOf(c.Nodes(s)); },
       "nodes auswerten: ungültiges JSON: leere eingabe"},
      {R"([{"vmid": 100, "template": "0"}])", "", 0,
       [](LocalClient& c, std::stop_token s) { return errorOf(c.ListGuests(s)); },
       R"(gastliste auswerten: typfehler bei $[0].template: ganze zahl erwartet, gefunden: text "0")"},
      {R"({"bwlimit": 5})", "", 0, [](LocalClient& c, std::stop_token s) { return errorOf(c.GetOptions(s)); },
       "rechenzentrums-einstellungen auswerten: typfehler bei $.bwlimit: objekt oder text erwartet, gefunden: zahl 5"},
      {"[1]", "", 0, [](LocalClient& c, std::stop_token s) { return errorOf(c.NotBackedUp(s)); },
       "ungesicherte gäste auswerten: typfehler bei $[0]: objekt erwartet, gefunden: zahl 1"},
      {"[{", "", 0, [](LocalClient& c, std::stop_token s) { return errorOf(c.ReplicationJobs(s)); },
       "replikationsaufträge auswerten: ungültiges JSON"},
      {"[{\"storage\": 1}]", "", 0, [](LocalClient& c, std::stop_token s) { return errorOf(c.Storages(s)); },
       "speicher auswerten: typfehler bei $[0].storage: text erwartet, gefunden: zahl 1"},
      {"[]", "", 0,
       [](LocalClient& c, std::stop_token s) { return errorOf(c.GuestConfig(s, "pve1", kQemu, 9)); },
       "konfiguration von qemu 9 auswerten: typfehler bei $: objekt erwartet, gefunden: liste"},
  };
  for (Case& c : cases) {
    answer(c.out, c.err, c.status);
    // HasSubstr is used because the full message may carry more than the part pinned down here.
    EXPECT_THAT(c.call(client_, stop_.get_token()), HasSubstr(c.error));
  }
}

TEST_F(LocalClientTest, TheWordPveshIsFixedWhateverTheBinary) {
  // The same script is written under another name and passed to the client as a path, not found
  // through PATH.
  std::filesystem::path other = dir_.Write("other-shell", kScript, std::filesystem::perms::owner_all);
  LocalClient client(other.string());
  answer("", "kaputt", 1);
  auto nodes = client.Nodes(stop_.get_token());
  ASSERT_FALSE(nodes);
  // The command in the message is still spelled "pvesh", not the path the client actually ran.
  EXPECT_EQ(nodes.error().Message(), "nodes abrufen: pvesh get /nodes --output-format json: kaputt");
}

// When the name is found nowhere on PATH, the message quotes that name. A set operation fails the
// same way, with the "schreiben" prefix.
TEST_F(LocalClientTest, MissingPveshFailsEveryOperation) {
  LocalClient client("korvane-no-such-pvesh");
  auto nodes = client.Nodes(stop_.get_token());
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().Message(),
            "nodes abrufen: pvesh get /nodes --output-format json: exec: \"korvane-no-such-pvesh\": executable file "
            "not found in $PATH");
  auto update = client.UpdateGuestConfig(stop_.get_token(), "pve1", kQemu, 100, {{"agent", "1"}});
  ASSERT_FALSE(update);
  EXPECT_THAT(update.error().Message(), HasSubstr("konfiguration von qemu 100 schreiben: pvesh set"));
}

// The sleep file makes the script exec a 30-second sleep. The stopper waits for argv, which the
// script writes before sleeping, so the stop comes while the process runs. The reason "signal:
// killed" shows the child was killed rather than waited out, and the jthread joins on leaving the
// test.
TEST_F(LocalClientTest, StopKillsARunningPvesh) {
  dir_.Write("sleep", "");
  std::jthread stopper([this] {
    // Wait until pvesh runs (it records its arguments first), then stop.
    testing::WaitUntil([this] { return std::filesystem::exists(dir_ / "argv"); });
    stop_.request_stop();
  });
  auto tasks = client_.RecentTasks(stop_.get_token(), 0);
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().Message(), "aufgaben abrufen: pvesh get /cluster/tasks --output-format json: signal: killed");
}

// A pvesh that hangs or talks without end ends the call at its limit, and
// the limit is named even when pvesh filled its error output.
TEST_F(LocalClientTest, APveshBeyondItsLimitsIsEnded) {
  using namespace std::chrono_literals;
  // Each case turns on one behaviour and gives the client limits that behaviour exceeds. 64 << 10
  // is 65536 bytes, reported as 64 KiB.
  const struct {
    const char* behaviour;  // the file that switches it on
    exec::Limits limits;
    const char* cause;
  } cases[] = {
      {"sleep", {300ms}, "keine antwort nach 300ms, prozess beendet"},
      {"flood-out", {60s, 64 << 10}, "ausgabe größer als 64 KiB, prozess beendet"},
      {"flood-err", {60s, 64 << 10}, "fehlerausgabe größer als 64 KiB, prozess beendet"},
  };
  for (const auto& [behaviour, limits, cause] : cases) {
    LocalClient client("pvesh", limits);
    // Write returns the file's path so it can be removed right after the call. The script checks
    // sleep before the flood files, so a file left behind would mask the later cases.
    const auto switched = dir_.Write(behaviour, "");
    auto tasks = client.RecentTasks(stop_.get_token(), 0);
    std::filesystem::remove(switched);
    EXPECT_EQ(errorOf(tasks), std::string("aufgaben abrufen: pvesh get /cluster/tasks --output-format json: ") + cause);
  }
}

// Two threads each call Nodes eight times on the one shared client, and all sixteen calls must
// decode the single node. The inner block makes both jthreads join before the counts are read.
TEST_F(LocalClientTest, CallsFromTwoThreadsAtOnce) {
  answer(R"([{"node": "pve1", "status": "online", "mem": 1, "maxmem": 2}])");
  auto work = [this](int& ok) {
    for (int i = 0; i < 8; ++i) {
      auto nodes = client_.Nodes(stop_.get_token());
      if (nodes && nodes->size() == 1 && (*nodes)[0].Name == "pve1") ++ok;
    }
  };
  int first = 0, second = 0;
  {
    std::jthread a(work, std::ref(first));
    std::jthread b(work, std::ref(second));
  }
  EXPECT_EQ(first, 8);
  EXPECT_EQ(second, 8);
}

}  // namespace
}  // namespace korvane::proxmox
