// `pvesim generate`: a large, deterministic scenario for benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "json_out.h"

namespace pvesim {

struct GenerateOptions {
  int nodes = 3;
  int64_t guests = 100;
  int64_t tasks = 1000;
  int zfsPools = 1;  // per node: rpool, then tank1, tank2, ...
  uint64_t seed = 1;
};

Json GenerateScenario(const GenerateOptions& options);
int RunGenerate(int argc, char** argv);

}  // namespace pvesim
