/*
 * Pins the numbers CoordinateConverter gives, down to the sixth decimal, and the state it carries
 * from call to call. Degrees go in through getEncryXYPoint_setX; wgtochina_lb_setWg_flag takes
 * integers of 3686400 units to a degree, where flag 0 starts the state afresh and flag 1 converts
 * against it. Since earlier calls change later results, a case that must stand alone gets a new
 * converter.
 */
#include "plugins/utility/CoordinateConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace portico::plugins {
namespace {

std::string format(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", v);
  return buffer;
}

TEST(CoordinateConverterTest, ConvertsAndMovesTheJitterOnEachCall) {
  CoordinateConverter converter;
  auto first = converter.getEncryXYPoint_setX(116.397, 39.908);
  ASSERT_TRUE(first);
  EXPECT_EQ(format(first->x()), "116.403249");
  EXPECT_EQ(format(first->y()), "39.909410");
  auto second = converter.getEncryXYPoint_setX(116.397, 39.908);
  ASSERT_TRUE(second);
  EXPECT_EQ(format(second->x()), "116.403247");
  EXPECT_EQ(format(second->y()), "39.909407");
  EXPECT_EQ(converter.casm_f(), 6.0);  // time 0 is never later than the previous fix
  // A new converter starts over.
  auto fresh = CoordinateConverter().getEncryXYPoint_setX(116.397, 39.908);
  ASSERT_TRUE(fresh);
  // Equal to the last bit, not just to six decimals: the jitter comes from the converter's own
  // starting state, not from a clock or a shared generator.
  EXPECT_EQ(fresh->y(), first->y());
}

TEST(CoordinateConverterTest, AnswersNoPointOutsideTheBox) {
  struct Case {
    double x, y;
    bool converted;
  };
  const Case cases[] = {
      {116.0, 55.8271, true}, {116.0, 55.8272, false}, {72.0, 39.0, false},  {137.8347, 39.0, true},
      {137.9, 39.0, false},   {116.0, 0.82, false},    {116.0, 60.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y);
    EXPECT_EQ(CoordinateConverter().getEncryXYPoint_setX(c.x, c.y).has_value(), c.converted);
  }
  // 116 and 39 degrees lie inside the box, so it is the fourth argument, 5001, that gets this call
  // refused.
  EXPECT_FALSE(
      CoordinateConverter().wgtochina_lb_setWg_flag(1, 116 * 3686400, 39 * 3686400, 5001, 0, 0));
}

TEST(CoordinateConverterTest, FlagZeroResetsTheState) {
  CoordinateConverter converter;
  ASSERT_TRUE(converter.getEncryXYPoint_setX(116.397, 39.908));
  const int32_t lng = 116 * 3686400, lat = 39 * 3686400;
  auto point = converter.wgtochina_lb_setWg_flag(0, lng, lat, 0, 0, 0);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->x(), lng);
  EXPECT_EQ(point->y(), lat);
  EXPECT_EQ(converter.casm_f(), 3.0);
  EXPECT_EQ(converter.casm_rr(), 0.3);
  EXPECT_EQ(converter.casm_x1(), lng);
  EXPECT_EQ(converter.casm_y2(), lat);
  // 1000 / 0.357 is about 2801.1, so 2801 whole steps (999.957) come off and 0.043 stays in
  // casm_rr; time 0 gave 0.3 instead.
  converter.IniCasm_SetW_time(1000, lng, lat);
  EXPECT_DOUBLE_EQ(converter.casm_rr(), 1000 - 2801 * 0.357);
}

TEST(CoordinateConverterTest, SpeedFilterRefusesAJumpAfterTwoMinutes) {
  CoordinateConverter converter;
  const int32_t lng = 116 * 3686400, lat = 39 * 3686400;
  ASSERT_TRUE(converter.wgtochina_lb_setWg_flag(0, lng, lat, 0, 0, 0));
  // 121 s later, one degree away: 3686400 units / 121 s is far above 3185.
  EXPECT_FALSE(converter.wgtochina_lb_setWg_flag(1, lng + 3686400, lat, 0, 0, 121000));
  // A refusal leaves 0.0 here, where the accepted move below, about 8 units a second (1000 / 121),
  // leaves 3.0.
  EXPECT_EQ(converter.casm_f(), 0.0);
  // A small move at the same pace passes.
  CoordinateConverter slow;
  ASSERT_TRUE(slow.wgtochina_lb_setWg_flag(0, lng, lat, 0, 0, 0));
  EXPECT_TRUE(slow.wgtochina_lb_setWg_flag(1, lng + 1000, lat, 0, 0, 121000));
  EXPECT_EQ(slow.casm_f(), 3.0);
  EXPECT_EQ(slow.casm_t1(), 121000.0);
}

TEST(CoordinateConverterTest, PrimitivesFollowTheirDefinitions) {
  CoordinateConverter converter;
  EXPECT_EQ(converter.random_yj(), 0.5);
  EXPECT_EQ(converter.random_yj(), 0.75);
  EXPECT_EQ(converter.r_yj(), 0);
  EXPECT_EQ(CoordinateConverter::yj_sin2_setX(0), 0);
  EXPECT_NEAR(CoordinateConverter::yj_sin2_setX(1.0), std::sin(1.0), 1e-9);
  // -4 lies below -pi, so this covers a negative angle beyond half a turn, with a tolerance a
  // thousand times wider than for 1.0.
  EXPECT_NEAR(CoordinateConverter::yj_sin2_setX(-4.0), std::sin(-4.0), 1e-6);
}

}  // namespace
}  // namespace portico::plugins
