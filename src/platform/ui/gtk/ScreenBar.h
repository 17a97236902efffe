#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Color.h"

// GTK's widget and style types, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCssProvider GtkCssProvider;

namespace portico::platform {

struct NavigationBar;
class PictureCache;
class ViewController;

// The header bar of a screen of ours (ScreenBox), for a navigation controller: the top screen's
// title, in the bar while it fits there whole, else on lines of its own under the bar, wrapping
// (at most a quarter of the window, scrolling there), so that it is read whole in a narrow window
// and under large text; its bar buttons (the left one, or the navigation's back item on a pushed
// screen, and the right one), hidden with the model's bar, in the bar's background image and title
// colour. The buttons are made anew only when what they show changed. The widgets are the box's:
// they go with it. Main thread only.
class ScreenBar {
 public:
  // Puts the bar, then the title's lines, at the top of `box` (a vertical box); the bar buttons
  // read their images through `pictures` (which outlives this).
  ScreenBar(GtkWidget* box, PictureCache& pictures);
  ~ScreenBar();
  ScreenBar(const ScreenBar&) = delete;
  ScreenBar& operator=(const ScreenBar&) = delete;

  // The header bar.
  GtkWidget* widget() const { return bar_; }
  // The title's lines under the bar (shown when the bar has no room for the title): a scrolled
  // window holding the title's label.
  GtkWidget* titleLine() const { return titleLine_; }
  // The height of the bar and the title's lines as GTK laid them out (the model's height before
  // that); 0 while the bar is hidden.
  int height() const;
  // Brings the bar in line with `controller` and the controller it shows (`shown`: a navigation
  // controller's top one).
  void refresh(ViewController& controller, ViewController& shown);
  // The button shown for the bar button item `item`, or null.
  GtkWidget* widgetOf(const std::weak_ptr<const void>& item) const;

 private:
  using ByObject =
      std::map<std::weak_ptr<const void>, GtkWidget*, std::owner_less<std::weak_ptr<const void>>>;

  static void onAllocated(GtkWidget* bar, void* allocation, void* data) noexcept;
  void placeTitle();
  void setStyle(const NavigationBar& bar);

  PictureCache& pictures_;
  GtkWidget* box_;
  GtkWidget* bar_ = nullptr;
  GtkWidget* title_ = nullptr;          // the title in the bar
  GtkWidget* titleLine_ = nullptr;      // the title under the bar, when the bar has no room for it
  GtkWidget* titleLabel_ = nullptr;     // the label in it
  std::string titleText_;               // the title shown in one of them
  unsigned placeLater_ = 0;             // the idle source placing the title after a layout
  ByObject widgets_;                    // the button of each bar item shown
  std::vector<GtkWidget*> buttons_;     // the bar's buttons, left first
  std::string look_;                    // what they were made to show: made anew on a change
  std::vector<std::weak_ptr<const void>> items_;  // the items they show, by identity
  std::optional<std::string> image_;              // the bar's background image file
  std::optional<Color> titleColor_;               // the colour of the bar's title
  GtkCssProvider* style_ = nullptr;               // owned: the style drawing it
};

}  // namespace portico::platform
