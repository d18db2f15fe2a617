// The pvesh front: the simulator binary started under the name "pvesh" forwards
// get/set/create/delete to a running simulator (PVESIM_URL, token from
// PVESIM_TOKEN) and prints the payload as Proxmox VE's pvesh does: bare JSON
// with sorted keys, errors on standard error, exit status 255 on failure.
#pragma once

namespace pvesim {

int RunPvesh(int argc, char** argv);

}  // namespace pvesim
