/*
 * Writes sizes and rectangles as nested braces, origin before size: a 300 by 40 rectangle at (10,
 * 20) gives "{{10, 20}, {300, 40}}".
 */
#include "platform/Geometry.h"

#include "base/Number.h"

namespace portico::platform {

std::string stringFromSize(Size size) {
  return "{" + base::formatGeneral(size.width) + ", " + base::formatGeneral(size.height) + "}";
}

std::string stringFromRect(Rect rect) {
  return "{{" + base::formatGeneral(rect.origin.x) + ", " + base::formatGeneral(rect.origin.y) +
         "}, {" + base::formatGeneral(rect.size.width) + ", " +
         base::formatGeneral(rect.size.height) + "}}";
}

}  // namespace portico::platform
