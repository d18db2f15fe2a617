// pvesim: a simulated Proxmox VE cluster for tests, the demo and benchmarks.
// The binary chooses its role by the name it was started under: "pvesh" is the
// command-line front; any other name takes a subcommand (serve, generate, pvesh).
#include <cstring>
#include <iostream>
#include <string>

#include "api.h"
#include "generate.h"
#include "pvesh.h"

namespace {

void usage(std::ostream& o) {
  o << "usage: pvesim serve --scenario FILE [--listen HOST:PORT] [--https] [--token ID=SECRET] ...\n"
       "       pvesim generate [--nodes N] [--guests N] [--tasks N] [--seed N]\n"
       "       pvesim pvesh get|set <api_path> [-key value]... [--output-format json]\n"
       "       (started as 'pvesh', the binary acts as the pvesh front directly)\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argc > 0 ? argv[0] : "pvesim";
  if (auto slash = self.rfind('/'); slash != std::string::npos) self.erase(0, slash + 1);
  if (self == "pvesh") return pvesim::RunPvesh(argc, argv);
  // A systemctl front (show/restart of the scenario's units through
  // /_sim/units) will be chosen here the same way.

  if (argc < 2) {
    usage(std::cerr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "serve") return pvesim::RunServe(argc - 2, argv + 2);
  if (cmd == "generate") return pvesim::RunGenerate(argc - 2, argv + 2);
  if (cmd == "pvesh") return pvesim::RunPvesh(argc - 1, argv + 1);
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    usage(std::cout);
    return 0;
  }
  std::cerr << "pvesim: unknown command '" << cmd << "'\n";
  usage(std::cerr);
  return 2;
}
