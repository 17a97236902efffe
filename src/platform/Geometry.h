#pragma once

#include <cmath>
#include <string>

namespace portico::platform {

// Plane geometry of the view model, in points. Value types.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Distances inward from the four edges of a rectangle.
struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

// A plane affine transform: a point (x, y) maps to (a·x + c·y + tx, b·x + d·y + ty). Angles are
// radians, positive turning clockwise on screen (y grows downwards).
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;

  static AffineTransform identity() { return {}; }
  static AffineTransform rotation(double angle) {
    return {std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0, 0};
  }
  static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static AffineTransform translation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
  bool isIdentity() const { return *this == AffineTransform{}; }
  // This transform followed by `then`.
  AffineTransform concat(const AffineTransform& then) const {
    return {a * then.a + b * then.c,
            a * then.b + b * then.d,
            c * then.a + d * then.c,
            c * then.b + d * then.d,
            tx * then.a + ty * then.c + then.tx,
            tx * then.b + ty * then.d + then.ty};
  }
  // `rotation(angle)` applied before this transform.
  AffineTransform rotated(double angle) const { return rotation(angle).concat(*this); }
  // `scale(sx, sy)` applied before this transform.
  AffineTransform scaled(double sx, double sy) const { return scale(sx, sy).concat(*this); }
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
};

// The platform's text forms of sizes and rectangles: "{640, 480}", "{{0, 0}, {640, 480}}" (numbers
// in the shortest form, as %g writes them).
std::string stringFromSize(Size size);
std::string stringFromRect(Rect rect);

}  // namespace portico::platform
