#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"
#include "platform/ui/Color.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace portico::platform {

class Image;
class Toolbar;
class View;

// What a renderer paints for one window, worked out from the view tree in window coordinates:
// the drawn items bottom first, and the views it shows as native widgets (spinners, toolbars,
// web views, and every control: buttons and text fields) with their places. Renderers show the
// controls as the platform's own widgets, so that they are drawn, clicked, reached by the
// keyboard and read by screen readers as every other widget of the desktop is. Views that are
// hidden (or inside a hidden view) or fully transparent are left out, and so are tables (renderers
// show their rows as widgets); children follow their parent's order, and scroll views shift (and
// zoom) their content. Main thread only.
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
    ContentMode contentMode = ContentMode::ScaleToFill;  // images: how they fill the rectangle
    bool flipsForRightToLeft = false;      // images: mirrored where text runs right to left
    std::string text;                      // text
    Font font;                             // text
    TextAlignment alignment = TextAlignment::Left;
    int lines = 1;             // text: the label's line limit (0: any number)
    bool themeColor = false;   // text: no colour given, the platform theme's text colour draws it
    std::weak_ptr<View> view;  // text: the label (none for text of no label)
    int tag = 0;               // the view's tag
  };
  // A control shown as a native widget at `rect`.
  struct ControlItem {
    enum class Kind { Button, TextField };
    Kind kind = Kind::Button;
    Rect rect;
    std::string name;                      // the accessible name: the accessibility label, else
                                           // the title (buttons) or the placeholder (fields)
    std::string title;                     // buttons: the title shown without an image
    std::optional<std::string> imagePath;  // buttons: the image shown
    bool enabled = true;
    double alpha = 1;
    std::weak_ptr<View> view;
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
  std::vector<ControlItem> controls;  // in view order: the order the keyboard reaches them

  // The display list of the tree under `root` (its own frame placed at `origin`).
  static DisplayList build(const std::shared_ptr<View>& root, Point origin = {});
};

}  // namespace portico::platform
