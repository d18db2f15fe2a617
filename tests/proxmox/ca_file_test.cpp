// The REST client against HTTPS servers whose certificates a CA of their own
// signed, as a node's certificate is signed by its cluster's CA: trusted
// through the CA file, refused without it or with another CA, and the host
// name still checked.

#include "proxmox/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "support/sim_server.h"
#include "support/temp_dir.h"

namespace korvane::proxmox {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using korvane::testing::SimServer;
using korvane::testing::TempDir;

// Requests to the test servers never go through a proxy from the environment.
[[maybe_unused]] const bool kNoProxy = ::setenv("no_proxy", "127.0.0.1,localhost", 1) == 0;

constexpr const char* kTokenID = "root@pam!korvane";
constexpr const char* kSecret = "s3cret";  // the simulator's default token

std::unique_ptr<SimServer> serverWithCA(const std::filesystem::path& caDir) {
  SimServer::Options options;
  options.https = true;
  options.extraArgs = {"--ca-dir", caDir.string()};
  return std::make_unique<SimServer>(options);
}

template <class R>
std::string errorOf(const R& result) {
  return result ? std::string("<kein fehler>") : result.error().Message();
}

class CAFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path caDir_ = dir_ / "ca";
  std::unique_ptr<SimServer> server_ = serverWithCA(caDir_);
  std::string caFile_ = (caDir_ / "ca.pem").string();
  std::stop_source stop_;
};

TEST_F(CAFileTest, TheClusterCAIsTrustedUnderEveryNameOfTheServer) {
  for (std::string host : {"127.0.0.1", "localhost"}) {
    APIClient client = NewAPIClient(fmt::format("https://{}:{}", host, server_->Port()), kTokenID, kSecret,
                                    /*insecure=*/false, caFile_);
    auto nodes = client.Nodes(stop_.get_token());
    ASSERT_TRUE(nodes) << host << ": " << nodes.error().Message();
    EXPECT_FALSE(nodes->empty());
    EXPECT_TRUE(client.UpdateGuestConfig(stop_.get_token(), "pve1", kQemu, 100, {{"onboot", "1"}})) << host;
  }

  // A restarted server keeps its CA: the same file still does.
  server_.reset();
  server_ = serverWithCA(caDir_);
  APIClient client = NewAPIClient(server_->URL(), kTokenID, kSecret, false, caFile_);
  auto nodes = client.Nodes(stop_.get_token());
  EXPECT_TRUE(nodes) << nodes.error().Message();
}

TEST_F(CAFileTest, WithoutTheClusterCAVerificationRefuses) {
  // A server of another cluster, with a CA of its own.
  TempDir other("other");
  auto stranger = serverWithCA(other / "ca");
  struct Case {
    std::string what;
    std::string url;
    std::string caFile;
  } cases[] = {
      {"another CA", stranger->URL(), caFile_},
      {"the system's store", server_->URL(), ""},
  };
  for (const Case& c : cases) {
    APIClient client = NewAPIClient(c.url, kTokenID, kSecret, false, c.caFile);
    std::string error = errorOf(client.Nodes(stop_.get_token()));
    EXPECT_THAT(error, StartsWith("nodes abrufen: anfrage senden: ")) << c.what;
    EXPECT_THAT(error, HasSubstr("certificate")) << c.what;
  }
  // Skipping verification still reaches either.
  for (const Case& c : cases) {
    APIClient client = NewAPIClient(c.url, kTokenID, kSecret, /*insecure=*/true, c.caFile);
    EXPECT_TRUE(client.Nodes(stop_.get_token())) << c.what;
  }
}

TEST_F(CAFileTest, AMissingCAFileIsNamed) {
  std::string missing = (dir_ / "nowhere.pem").string();
  APIClient client = NewAPIClient(server_->URL(), kTokenID, kSecret, false, missing);
  std::string error = errorOf(client.Nodes(stop_.get_token()));
  EXPECT_THAT(error, StartsWith("nodes abrufen: anfrage senden: "));
  EXPECT_THAT(error, HasSubstr(missing));
}

// A certificate of the trusted CA, but for another name than the address.
TEST_F(CAFileTest, TheHostNameIsStillChecked) {
  std::string command = fmt::format(
      "cd {0} && printf 'subjectAltName=DNS:other.example\\n' > ext.cnf && "
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=other.example "
      "-keyout other-key.pem -out other.csr && "
      "openssl x509 -req -in other.csr -CA {1}/ca.pem -CAkey {1}/ca-key.pem -CAcreateserial -days 1 "
      "-extfile ext.cnf -out other.pem",
      dir_.Path().string(), caDir_.string());
  ASSERT_EQ(std::system((command + " >openssl.log 2>&1").c_str()), 0) << dir_.Read("openssl.log");

  httplib::SSLServer other((dir_ / "other.pem").c_str(), (dir_ / "other-key.pem").c_str());
  other.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[]})", "application/json");
  });
  int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  APIClient client = NewAPIClient(fmt::format("https://127.0.0.1:{}", port), kTokenID, kSecret, false, caFile_);
  std::string error = errorOf(client.Nodes(stop_.get_token()));
  other.stop();
  serving.join();
  EXPECT_THAT(error, StartsWith("nodes abrufen: anfrage senden: "));
  EXPECT_THAT(error, HasSubstr("127.0.0.1"));
}

}  // namespace
}  // namespace korvane::proxmox
