#include "platform/Geometry.h"

#include <cstdio>

namespace portico::platform {

std::string stringFromSize(Size size) {
  char text[96];
  std::snprintf(text, sizeof text, "{%g, %g}", size.width, size.height);
  return text;
}

std::string stringFromRect(Rect rect) {
  char text[192];
  std::snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", rect.origin.x, rect.origin.y,
                rect.size.width, rect.size.height);
  return text;
}

}  // namespace portico::platform
