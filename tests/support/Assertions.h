#pragma once

#include <gtest/gtest.h>

#include "base/Result.h"

namespace portico::testing {

template <typename R>
::testing::AssertionResult isOk(const R& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "error " << result.error().domain() << " " << result.error().code() << ": "
         << result.error().localizedDescription();
}

}  // namespace portico::testing

// Asserts that a Result (or Status) is a success, printing the error otherwise.
#define ASSERT_OK(expr) ASSERT_TRUE(::portico::testing::isOk(expr))
#define EXPECT_OK(expr) EXPECT_TRUE(::portico::testing::isOk(expr))
