// Installs GoogleTest as the runner the helpers ask, before main runs. This
// file is linked as an object into every test binary, so the installation
// cannot be dropped by the linker.
#include <gtest/gtest.h>

#include "support/test_runner.h"

namespace korvane::testing {
namespace {

class GoogleTestRunner final : public TestRunner {
 public:
  std::string CurrentTest() const override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? "" : std::string(info->test_suite_name()) + "." + info->name();
  }
  bool Failed() const override { return ::testing::Test::HasFailure(); }
  void Fail(const std::string& problem) const override { ADD_FAILURE() << problem; }
};

[[maybe_unused]] const bool installed = [] {
  static const GoogleTestRunner runner;
  SetRunner(runner);
  return true;
}();

}  // namespace
}  // namespace korvane::testing
