/*
 * Checks the macros that hand an error up through functions returning Result or Status. chain and
 * moveInto are small functions built on them: each returns at its first Error and otherwise goes
 * on to its own success. The tests look at the returned code and value, and at the count of steps,
 * to see that work after a failure was skipped.
 */
#include "base/Result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace portico::base {
namespace {

Error failure(int code) { return Error::withDescription("PorticoTestErrorDomain", code, "no"); }

Result<int> number(bool ok) { return ok ? Result<int>(7) : Result<int>(failure(1)); }
Status step(bool ok, int* steps) {
  // Counted before the outcome is chosen, so a failing step counts as well.
  ++*steps;
  return ok ? Status::success() : Status(failure(2));
}

// Two steps and a value, each stopping the function at its first failure.
Result<std::string> chain(bool first, bool value, bool last, int* steps) {
  PORTICO_TRY(step(first, steps));
  // n stays usable after the macro, and an Error from a Result<int> leaves here as a
  // Result<std::string>.
  PORTICO_TRY_ASSIGN(int n, number(value));
  PORTICO_TRY(step(last, steps));
  return std::to_string(n);
}

TEST(ResultTest, TryReturnsTheFirstErrorAndGoesOnOtherwise) {
  struct Case {
    bool first, value, last;
    int code;  // 0: success
    // Counts calls of step alone; a failure in number therefore gives code 1 after one step.
    int steps;
  } cases[] = {
      {true, true, true, 0, 2},
      {false, true, true, 2, 1},
      {true, false, true, 1, 1},
      {true, true, false, 2, 2},
  };
  for (const Case& c : cases) {
    int steps = 0;
    Result<std::string> result = chain(c.first, c.value, c.last, &steps);
    EXPECT_EQ(steps, c.steps);
    if (c.code == 0) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, "7");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code(), c.code);
    }
  }
}

// A value that can only be moved reaches an existing variable.
Status moveInto(std::unique_ptr<int>& target, bool ok) {
  auto make = [ok]() -> Result<std::unique_ptr<int>> {
    if (!ok) return failure(3);
    return std::make_unique<int>(5);
  };
  PORTICO_TRY_ASSIGN(target, make());
  return Status::success();
}

TEST(ResultTest, TryAssignMovesTheValue) {
  std::unique_ptr<int> target;
  ASSERT_TRUE(moveInto(target, true).ok());
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(*target, 5);
  std::unique_ptr<int> untouched;
  EXPECT_EQ(moveInto(untouched, false).error().code(), 3);
  // The function has to return before the assignment, leaving the target as it was.
  EXPECT_EQ(untouched, nullptr);
}

}  // namespace
}  // namespace portico::base
