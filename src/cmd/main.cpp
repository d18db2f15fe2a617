#include <malloc.h>

#include <string>
#include <vector>

#include "cmd/app.h"

int main(int argc, char** argv) {
  // Each poll reads the cluster's task list into buffers of several MiB.
  // Fixed thresholds make such buffers come from mmap and go back to the
  // system when freed, so an idle service does not keep the peak resident.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return korvane::cmd::Main(args);
}
