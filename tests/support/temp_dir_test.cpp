// The per-test directory: named after the test, removed when it passed, kept
// when it failed.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include "support/test_runner.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Answers as if the running test had failed.
class FailedRunner final : public TestRunner {
 public:
  // Only Failed is overridden; CurrentTest keeps the base answer, an empty name.
  bool Failed() const override { return true; }
};

TEST(TempDir, NamedAfterTheTestAndRemovedWhenItPassed) {
  fs::path path;
  {
    TempDir dir("extra/part");
    path = dir.Path();
    EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
    // rfind at position 0 is a prefix check; the label's slash shows up as '_'.
    EXPECT_EQ(path.filename().string().rfind("korvane-TempDir.NamedAfterTheTestAndRemovedWhenItPassed-extra_part-", 0),
              0u)
        << path;
    // A nested file shows that removal takes whole subtrees.
    dir.Write("a/b/file", "text");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, WritesAndReadsFiles) {
  TempDir dir;
  const fs::path file = dir.Write("sub/dir/script", "#!/bin/sh\n", fs::perms::owner_all);
  EXPECT_EQ(file, dir / "sub/dir/script");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_all);
  EXPECT_EQ(dir.Read("sub/dir/script"), "#!/bin/sh\n");
  dir.Write("sub/dir/script", std::string("a\0b", 3));  // replaced whole
  EXPECT_EQ(dir.Read("sub/dir/script"), std::string("a\0b", 3));
  EXPECT_EQ(dir.Read("missing"), "");
  // "script" is a regular file, so a path below it cannot be made and Write throws.
  EXPECT_THROW(dir.Write("sub/dir/script/below", "x"), std::exception);
}

TEST(TempDir, KeptWhenTheTestFailedOrWhenAsked) {
  const TestRunner& real = Runner();
  const FailedRunner failed;
  fs::path kept, removed, asked;
  // The destructors at the block's end ask the runner, so it must still be the failing one there
  // and be restored only afterwards.
  SetRunner(failed);
  {
    TempDir keep;
    TempDir remove("", TempDir::OnFailure::Remove);
    kept = keep.Path();
    removed = remove.Path();
  }
  SetRunner(real);
  {
    TempDir dir;
    dir.Keep();
    asked = dir.Path();
  }
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_TRUE(fs::exists(asked));
  // These directories outlive the test on purpose, so they are removed here by hand.
  fs::remove_all(kept);
  fs::remove_all(asked);
}

}  // namespace
}  // namespace korvane::testing
