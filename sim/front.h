// What the command-line fronts (pvesh, systemctl) share: the running simulator
// they forward to, named by PVESIM_URL, with the token from PVESIM_TOKEN.
#pragma once

#include <expected>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <httplib.h>
#pragma GCC diagnostic pop

namespace pvesim {

struct Simulator {
  std::string base;          // scheme://host:port, without /api2/json
  httplib::Client client;    // certificates are not checked
  httplib::Headers headers;  // Authorization with the token, when one is set
};

// The simulator at PVESIM_URL (http://127.0.0.1:PORT or https://..., a
// trailing /api2/json allowed). The error is a line for standard error.
std::expected<Simulator, std::string> SimulatorFromEnvironment();

}  // namespace pvesim
