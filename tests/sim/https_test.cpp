// HTTPS with the certificate the simulator makes at start.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/sim_server.h"

namespace korvane::testing {
namespace {

// --cert-file makes the server write the certificate it creates to that path, where the test can
// read it.
SimServer::Options httpsOptions(const std::string& certFile) {
  SimServer::Options o;
  o.https = true;
  o.extraArgs = {"--cert-file", certFile};
  return o;
}

TEST(PvesimHttps, ServesWithVerificationOff) {
  TempDir dir;
  SimServer sim(httpsOptions((dir / "cert.pem").string()));
  // rfind at position 0 is a starts-with check.
  EXPECT_EQ(sim.URL().rfind("https://", 0), 0u);
  auto nodes = sim.Get("/nodes");
  EXPECT_EQ(nodes.size(), 3u);
  // HTTPS does not bypass the token check: a client without the token gets 401.
  auto refused = sim.Client(false).Get("/api2/json/nodes");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST(PvesimHttps, CertificateHoldsForLocalhostAndLoopbackAddress) {
  TempDir dir;
  std::string cert = (dir / "cert.pem").string();
  SimServer sim(httpsOptions(cert));
  EXPECT_NE(ReadFile(cert).find("BEGIN CERTIFICATE"), std::string::npos);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // Verifies against the written certificate as the trusted CA. Success for both names shows it
    // is valid for the loopback address and for localhost.
    httplib::SSLClient trusting(host, sim.Port());
    trusting.set_ca_cert_path(cert.c_str());
    trusting.enable_server_certificate_verification(true);
    auto res = trusting.Get("/api2/json/version", {{"Authorization", kAuthHeader}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // With only the system's trust store, verification fails: the certificate is self-signed.
  httplib::SSLClient strict("127.0.0.1", sim.Port());
  strict.enable_server_certificate_verification(true);
  EXPECT_FALSE(strict.Get("/api2/json/version"));
}

}  // namespace
}  // namespace korvane::testing
