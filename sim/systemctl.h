// The systemctl front: the simulator binary started under the name "systemctl"
// answers `show` and `restart` for the units of a running simulator
// (PVESIM_URL, token from PVESIM_TOKEN) with systemctl's output, messages and
// exit statuses. One process, no children: killing it ends the call.
#pragma once

namespace pvesim {

int RunSystemctl(int argc, char** argv);

}  // namespace pvesim
