// Built with -ffp-contract=off: a fused multiply-add would round differently and move the last
// digits of the results.
#include "plugins/utility/CoordinateConverter.h"

#include <cmath>
#include <limits>

namespace portico::plugins {
namespace {

// Degrees to radians, with more digits than `p` below. The two are not interchangeable: using one
// for the other would change the last digits of the results.
constexpr double rad = 0.0174532925199433;
constexpr double a = 6378245.0;
constexpr double ee = 0.00669342;
constexpr double p = 3.1415926;
constexpr double w = 0.6667;

// Truncates toward zero into a signed 32-bit integer, clamping beyond the range; NaN gives 0.
int32_t toInt(double v) {
  // NaN is tested first because it fails both comparisons below, and casting it to an integer is
  // undefined, as is casting a value out of range.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

double sinYj(double v) { return CoordinateConverter::yj_sin2_setX(v); }

}  // namespace

double CoordinateConverter::yj_sin2_setX(double x) {
  int f = 0;
  double v = x;
  if (v < 0) {
    v = -v;
    f = 1;
  }
  // Takes off whole turns: 7 holds one, which leaves about 0.7168. What lies past half a turn then
  // loses pi and flips the sign, since sin(v) = -sin(v - pi): 4 becomes about 0.8584 with `f` set
  // to 1.
  v = v - toInt(v / 6.28318530717959) * 6.28318530717959;
  if (v > 3.141592653589793) {
    v = v - 3.141592653589793;
    f = f == 1 ? 0 : 1;
  }
  // Taylor series up to the 11th power; `s` holds the current odd power of v and the factors are
  // 1/3! to 1/11!. Near pi it is off by about 0.0004, so std::sin would give other results.
  double t = v * v;
  double s = v;
  s = s * t;
  double r = v - s * 0.166666666666667;
  s = s * t;
  r = r + s * 0.00833333333333333;
  s = s * t;
  r = r - s * 0.000198412698412698;
  s = s * t;
  r = r + s * 2.75573192239859e-06;
  s = s * t;
  r = r - s * 2.50521083854417e-08;
  return f == 1 ? -r : r;
}

double CoordinateConverter::random_yj() {
  casm_rr_ = 314159269.0 * casm_rr_ + 453806245.0;
  // Keeps the remainder modulo 2, halved on the next line, so a state in [0, 1) stays there. From
  // 0: 453806245 leaves 1, giving 0.5.
  casm_rr_ = casm_rr_ - toInt(casm_rr_ / 2.0) * 2.0;
  casm_rr_ = casm_rr_ / 2.0;
  return casm_rr_;
}

double CoordinateConverter::Transform_yj5_setX(double x, double y) {
  double t = (300.0 + 1.0 * x) + 2.0 * y;
  t = t + (0.1 * x) * x;
  t = t + (0.1 * x) * y;
  // The double root is the square root of |x|, so points west of the origin (negative x) give no
  // NaN.
  t = t + 0.1 * std::sqrt(std::sqrt(x * x));
  t = t + (20.0 * sinYj(18.849555921538762 * x) + 20.0 * sinYj(6.283185307179588 * x)) * w;
  t = t + (20.0 * sinYj(3.141592653589794 * x) + 40.0 * sinYj(1.047197551196598 * x)) * w;
  t = t + (150.0 * sinYj(0.2617993877991495 * x) + 300.0 * sinYj(0.1047197551196598 * x)) * w;
  return t;
}

double CoordinateConverter::Transform_yjy5_setX(double x, double y) {
  double t = (-100.0 + 2.0 * x) + 3.0 * y;
  t = t + (0.2 * y) * y;
  t = t + (0.1 * x) * y;
  t = t + 0.2 * std::sqrt(std::sqrt(x * x));
  t = t + (20.0 * sinYj(18.849555921538762 * x) + 20.0 * sinYj(6.283185307179588 * x)) * w;
  // From here the waves run along y, while the line above still uses x.
  t = t + (20.0 * sinYj(3.141592653589794 * y) + 40.0 * sinYj(1.047197551196598 * y)) * w;
  t = t + (160.0 * sinYj(0.2617993877991495 * y) + 320.0 * sinYj(0.1047197551196598 * y)) * w;
  return t;
}

double CoordinateConverter::Transform_jy5_setX(double x, double xx) {
  double n = std::sqrt(1.0 - (ee * sinYj(x * rad)) * sinYj(x * rad));
  // Metres over the radius of the parallel at this latitude, turned into degrees: at the equator
  // 100 metres give about 0.0009.
  return (xx * 180.0) / (((a / n) * std::cos(x * rad)) * p);
}

double CoordinateConverter::Transform_jyj5_setX(double x, double yy) {
  double mm = 1.0 - (ee * sinYj(x * rad)) * sinYj(x * rad);
  // `mm` times its root is the power 1.5 in the meridian's radius of curvature.
  double m = (a * (1.0 - ee)) / (mm * std::sqrt(mm));
  return (yy * 180.0) / (m * p);
}

void CoordinateConverter::IniCasm_SetW_time(double time, double lng, double lat) {
  casm_t1_ = time;
  casm_t2_ = time;
  // The seed is the remainder of the time by 0.357: 1000 gives about 0.043. Time 0 would leave 0
  // and takes 0.3 instead.
  casm_rr_ = time - toInt(time / 0.357) * 0.357;
  if (time == 0) casm_rr_ = 0.3;
  casm_x1_ = lng;
  casm_x2_ = lng;
  casm_y1_ = lat;
  casm_y2_ = lat;
  casm_f_ = 3.0;
}

std::optional<XYPoint> CoordinateConverter::wgtochina_lb_setWg_flag(int32_t flag, int32_t lng,
                                                                    int32_t lat, int32_t heit,
                                                                    int32_t /*week*/,
                                                                    int32_t time) {
  if (heit > 5000) return std::nullopt;
  double x = lng / kUnitsPerDegree;
  double y = lat / kUnitsPerDegree;
  if (x < 72.004) return std::nullopt;
  if (x > 137.8347) return std::nullopt;
  if (y < 0.8293) return std::nullopt;
  if (y > 55.8271) return std::nullopt;

  if (flag == 0) {
    IniCasm_SetW_time(time, lng, lat);
    return XYPoint(lng, lat);
  }

  casm_t2_ = time;
  double dt = (casm_t2_ - casm_t1_) / 1000.0;
  // Makes the current time and position the reference and adds 3 to the counter. From 0 that gives
  // 3, which arms the speed test; from 3 it gives 6, which does not.
  auto advance = [this] {
    casm_t1_ = casm_t2_;
    casm_f_ = casm_f_ + 1;
    casm_x1_ = casm_x2_;
    casm_f_ = casm_f_ + 1;
    casm_y1_ = casm_y2_;
    casm_f_ = casm_f_ + 1;
  };
  if (dt <= 0) {
    advance();
  } else if (dt > 120) {
    if (casm_f_ == 3) {
      casm_f_ = 0;
      casm_x2_ = lng;
      casm_y2_ = lat;
      double dx = casm_x2_ - casm_x1_;
      double dy = casm_y2_ - casm_y1_;
      double speed = std::sqrt(dx * dx + dy * dy) / dt;
      // Returns before advance(), so the counter stays 0 and the old reference time remains; the
      // next call more than 120 seconds after it skips the test and advances. Example: 520000
      // units in 130 seconds are 4000 per second, refused.
      if (speed > 3185) return std::nullopt;
    }
    advance();
  }

  double e = Transform_yj5_setX(x - 105.0, y - 35.0);
  double d = Transform_yjy5_setX(x - 105.0, y - 35.0);
  double h = heit;
  // The first random value belongs to the east offset and the second to the north one; swapping
  // the two lines would change both. A height of 1000 adds 1 metre.
  e = ((e + h * 0.001) + sinYj(time * rad)) + random_yj();
  d = ((d + h * 0.001) + sinYj(time * rad)) + random_yj();
  return XYPoint((x + Transform_jy5_setX(y, e)) * kUnitsPerDegree,
                 (y + Transform_jyj5_setX(y, d)) * kUnitsPerDegree);
}

std::optional<XYPoint> CoordinateConverter::getEncryXYPoint_setX(double x, double y) {
  // toInt cuts the degrees to whole units. Flag 1 leaves the state as it is, so a second call on
  // the same object draws new jitter and answers a slightly different point.
  std::optional<XYPoint> point =
      wgtochina_lb_setWg_flag(1, toInt(x * kUnitsPerDegree), toInt(y * kUnitsPerDegree), 0, 0, 0);
  if (!point) return std::nullopt;
  return XYPoint(point->x() / kUnitsPerDegree, point->y() / kUnitsPerDegree);
}

}  // namespace portico::plugins
