// pvesim: a simulated Proxmox VE cluster for tests, the demo and benchmarks.
// The binary chooses its role by the name it was started under: "pvesh" is the
// command-line front, "systemctl" the front for the simulated units; any other
// name takes a subcommand (serve, generate, pvesh, systemctl).
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "api.h"
#include "generate.h"
#include "pvesh.h"
#include "systemctl.h"
#include "tls.h"

namespace {

void usage(std::ostream& o) {
  o << "usage: pvesim serve --scenario FILE [--listen HOST:PORT] [--https [--ca-dir DIR]] [--token ID=SECRET] ...\n"
       "       pvesim generate [--nodes N] [--guests N] [--tasks N] [--zfs-pools N] [--seed N]\n"
       "       pvesim pvesh get|set <api_path> [-key value]... [--output-format json]\n"
       "       pvesim systemctl show|restart UNIT [--timestamp=unix] [-p PROPERTY]...\n"
       "       (started as 'pvesh' or 'systemctl', the binary acts as that front directly)\n";
}

// Takes --ca-dir DIR (or --ca-dir=DIR) out of the serve arguments and has
// the TLS certificate signed by the CA kept there. False (after a message)
// when the option is incomplete or comes without --https.
bool takeCertificateAuthority(std::vector<char*>& args) {
  std::string dir;
  bool https = false, given = false;
  for (size_t i = 0; i < args.size();) {
    std::string a = args[i];
    if (a == "--https") https = true;
    if (a != "--ca-dir" && !a.starts_with("--ca-dir=")) {
      ++i;
      continue;
    }
    given = true;
    size_t taken = 1;
    if (a == "--ca-dir") {
      if (i + 1 >= args.size()) {
        std::cerr << "pvesim serve: --ca-dir needs a value\n";
        return false;
      }
      dir = args[i + 1];
      taken = 2;
    } else {
      dir = a.substr(std::strlen("--ca-dir="));
    }
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + taken));
  }
  if (!given) return true;
  if (dir.empty() || !https) {
    std::cerr << "pvesim serve: --ca-dir needs a directory and --https\n";
    return false;
  }
  pvesim::SetCertificateAuthorityDir(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argc > 0 ? argv[0] : "pvesim";
  if (auto slash = self.rfind('/'); slash != std::string::npos) self.erase(0, slash + 1);
  if (self == "pvesh") return pvesim::RunPvesh(argc, argv);
  if (self == "systemctl") return pvesim::RunSystemctl(argc, argv);

  if (argc < 2) {
    usage(std::cerr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "serve") {
    std::vector<char*> args(argv + 2, argv + argc);
    if (!takeCertificateAuthority(args)) return 2;
    return pvesim::RunServe(static_cast<int>(args.size()), args.data());
  }
  if (cmd == "generate") return pvesim::RunGenerate(argc - 2, argv + 2);
  if (cmd == "pvesh") return pvesim::RunPvesh(argc - 1, argv + 1);
  if (cmd == "systemctl") return pvesim::RunSystemctl(argc - 1, argv + 1);
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    usage(std::cout);
    return 0;
  }
  std::cerr << "pvesim: unknown command '" << cmd << "'\n";
  usage(std::cerr);
  return 2;
}
