#pragma once
// What the helpers ask of the test runner around them: the running test's
// name, whether it has failed so far, and a way to fail it. Test binaries
// link the GoogleTest runner; elsewhere (a benchmark) the plain one answers:
// no test name, nothing failed, problems printed to stderr.

#include <string>

namespace korvane::testing {

class TestRunner {
 public:
  virtual ~TestRunner() = default;
  virtual std::string CurrentTest() const { return ""; }
  virtual bool Failed() const { return false; }
  virtual void Fail(const std::string& problem) const;
};

const TestRunner& Runner();
// The runner must outlive every helper that asks it.
void SetRunner(const TestRunner& runner);

}  // namespace korvane::testing
