#pragma once

#include <string>
#include <vector>

// GTK's widget and type types, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;
typedef unsigned long GType;

namespace portico::testing {

// Judges a window as GTK laid it out, as a person sees it: what is drawn, where, and whether it
// can be read. The tests of the screens share it, so that one rule holds for every screen.
// Main (test) thread only.

// Where a widget lies in its window.
struct WidgetBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The widgets below `widget` (itself included) that are mapped, in tree order; a web view's
// widget is left out with what it holds.
std::vector<GtkWidget*> mappedWidgets(GtkWidget* widget);
// Where `widget` lies in the window `top`.
WidgetBox placeIn(GtkWidget* widget, GtkWidget* top);
// The widget's type, its text (for a label) and its place, for failure messages.
std::string describeWidget(GtkWidget* widget, const WidgetBox& box);

// What is wrong with the layout of the window `top`, one line each; empty when nothing is:
// - a widget beyond the window's sides (or beyond its bottom, outside a scrolled list);
// - a label cut short (ellipsized), or whose text is larger than the place it was given;
// - two texts over each other;
// - a page (a web view) given less than a third of the window's height, or none shown at all
//   when the screen is `withPage`;
// - a list (a GtkListBox) that does not scroll: not inside a scrolled window that scrolls up and
//   down, or whose rows reach past its scrolled window's end with nothing left to scroll.
std::vector<std::string> layoutFaults(GtkWidget* top, bool withPage = false);

// The labels of the window `top` in a colour of the screen's own choosing whose contrast with
// what is drawn around them (the window drawn into a picture of the test's) is below 4.5:1, one
// line each; empty when there are none. Labels in the theme's colours are the theme's to keep
// readable.
std::vector<std::string> contrastFaults(GtkWidget* top);

// What is wrong with the title `title` of the screen in `top`: it must show, whole, as a label
// that is no button's and is not dimmed. Empty when nothing is.
std::vector<std::string> titleFaults(GtkWidget* top, const std::string& title);

// The lines, each ended with a newline.
std::string joined(const std::vector<std::string>& lines);

// The mapped label below `top` showing `text`, or null.
GtkWidget* labelShowing(GtkWidget* top, const std::string& text);
// The mapped button below `top` whose label (its own, or a label inside it), else its tooltip,
// is `text`, or null.
GtkWidget* buttonShowing(GtkWidget* top, const std::string& text);
// The mapped widgets of `type` below `top`.
std::vector<GtkWidget*> mappedOfType(GtkWidget* top, GType type);

// The contrast ratio of two colours (red, green, blue in 0..1), as the web's accessibility
// guidelines define it: from 1 (the same) to 21 (black on white).
double contrastRatio(const double a[3], const double b[3]);

}  // namespace portico::testing
