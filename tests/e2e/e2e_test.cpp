// The program as an administrator runs it: the real binary against pvesim,
// checked by its output, its exit status, its state file and what the
// simulated cluster received.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sim_harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using simtest::Json;

// korvane started in the background with stdout and stderr going to files.
class Korvane {
 public:
  Korvane(const simtest::TempDir& dir, std::vector<std::string> args, std::vector<std::string> env)
      : out_(dir.path() + "/korvane.out"), err_(dir.path() + "/korvane.err") {
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(KORVANE_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(KORVANE_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~Korvane() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string out() const { return simtest::ReadFile(out_); }
  std::string err() const { return simtest::ReadFile(err_); }

  // Waits until stdout holds text `times` times; false when it does not come.
  bool waitFor(const std::string& text, int times = 1, int seconds = 30) const {
    for (int i = 0; i < seconds * 20; ++i) {
      const std::string o = out();
      int found = 0;
      for (size_t at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++found;
      if (found >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Sends SIGTERM and returns the exit status (-1 when it does not end in time).
  int terminate(int seconds = 15) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < seconds * 50; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        done_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool done_ = false;
};

class EndToEnd : public ::testing::Test {
 protected:
  // A configuration in api mode for the whole cluster; pve2 has its own profile.
  std::string writeConfig(const std::string& extra, const std::string& mode = "api") {
    return dir_.Write("config.yaml", "mode: " + mode + "\npoll_interval: 1s\nstate_file: " + statePath() +
                                         "\napi:\n  url: " + sim_.url() +
                                         "\n  token_id: root@pam!korvane\n"
                                         "defaults: {mbps_rd: 300, mbps_wr: 200}\n"
                                         "rules:\n  discard: enforce\n  guest_agent: report\n"
                                         "nodes:\n  pve2:\n    pools:\n      local-lvm: {iops: 500}\n" +
                                         extra);
  }
  std::string statePath() const { return dir_.path() + "/state/state.json"; }
  std::vector<std::string> env() const {
    return {"KORVANE_TOKEN_SECRET=s3cret", "PATH=" + std::string(PVESH_DIR) + ":/usr/bin:/bin",
            "PVESIM_URL=" + sim_.url(), std::string("PVESIM_TOKEN=") + simtest::kToken, "TZ=UTC"};
  }
  Json guest(int vmid) const {
    const Json state = sim_.Ctl("GET", "/state");
    for (const auto& g : state["guests"]) {
      if (g["vmid"] == vmid) return g["config"];
    }
    return Json();
  }
  // Waits until the state file holds the mark.
  bool waitForMark(int64_t mark) const {
    const std::string want = "\"last_end_time\":" + std::to_string(mark) + "}";
    for (int i = 0; i < 600; ++i) {
      if (simtest::ReadFile(statePath()).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Tasks that end in the second the service started count as before it:
  // let the clock move on before making new ones.
  static void nextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
  Json clone(int source, int newid, const std::string& target) {
    return sim_.Ctl("POST", "/clone", {{"vmid", source}, {"newid", newid}, {"target", target}});
  }

  simtest::TempDir dir_;
  simtest::SimServer sim_;
};

TEST_F(EndToEnd, ServiceHandlesClonesAfterItsStartWithTheTargetNodesRules) {
  const Json before = guest(9000);
  clone(9000, 150, "pve1");  // finished before the start: left alone
  Korvane k(dir_, {"-config", writeConfig("")}, env());
  ASSERT_TRUE(k.waitFor("msg=\"beobachtung gestartet\"")) << k.out() << k.err();
  EXPECT_THAT(k.out(), HasSubstr("msg=\"korvane gestartet\" version=0.8.0 build=67\n"));
  EXPECT_THAT(k.out(), HasSubstr("modus=api umfang=\"ganzer cluster\" intervall=1s regeln="));

  nextSecond();
  const Json task = clone(9000, 151, "pve2")["task"];
  ASSERT_TRUE(waitForMark(task["endtime"].get<int64_t>())) << k.out();
  EXPECT_EQ(k.terminate(), 0);
  EXPECT_EQ(k.err(), "");

  // the new guest on pve2 got pve2's profile and discard; source and earlier clone did not change
  EXPECT_EQ(guest(151)["scsi0"], "local-lvm:base-9000-disk-0/vm-151-disk-0,discard=on,iops=500,size=8G");
  EXPECT_EQ(guest(9000), before);
  EXPECT_EQ(guest(150)["scsi0"], "local-lvm:base-9000-disk-0/vm-150-disk-0,size=8G");
  EXPECT_THAT(k.out(), HasSubstr("msg=\"gast fertiggestellt, regeln werden geprüft\" node=pve2 art=qemu vmid=151 "
                                 "aufgabe=qmclone\n"));
  EXPECT_THAT(k.out(), HasSubstr("msg=\"würde ergänzt\" node=pve2 art=qemu vmid=151 aufgabe=qmclone "
                                 "regel=guest_agent feld=agent wert=\"agent=1\" herkunft=\"\"\n"));
  EXPECT_THAT(k.out(), HasSubstr("regel=io_limits feld=scsi0 wert=\"iops=500\" herkunft=\"profil nodes.pve2.pools.local-lvm\"\n"));
  EXPECT_THAT(k.out(), HasSubstr("msg=\"konfiguration ergänzt\" node=pve2 art=qemu vmid=151 aufgabe=qmclone felder=1\n"));
  EXPECT_THAT(k.out(), Not(HasSubstr("vmid=150 ")));

  // the write carried the digest of the configuration it was based on
  const Json writes = sim_.Ctl("GET", "/writes");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0]["fields"].contains("digest"));
  EXPECT_EQ(writes[0]["status"], 200);
}

TEST_F(EndToEnd, FailedTaskHoldsTheMarkAndIsRetried) {
  // A (create of 160) fails to be written once; B (clone 161) ends after it and succeeds.
  sim_.Ctl("POST", "/faults", {{"method", "PUT"}, {"path", "/nodes/pve1/qemu/160/config"}, {"status", 500},
                                {"reason", "kaputt"}, {"count", 1}});
  const Json a = sim_.Ctl("POST", "/create", {{"type", "qemu"}, {"node", "pve1"}, {"vmid", 160},
                                              {"config", {{"scsi0", "local-lvm:vm-160-disk-0,size=4G"}}}})["task"];
  const Json b = clone(9000, 161, "pve1")["task"];
  const int64_t mark = a["endtime"].get<int64_t>() - 5;
  std::filesystem::create_directories(dir_.path() + "/state");
  dir_.Write("state/state.json",
             R"({"known_vmids":[100,101,200,201,9000],"last_end_time":)" + std::to_string(mark) + "}");

  Korvane k(dir_, {"-config", writeConfig("")}, env());
  ASSERT_TRUE(waitForMark(b["endtime"].get<int64_t>())) << k.out();
  EXPECT_EQ(k.terminate(), 0);
  const std::string out = k.out();
  EXPECT_THAT(out, HasSubstr("msg=\"aufgabe nicht verarbeitet\" upid=" + a["upid"].get<std::string>() +
                             " fehler=\"konfiguration von qemu 160 schreiben: proxmox antwortete mit 500 kaputt"));
  // B is handled again while A holds the mark, then both are done
  const std::string handledB = "msg=\"gast fertiggestellt, regeln werden geprüft\" node=pve1 art=qemu vmid=161";
  EXPECT_NE(out.find(handledB), out.rfind(handledB));
  EXPECT_THAT(out, HasSubstr("vmid=160 aufgabe=qmcreate felder=1\n"));
  EXPECT_EQ(guest(160)["scsi0"], "local-lvm:vm-160-disk-0,discard=on,mbps_rd=300,mbps_wr=200,size=4G");
}

TEST_F(EndToEnd, LocalModeWatchesOnlyItsOwnNodeAndStopsARunningPvesh) {
  Korvane k(dir_, {"-config", writeConfig("node: pve1\n", "local")}, env());
  ASSERT_TRUE(k.waitFor("msg=\"beobachtung gestartet\"")) << k.err();
  EXPECT_THAT(k.out(), HasSubstr("modus=local umfang=\"nur node pve1\""));
  nextSecond();
  clone(9000, 170, "pve2");  // lives on another node: not ours
  clone(9000, 171, "pve1");
  ASSERT_TRUE(k.waitFor("msg=\"konfiguration ergänzt\" node=pve1 art=qemu vmid=171")) << k.out() << k.err();
  EXPECT_EQ(guest(170)["scsi0"], "local-lvm:base-9000-disk-0/vm-170-disk-0,size=8G");

  // the next poll's pvesh hangs; SIGTERM kills it and ends the service cleanly
  sim_.Ctl("POST", "/faults", {{"path", "/cluster/tasks"}, {"delay_ms", 8000}});
  for (int i = 0; i < 200 && sim_.Ctl("GET", "/faults")[0]["hits"] == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(k.terminate(), 0);
  EXPECT_EQ(k.err(), "");
  EXPECT_THAT(k.out(), HasSubstr("msg=\"durchlauf fehlgeschlagen\" fehler=\"aufgaben abrufen: pvesh get /cluster/tasks "
                                 "--output-format json: signal: killed\"\n"));
}

TEST_F(EndToEnd, SweepSummarisesAndFailsWhenAGuestFails) {
  sim_.Ctl("POST", "/faults", {{"method", "GET"}, {"path", "/nodes/pve1/qemu/101/config"}, {"status", 500},
                                {"reason", "gesperrt"}});
  auto r = simtest::RunProcess({KORVANE_BINARY, "-config", writeConfig(""), "-sweep", "-debug"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("msg=\"durchlauf über alle vorhandenen gäste\" anzahl=5 \"im cluster\"=5 "
                               "\"nur eigener node\"=false regeln=\"io_limits=enforce discard=enforce ssd=off "
                               "iothread=off guest_agent=report startup=off net_rate=off\"\n"));
  EXPECT_THAT(r.out, HasSubstr("msg=\"durchlauf abgeschlossen\" geprüft=5 angepasst=2 fehlgeschlagen=1\n"));
  EXPECT_THAT(r.out, HasSubstr("level=DEBUG msg=\"regel greift nicht\" node=pve1 art=qemu vmid=100 name=web01 "
                               "regel=guest_agent feld=agent grund=\"bereits gesetzt: 1\"\n"));
  EXPECT_THAT(r.err, HasSubstr(" ERROR dienst beendet fehler=\"1 von 5 gästen konnten nicht angepasst werden\"\n"));
  EXPECT_EQ(guest(100)["scsi0"], "local-lvm:vm-100-disk-0,discard=on,iothread=1,mbps_rd=300,mbps_wr=200,size=32G");
  EXPECT_FALSE(std::filesystem::exists(statePath()));  // the sweep does not touch the mark
}

}  // namespace
