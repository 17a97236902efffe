#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"
#include "platform/ui/Color.h"
#include "platform/ui/Label.h"

namespace portico::platform {

class Image;
class Toolbar;
class View;

// What a renderer paints for one window, worked out from the view tree in window coordinates:
// the drawn items bottom first, and the views it shows as native widgets (spinners, toolbars,
// web views) with their places. Views that are hidden (or inside a hidden view) or fully
// transparent are left out, and so are tables (renderers show their rows as widgets); children
// follow their parent's order, and scroll views shift (and zoom) their content. Main thread only.
struct DisplayList {
  struct Item {
    enum class Kind { Fill, Border, Image, Text };
    Kind kind = Kind::Fill;
    Rect rect;                             // before the transform
    AffineTransform transform;             // about the rectangle's centre (a rotation, a scale)
    std::optional<Rect> clip;              // painting stays inside this rectangle
    double alpha = 1;                      // the product of the alphas and opacities above it
    Color color;                           // fills, borders and text
    double lineWidth = 0;                  // borders
    double cornerRadius = 0;               // fills and borders
    std::optional<std::string> imagePath;  // images: a file
    std::shared_ptr<const Image> image;    // images: a decoded picture
    std::string text;                      // text
    Font font;                             // text
    TextAlignment alignment = TextAlignment::Left;
    int tag = 0;  // the view's tag
  };
  struct Spinner {
    Rect rect;
    int style = 0;
    bool animating = false;
    std::weak_ptr<View> view;
  };
  struct Bar {
    Rect rect;
    std::weak_ptr<Toolbar> toolbar;
  };
  struct WebViewHost {
    Rect rect;
    std::weak_ptr<View> view;
  };

  std::vector<Item> items;
  std::vector<Spinner> spinners;
  std::vector<Bar> toolbars;
  std::vector<WebViewHost> webViewHosts;

  // The display list of the tree under `root` (its own frame placed at `origin`).
  static DisplayList build(const std::shared_ptr<View>& root, Point origin = {});
};

}  // namespace portico::platform
