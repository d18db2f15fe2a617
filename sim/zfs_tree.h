// Pool status trees as Proxmox VE builds them from `zpool status -P`: the
// root (the pool, no counters) holds the pool's own vdev with the top-level
// vdevs, and beside it the sections logs, special, dedup, cache and spares,
// whose header rows carry neither state nor counters. Every row has `msg`.
#pragma once

#include <string>
#include <vector>

#include "json_out.h"

namespace pvesim::zfs {

// Error counters as numbers; Proxmox VE turns zpool's "1.2K" into 1.2.
struct Counters {
  Json read = 0, write = 0, cksum = 0;
};

// A disk or partition (leaf 1).
Json Device(std::string name, std::string state = "ONLINE", Counters counters = {}, std::string msg = "");
// A spare as zpool lists it while unused: AVAIL, no counters.
Json Spare(std::string name);
// A group such as mirror-0 or raidz2-0, and the pool's own vdev (leaf 0).
Json Group(std::string name, std::string state, std::vector<Json> children, Counters counters = {},
           std::string msg = "");
// A section header: logs, special, dedup, cache or spares.
Json Section(std::string name, std::vector<Json> children);

struct Pool {
  std::string name, state = "ONLINE";
  std::vector<Json> vdevs;     // top-level vdevs below the pool's own vdev
  std::vector<Json> sections;  // Section(...) rows beside it
  std::string scan = "none requested";
  std::string errors = "No known data errors";
  std::string status, action;  // left out when empty
};

// The answer of GET /nodes/{node}/disks/zfs/{pool}.
Json Status(const Pool& pool);

}  // namespace pvesim::zfs
