#pragma once

namespace portico::platform {

// A colour of the view model: red, green, blue and alpha, each 0 to 1. Value type.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  friend bool operator==(const Color&, const Color&) = default;

  static Color white(double white, double alpha = 1) { return {white, white, white, alpha}; }
  static Color black(double alpha = 1) { return {0, 0, 0, alpha}; }
  static Color clear() { return {0, 0, 0, 0}; }
};

}  // namespace portico::platform
