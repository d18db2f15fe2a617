// The child-process helper: what the child gets (arguments, environment,
// stdin, signals, descriptors) and what the test gets back.
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/files.h"
#include "support/temp_dir.h"

namespace korvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The trailing "sh" becomes the script's $0, and argv[0] must be a full path because PATH is not
// searched.
Command sh(const std::string& script) { return Command{.argv = {"/bin/sh", "-c", script, "sh"}}; }

TEST(Process, StreamsAndExitStatus) {
  auto r = RunProcess(sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, EnvironmentIsInheritedWithChanges) {
  ::setenv("KORVANE_TEST_KEPT", "kept", 1);
  ::setenv("KORVANE_TEST_REPLACED", "old", 1);
  ::setenv("KORVANE_TEST_REMOVED", "there", 1);
  // ${KORVANE_TEST_REMOVED-unset} prints "unset" only when the variable is absent, not when it is
  // empty. grep -c counts the KORVANE_TEST_REPLACED entries to show that the inherited one was
  // dropped rather than kept beside the new one.
  Command c = sh(R"(echo "$KORVANE_TEST_KEPT|$KORVANE_TEST_REPLACED|${KORVANE_TEST_REMOVED-unset}|$KORVANE_TEST_NEW";
                    env | grep -c '^KORVANE_TEST_REPLACED=')");
  // The value "a b=c" checks that only the text before the first '=' is taken as the name.
  c.env = {"KORVANE_TEST_REPLACED=new", "KORVANE_TEST_NEW=a b=c"};
  c.unsetEnv = {"KORVANE_TEST_REMOVED"};
  auto r = RunProcess(c);
  ::unsetenv("KORVANE_TEST_KEPT");
  ::unsetenv("KORVANE_TEST_REPLACED");
  ::unsetenv("KORVANE_TEST_REMOVED");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kept|new|unset|a b=c\n1\n");
}

TEST(Process, StdinIsTheInputOrEmpty) {
  Command c = sh("cat");
  // The length 16 keeps the NUL byte between "zwei" and "drei" (7 + 5 + 4 bytes), so the input
  // must reach cat as raw bytes, not as a C string.
  c.input = std::string("line 1\nzwei\0drei", 16);
  EXPECT_EQ(RunProcess(c).out, c.input);
  // With no input, stdin is /dev/null, so cat ends at once and the descriptor's link names that
  // file.
  EXPECT_EQ(RunProcess(sh("cat; readlink /proc/self/fd/0")).out, "/dev/null\n");
}

TEST(Process, StreamsGoWhereTheCommandSaysAndCanBeReadWhileItRuns) {
  TempDir dir;
  Command c = sh("echo started; echo warned >&2; exec sleep 30");
  c.streams = dir / "logs" / "child";
  Process child(c);
  // Out() reads the file on each call, so polling sees output while the child is still sleeping.
  ASSERT_TRUE(WaitUntil([&] { return child.Out() == "started\n"; }));
  EXPECT_EQ(dir.Read("logs/child.out"), "started\n");
  EXPECT_TRUE(WaitUntil([&] { return child.Err() == "warned\n"; }));
  EXPECT_FALSE(child.Poll().has_value());
  // exec replaced the shell with sleep, so SIGTERM ends sleep itself and the status is 128 plus
  // SIGTERM. The later Poll returns the stored status.
  EXPECT_EQ(child.Stop(), 128 + SIGTERM);
  EXPECT_EQ(child.Poll(), 128 + SIGTERM);
}

TEST(Process, OverrunIsKilled) {
  Process child(sh("exec sleep 30"));
  const pid_t pid = child.Pid();
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(50)), Process::kTimedOut);
  // Signal 0 only tests whether the pid exists, so -1 shows that Wait killed and reaped the child.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: gone
  EXPECT_EQ(RunProcess(sh("sleep 30"), std::chrono::milliseconds(50)).status, Process::kTimedOut);
}

TEST(Process, SignalsEndTheChild) {
  for (int sig : {SIGINT, SIGKILL, SIGUSR1}) {
    Process child(sh("echo up; exec sleep 30"));
    // Waiting for "up" makes sure the shell has run before the signal is sent.
    ASSERT_TRUE(WaitUntil([&] { return child.Out() == "up\n"; }));
    child.Signal(sig);
    EXPECT_EQ(child.Wait(), 128 + sig) << sig;
  }
}

// Blocked and ignored signals and open descriptors of the test stay with it.
TEST(Process, ChildStartsClean) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // The test blocks SIGTERM and ignores SIGINT, then expects all-zero SigBlk and SigIgn in the
  // child. This shows that Process resets both.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldInt = ::signal(SIGINT, SIG_IGN);
  const int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(inherited, 3);

  auto mask = RunProcess({.argv = {"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}});
  // $$ is the shell's own pid, so the listing shows the child's descriptors, which must not
  // include the inherited number.
  auto fds = RunProcess(sh("ls /proc/$$/fd"));

  ::close(inherited);
  ::signal(SIGINT, oldInt);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(mask.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // The leading newline makes the match cover a whole line, so descriptor 3 does not match 13.
  EXPECT_THAT("\n" + fds.out, ::testing::Not(HasSubstr("\n" + std::to_string(inherited) + "\n")));
}

TEST(Process, StartFailuresAreErrors) {
  TempDir dir;
  // The script has a shebang but the test expects Permission denied from exec.
  const auto plain = dir.Write("plain", "#!/bin/sh\necho hi\n");
  struct Case {
    std::string program;
    std::string message;
  };
  const Case cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {plain.string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    try {
      // The child's exec error comes back through the report pipe, so the constructor throws
      // instead of returning a child that exits 127.
      Process child({.argv = {c.program}});
      ADD_FAILURE() << c.program << " started";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith("start " + c.program + ": "));
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // An empty argv is refused before any fork.
  EXPECT_THROW(Process({}), std::runtime_error);
}

}  // namespace
}  // namespace korvane::testing
