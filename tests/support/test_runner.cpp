/*
 * Holds the process-wide runner as a function-local static pointer that SetRunner replaces. Until
 * then it points at a base TestRunner: no test name, no failure, problems printed to stderr.
 */
#include "support/test_runner.h"

#include <cstdio>

namespace korvane::testing {
namespace {

const TestRunner*& current() {
  static const TestRunner plain;
  static const TestRunner* runner = &plain;
  return runner;
}

}  // namespace

void TestRunner::Fail(const std::string& problem) const { std::fprintf(stderr, "%s\n", problem.c_str()); }

const TestRunner& Runner() { return *current(); }

void SetRunner(const TestRunner& runner) { current() = &runner; }

}  // namespace korvane::testing
