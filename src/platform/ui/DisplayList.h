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
class WebView;

// What a renderer paints for one window, worked out from the view tree in window coordinates:
// the drawn items bottom first, and the views it shows as native widgets (spinners, toolbars,
// web views, and every control: buttons and text fields) with their places. Web views keep their
// place in the tree's stacking order: each says how many of the drawn items lie beneath it.
// Renderers show the controls as the platform's own widgets, so that they are drawn, clicked,
// reached by the keyboard and read by screen readers as every other widget of the desktop is. Views
// that are hidden (or inside a hidden view) or fully transparent are left out, and so are tables
// (renderers show their rows as widgets); children follow their parent's order, and scroll views
// shift (and zoom) their content. Main thread only.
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
  // Spinners and toolbars lie over the web views listed before them (the first
  // `webViewsBelow`) and under the others.
  struct Spinner {
    Rect rect;
    int style = 0;
    bool animating = false;
    std::weak_ptr<View> view;
    size_t webViewsBelow = 0;
  };
  struct Bar {
    Rect rect;
    std::weak_ptr<Toolbar> toolbar;
    size_t webViewsBelow = 0;
  };
  // A web view of the tree, shown at `rect` (its frame, in window coordinates) over the first
  // `itemsBelow` drawn items and under the others.
  struct PlacedWebView {
    Rect rect;
    size_t itemsBelow = 0;
    std::weak_ptr<WebView> webView;
    std::weak_ptr<View> host;  // the view it is shown in
  };

  std::vector<Item> items;
  std::vector<Spinner> spinners;
  std::vector<Bar> toolbars;
  std::vector<PlacedWebView> webViews;  // bottom first
  std::vector<ControlItem> controls;  // in view order: the order the keyboard reaches them

  // The display list of the tree under `root` (its own frame placed at `origin`). `page` is the
  // web view the renderer shows beneath the whole tree (a window's or a screen's page), or null:
  // it is not among the placed web views, and the view showing it paints no background over it.
  // Every other web view's host paints its background beneath its web views.
  static DisplayList build(const std::shared_ptr<View>& root, Point origin = {},
                           const WebView* page = nullptr);
};

}  // namespace portico::platform
