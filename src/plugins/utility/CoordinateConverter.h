#pragma once

#include <cstdint>
#include <optional>

namespace portico::plugins {

// A point of two doubles; a fresh point holds 0, 0.
class XYPoint {
 public:
  XYPoint() = default;
  XYPoint(double x, double y) : x_(x), y_(y) {}

  double x() const { return x_; }
  void setX(double v) { x_ = v; }
  double y() const { return y_; }
  void setY(double v) { y_ = v; }

 private:
  double x_ = 0;
  double y_ = 0;
};

// Turns a WGS-84 position into GCJ-02 offset coordinates, in one exact variant: its own series
// sine, a pseudo-random jitter from a fixed seed, a height term, and a time and speed filter. The
// arithmetic is evaluated in the order written, in double precision; the file is compiled without
// contracting multiplications and additions into fused operations, so every result matches to the
// last digit. The integer interface takes and gives units of 1/3686400 degree. The state persists
// between calls on one object, so a new converter gives the same first result for the same
// input. Not synchronised; one thread at a time.
class CoordinateConverter {
 public:
  static constexpr double kUnitsPerDegree = 3686400.0;

  // The GCJ-02 point in degrees for longitude `x` and latitude `y` in degrees, through the integer
  // transform with flag 1, height 0, week 0 and time 0; empty when the transform gives no point.
  std::optional<XYPoint> getEncryXYPoint_setX(double x, double y);

  // The integer transform (coordinates in units): flag 0 resets the state from the time and the
  // position and answers the position unchanged; any other flag advances the filter and answers
  // the offset position. Empty for a height above 5000, a position outside the box 72.004 to
  // 137.8347 east, 0.8293 to 55.8271 north (the bounds inside), or a speed above 3185 units per
  // second over more than 120 seconds while the counter is 3. `week` is not used.
  std::optional<XYPoint> wgtochina_lb_setWg_flag(int32_t flag, int32_t lng, int32_t lat,
                                                 int32_t heit, int32_t week, int32_t time);

  // The state for flag 0.
  void IniCasm_SetW_time(double time, double lng, double lat);
  // The next value of the pseudo-random sequence (0.5 and 0.75 first from the state 0).
  double random_yj();
  int32_t r_yj() const { return 0; }
  // The series sine.
  static double yj_sin2_setX(double x);
  // The east and north offsets in metres.
  static double Transform_yj5_setX(double x, double y);
  static double Transform_yjy5_setX(double x, double y);
  // The east and north offsets at latitude `x` in degrees.
  static double Transform_jy5_setX(double x, double xx);
  static double Transform_jyj5_setX(double x, double yy);

  double casm_rr() const { return casm_rr_; }
  void setCasm_rr(double v) { casm_rr_ = v; }
  double casm_t1() const { return casm_t1_; }
  void setCasm_t1(double v) { casm_t1_ = v; }
  double casm_t2() const { return casm_t2_; }
  void setCasm_t2(double v) { casm_t2_ = v; }
  double casm_x1() const { return casm_x1_; }
  void setCasm_x1(double v) { casm_x1_ = v; }
  double casm_y1() const { return casm_y1_; }
  void setCasm_y1(double v) { casm_y1_ = v; }
  double casm_x2() const { return casm_x2_; }
  void setCasm_x2(double v) { casm_x2_ = v; }
  double casm_y2() const { return casm_y2_; }
  void setCasm_y2(double v) { casm_y2_ = v; }
  double casm_f() const { return casm_f_; }
  void setCasm_f(double v) { casm_f_ = v; }

 private:
  double casm_rr_ = 0.0;
  double casm_t1_ = 0.0;
  double casm_t2_ = 0.0;
  double casm_x1_ = 0.0;
  double casm_y1_ = 0.0;
  double casm_x2_ = 0.0;
  double casm_y2_ = 0.0;
  double casm_f_ = 0.0;
};

}  // namespace portico::plugins
