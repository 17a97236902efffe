#include "platform/Geometry.h"

#include <gtest/gtest.h>

#include "tests/support/CommaLocale.h"

namespace portico::platform {
namespace {

// The text forms of sizes and rectangles are what printf("%g") writes in the C locale, whatever
// the process's locale: pages and peers read them back.
TEST(GeometryTest, TextFormsKeepTheCFormUnderACommaLocale) {
  portico::testing::CommaLocale comma;
  ASSERT_NO_FATAL_FAILURE(comma.enter());
  EXPECT_EQ(stringFromSize(Size{640, 480}), "{640, 480}");
  EXPECT_EQ(stringFromSize(Size{0.5, 1234567}), "{0.5, 1.23457e+06}");
  EXPECT_EQ(stringFromRect(Rect{{-1.25, 0}, {320.5, 1e-5}}), "{{-1.25, 0}, {320.5, 1e-05}}");
}

}  // namespace
}  // namespace portico::platform
