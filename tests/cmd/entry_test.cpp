#include <sys/prctl.h>

#include <gtest/gtest.h>

#include "cmd/app.h"

namespace korvane::cmd {
namespace {

// The process holds the API token's secret: a core dump would write it to disk.
TEST(EntryTest, ProcessIsNotDumpable) {
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 1);  // as every test process starts
  EXPECT_EQ(Main({"-version"}), 0);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
}

}  // namespace
}  // namespace korvane::cmd
