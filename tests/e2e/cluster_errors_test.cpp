// The first errors an admin meets against a real cluster, each with what to
// do about it, and a -check that does not wait again and again for a host
// that cannot be reached; the token secret taken from a file of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"

namespace korvane::testing {
namespace {

using ::testing::HasSubstr;

// -check of a slow run ends well within this; a run that waited for each
// request in turn would take minutes.
constexpr auto kCheckLimit = std::chrono::seconds(15);

class ClusterErrors : public EndToEnd {
 protected:
  // An api configuration for url, the secret in a file of mode 0600.
  std::string configFor(const std::string& url, const std::string& secret = "s3cret") {
    const auto secretFile = dir_.Write("token-secret", secret + "\n",
                                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return dir_.Write("config.yaml", "mode: api\nnode: pve1\nstate_file: " + statePath() + "\napi:\n  url: " + url +
                                         "\n  token_id: root@pam!korvane\n  token_secret_file: " +
                                         secretFile.string() + "\ndefaults: {iops: 500}\n")
        .string();
  }
  // The fixture's environment without the secret: the file has to give it.
  std::vector<std::string> envWithoutSecret() const {
    std::vector<std::string> vars;
    for (const auto& var : env()) {
      if (!var.starts_with("KORVANE_TOKEN_SECRET=")) vars.push_back(var);
    }
    return vars;
  }
  ProcessResult check(const std::string& config) const {
    return RunProcess({.argv = {KorvaneBinary(), "-config", config, "-check"}, .env = envWithoutSecret()},
                      kCheckLimit);
  }
};

// Every check that could not run names the cause with the hint.
void expectEveryCheckFailedWith(const ProcessResult& r, const std::string& hint) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  int failed = 0;
  for (const auto& line : Lines(r.err)) {
    if (!line.starts_with("nicht geprüft: ")) continue;
    ++failed;
    EXPECT_TRUE(line.ends_with(hint)) << line;
  }
  EXPECT_EQ(failed, 6) << r.err;
}

TEST_F(ClusterErrors, TheSecretFromItsFileReachesTheCluster) {
  auto r = check(configFor(sim_.URL()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(MaskProse(r.out), kSmallFindings);
  EXPECT_EQ(r.err, "");
}

TEST_F(ClusterErrors, EachRefusalSaysWhatToDo) {
  SimServer::Options https;
  https.https = true;
  SimServer selfSigned(https);
  expectEveryCheckFailedWith(check(configFor(selfSigned.URL())),
                             "; dem zertifikat des clusters vertrauen: api.ca_file: /etc/pve/pve-root-ca.pem");

  expectEveryCheckFailedWith(check(configFor(sim_.URL(), "falsch")),
                             "; token-id oder secret falsch, oder das token ist abgelaufen");

  // The cluster's answer to a token without the privilege a path needs.
  sim_.Ctl("POST", "/faults", {{"path", "/"}, {"match", "prefix"}, {"status", 403},
                                {"reason", "Permission check failed (/, Sys.Audit)"}, {"body", R"({"data":null})"}});
  expectEveryCheckFailedWith(check(configFor(sim_.URL())),
                             "; dem token fehlt eine berechtigung (siehe README: rechte des tokens)");
}

// A listening socket on 127.0.0.1 whose queue of connections is full, so
// that the kernel drops every further SYN: a host that never answers.
class SilentPort {
 public:
  SilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(listener_, 0), 0);
    // The one connection a backlog of 0 holds, never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~SilentPort() {
    ::close(filler_);
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A port that was just free: nothing listens there, every connection is refused.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(ClusterErrors, AnUnreachableClusterEndsTheCheckWithinOneConnectLimit) {
  SilentPort silent;
  const int ports[] = {closedPort(), silent.Port()};
  for (int port : ports) {
    SCOPED_TRACE(port);
    auto r = check(configFor("http://127.0.0.1:" + std::to_string(port)));
    ASSERT_NE(r.status, Process::kTimedOut) << "-check ended not within " << kCheckLimit.count() << "s";
    EXPECT_EQ(r.status, 1) << r.err;
    // Each check that could not run still has its line, all with the one cause.
    int failed = 0;
    for (const auto& line : Lines(r.err)) {
      if (line.starts_with("nicht geprüft: ")) ++failed;
    }
    EXPECT_EQ(failed, 6) << r.err;
    EXPECT_THAT(r.err, HasSubstr(std::to_string(port)));
  }
}

// A secret file that group or others can read: one warning at the start of
// the service, a hint in -check; a missing one refuses the configuration.
TEST_F(ClusterErrors, ASecretFileOthersCanReadIsNamedAndAMissingOneRefused) {
  const std::string config = configFor(sim_.URL());
  const auto secretFile = dir_ / "token-secret";
  std::filesystem::permissions(secretFile, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  const std::string warning = "datei " + secretFile.string() + " ist für andere lesbar";

  auto r = check(config);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Hinweis: " + warning + "\n");

  auto sweep = RunProcess({.argv = {KorvaneBinary(), "-config", config, "-sweep"}, .env = envWithoutSecret()});
  EXPECT_EQ(sweep.status, 0) << sweep.err;
  const std::vector<std::string> lines = Lines(sweep.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr(" level=WARN msg=\"" + warning + "\""));
  EXPECT_EQ(occurrences(sweep.out, warning), 1);

  std::filesystem::remove(secretFile);
  r = check(config);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("api.token_secret_file"));
  EXPECT_THAT(r.err, HasSubstr(secretFile.string()));
  EXPECT_THAT(r.err, HasSubstr(" nicht lesbar: datei nicht gefunden"));
}

}  // namespace
}  // namespace korvane::testing
