/*
 * Builds the client that the command-line fronts use to reach a running simulator. PVESIM_URL
 * loses its trailing slashes and a final /api2/json. The client connects with a five-second
 * timeout and no certificate checks. A set PVESIM_TOKEN becomes the Authorization header, prefixed
 * with PVEAPIToken= unless it already starts with PVEAPIToken.
 */
#include "front.h"

#include <cstdlib>

namespace pvesim {

std::expected<Simulator, std::string> SimulatorFromEnvironment() {
  const char* urlEnv = std::getenv("PVESIM_URL");
  if (!urlEnv || !*urlEnv)
    return std::unexpected("PVESIM_URL is not set (the address of a running pvesim, e.g. http://127.0.0.1:8006)");
  std::string base = urlEnv;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.size() >= 10 && base.compare(base.size() - 10, 10, "/api2/json") == 0) base.resize(base.size() - 10);

  httplib::Client client(base);
  if (!client.is_valid()) return std::unexpected("PVESIM_URL '" + std::string(urlEnv) + "' is not a usable address");
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(5, 0);
  httplib::Headers headers;
  if (const char* token = std::getenv("PVESIM_TOKEN"); token && *token) {
    std::string t = token;
    headers.emplace("Authorization", t.rfind("PVEAPIToken", 0) == 0 ? t : "PVEAPIToken=" + t);
  }
  return Simulator{base, std::move(client), std::move(headers)};
}

}  // namespace pvesim
