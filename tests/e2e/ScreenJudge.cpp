/*
 * Judges a GTK window from its live widget tree and returns what it finds wrong as lines of text,
 * an empty list meaning nothing was found. The layout, contrast and title checks start from the
 * same walk over mapped widgets, which stops at web views; those are gathered by a walk of their
 * own. Positions are turned into the window's coordinates before they are compared. Contrast is
 * measured on a drawing of the window made in memory. The window has to be mapped and laid out
 * first, since an unmapped one yields no widgets.
 */
#include "tests/e2e/ScreenJudge.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace portico::testing {
namespace {

// Adds a widget before its children, so `out` runs from the outside in. An unmapped widget ends
// its whole branch, and a web view is left out with all that lies below it. The search through
// `out` keeps a widget reached by two ways, such as a header bar's title, from being listed twice.
void collectMapped(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  if (!gtk_widget_get_mapped(widget) || std::find(out.begin(), out.end(), widget) != out.end()) {
    return;
  }
  if (std::string(G_OBJECT_TYPE_NAME(widget)).find("WebKit") != std::string::npos) return;
  out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr; it = it->next) collectMapped(GTK_WIDGET(it->data), out);
  // Frees only the list's links; the widgets still belong to their containers.
  g_list_free(children);
  // A header bar's title is no child it lists.
  if (GTK_IS_HEADER_BAR(widget)) {
    if (GtkWidget* title = gtk_header_bar_get_custom_title(GTK_HEADER_BAR(widget))) {
      collectMapped(title, out);
    }
  }
}

// Starts at the parent, so a scrolled window is not its own scroller, and the nearest one wins
// when they are nested.
GtkWidget* scrollerOf(GtkWidget* widget) {
  for (GtkWidget* w = gtk_widget_get_parent(widget); w != nullptr; w = gtk_widget_get_parent(w)) {
    if (GTK_IS_SCROLLED_WINDOW(w)) return w;
  }
  return nullptr;
}

bool insideScroller(GtkWidget* widget) { return scrollerOf(widget) != nullptr; }

// The web views' widgets below `widget` that are mapped.
void collectPages(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  if (!gtk_widget_get_mapped(widget)) return;
  if (std::string(G_OBJECT_TYPE_NAME(widget)).find("WebKit") != std::string::npos) {
    out.push_back(widget);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr; it = it->next) collectPages(GTK_WIDGET(it->data), out);
  g_list_free(children);
}

std::string labelText(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

// The colour a label was given by its screen (a foreground attribute of its own, with its alpha
// times the widget's opacity), or none when it shows in the theme's colour.
struct ChosenColour {
  double rgb[3] = {0, 0, 0};
  double alpha = 1;
};
// Reads only the first range of the label's attribute list, so a colour that begins further into
// the text does not count. Colours set through markup are not in this list either. The list stays
// the label's own; only the iterator is freed here.
std::optional<ChosenColour> chosenColourOf(GtkWidget* label) {
  PangoAttrList* attributes = gtk_label_get_attributes(GTK_LABEL(label));
  if (attributes == nullptr) return std::nullopt;
  std::optional<ChosenColour> chosen;
  PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
  if (const PangoAttribute* fg = pango_attr_iterator_get(it, PANGO_ATTR_FOREGROUND)) {
    const PangoColor& c = reinterpret_cast<const PangoAttrColor*>(fg)->color;
    // Pango's channels run from 0 to 65535, so 65535 becomes 1.0 and 32768 about 0.5.
    chosen = ChosenColour{{c.red / 65535.0, c.green / 65535.0, c.blue / 65535.0}, 1};
    if (const PangoAttribute* alpha = pango_attr_iterator_get(it, PANGO_ATTR_FOREGROUND_ALPHA)) {
      chosen->alpha = reinterpret_cast<const PangoAttrInt*>(alpha)->value / 65535.0;
    }
  }
  pango_attr_iterator_destroy(it);
  if (chosen) chosen->alpha *= gtk_widget_get_opacity(label);
  return chosen;
}

// The window `top` drawn as it is laid out now, into a picture of its own (read without asking
// the display, so that a judge that asks often does not hold up the loop).
cairo_surface_t* snapshot(GtkWidget* top) {
  // The caller owns the returned surface and must destroy it.
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, gtk_widget_get_allocated_width(top),
                                 gtk_widget_get_allocated_height(top));
  cairo_t* cr = cairo_create(surface);
  // Drawn as laid out: any allocation still to be made is made first.
  if (GTK_IS_CONTAINER(top)) gtk_container_check_resize(GTK_CONTAINER(top));
  gtk_widget_draw(top, cr);
  cairo_destroy(cr);
  // Pending drawing has to reach the memory before the pixels are read directly.
  cairo_surface_flush(surface);
  return surface;
}

// The colour most of the pixels in `box` of `picture` show (what lies behind a text: the text's
// own strokes cover the lesser part of its place), or none for an empty place.
std::optional<std::array<double, 3>> backgroundAt(cairo_surface_t* picture, const WidgetBox& box) {
  const int width = cairo_image_surface_get_width(picture);
  const int height = cairo_image_surface_get_height(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const unsigned char* data = cairo_image_surface_get_data(picture);
  std::map<uint32_t, int> counts;
  // The box is cut to the picture, so a label partly outside never reads beyond the pixel data,
  // and one wholly outside counts nothing.
  for (int y = std::max(0, box.y); y < std::min(height, box.y + box.height); ++y) {
    // The stride is in bytes, so it is added before the cast to 32-bit pixels.
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = std::max(0, box.x); x < std::min(width, box.x + box.width); ++x) {
      // The top byte of an RGB24 pixel is undefined; left in, it could split one colour into
      // several counts.
      ++counts[row[x] & 0xffffff];
    }
  }
  const auto most =
      std::max_element(counts.begin(), counts.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == counts.end()) return std::nullopt;
  // Red is the highest of the three bytes: 0x3366ff gives 0.2, 0.4 and 1.0.
  return std::array<double, 3>{((most->first >> 16) & 0xff) / 255.0,
                               ((most->first >> 8) & 0xff) / 255.0, (most->first & 0xff) / 255.0};
}

// "4.49", in every locale.
std::string ratioText(double ratio) {
  // Works in whole hundredths, so no locale's decimal sign comes in: 4.05 becomes 405, then "4"
  // and "5", padded to "4.05". Rounding can lift a ratio just under a limit, as 4.496 prints
  // "4.50".
  const long hundredths = std::lround(ratio * 100);
  const std::string fraction = std::to_string(hundredths % 100);
  return std::to_string(hundredths / 100) + "." + (fraction.size() < 2 ? "0" : "") + fraction;
}

}  // namespace

// The list starts with `widget` itself and is empty when that is unmapped. The pointers hold no
// reference, so they are good only while the widgets live.
std::vector<GtkWidget*> mappedWidgets(GtkWidget* widget) {
  std::vector<GtkWidget*> out;
  collectMapped(widget, out);
  return out;
}

WidgetBox placeIn(GtkWidget* widget, GtkWidget* top) {
  WidgetBox box;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &box.x, &box.y);
  box.width = gtk_widget_get_allocated_width(widget);
  box.height = gtk_widget_get_allocated_height(widget);
  return box;
}

// Gives, for example, GtkLabel "Save" at 10,20 40x16.
std::string describeWidget(GtkWidget* widget, const WidgetBox& box) {
  std::string text = G_OBJECT_TYPE_NAME(widget);
  if (GTK_IS_LABEL(widget)) text += " \"" + labelText(widget) + "\"";
  return text + " at " + std::to_string(box.x) + "," + std::to_string(box.y) + " " +
         std::to_string(box.width) + "x" + std::to_string(box.height);
}

// Channels are expected from 0 to 1. The order of the colours does not matter, since the lighter
// is always divided by the darker: equal colours give 1, and black with white gives 1.05 / 0.05 =
// 21.
double contrastRatio(const double a[3], const double b[3]) {
  auto luminance = [](const double c[3]) {
    double channel[3];
    for (int i = 0; i < 3; ++i) {
      channel[i] = c[i] <= 0.03928 ? c[i] / 12.92 : std::pow((c[i] + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * channel[0] + 0.7152 * channel[1] + 0.0722 * channel[2];
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// One widget can add several faults, as each check stands by itself. `withPage` only decides
// whether having no mapped web view is a fault; pages that are there are measured either way.
std::vector<std::string> layoutFaults(GtkWidget* top, bool withPage) {
  std::vector<std::string> faults;
  const int width = gtk_widget_get_allocated_width(top);
  const int height = gtk_widget_get_allocated_height(top);
  std::vector<GtkWidget*> pages;
  collectPages(top, pages);
  for (GtkWidget* page : pages) {
    const WidgetBox box = placeIn(page, top);
    // Whole-number division: in a window 800 high the limit is 266, so a page of 266 passes and
    // one of 265 does not.
    if (box.height < height / 3) {
      faults.push_back("a page left too little room: " + describeWidget(page, box));
    }
  }
  if (pages.empty() && withPage) faults.push_back("no page shows");
  std::vector<std::pair<GtkWidget*, WidgetBox>> texts;
  for (GtkWidget* widget : mappedWidgets(top)) {
    if (widget == top) continue;
    const WidgetBox box = placeIn(widget, top);
    // Sideways, everything must fit, even in a scroller; up and down, scrolled content may run
    // past the window. Touching the edge exactly is allowed.
    if (box.x < 0 || box.x + box.width > width ||
        (!insideScroller(widget) && (box.y < 0 || box.y + box.height > height))) {
      faults.push_back("outside the window: " + describeWidget(widget, box));
    }
    if (GTK_IS_LIST_BOX(widget)) {
      GtkWidget* scroller = scrollerOf(widget);
      // Stays at "never" when there is no scroller, so the policy is only asked of a real one.
      GtkPolicyType vertical = GTK_POLICY_NEVER;
      if (scroller != nullptr) {
        gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scroller), nullptr, &vertical);
      }
      if (scroller == nullptr || vertical == GTK_POLICY_NEVER || vertical == GTK_POLICY_EXTERNAL) {
        faults.push_back("a list that does not scroll: " + describeWidget(widget, box));
      } else if (box.height > gtk_widget_get_allocated_height(scroller)) {
        GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
        // The upper bound less the page size is the distance left to scroll. A list 900 high in a
        // view of 400 should leave about 500; less than 1 means its end cannot be reached.
        if (gtk_adjustment_get_upper(scroll) - gtk_adjustment_get_page_size(scroll) < 1) {
          faults.push_back("a list longer than its place with nothing to scroll: " +
                           describeWidget(widget, box));
        }
      }
    }
    if (!GTK_IS_LABEL(widget) || labelText(widget).empty()) continue;
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(widget));
    if (pango_layout_is_ellipsized(layout)) {
      faults.push_back("cut short: " + describeWidget(widget, box));
    }
    int textWidth = 0;
    int textHeight = 0;
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    // One pixel over is let pass: in a box 100 wide, a text of 101 is accepted and one of 102 is
    // not.
    if (textWidth > box.width + 1 || textHeight > box.height + 1) {
      faults.push_back("larger than its place (" + std::to_string(textWidth) + "x" +
                       std::to_string(textHeight) + "): " + describeWidget(widget, box));
    }
    // What shows of a text in a scrolled place is what lies in the place's view.
    WidgetBox seen = box;
    if (GtkWidget* scroller = scrollerOf(widget)) {
      const WidgetBox view = placeIn(scroller, top);
      // With a view from 100 to 400, a label at 380 that is 40 high ends at 400 instead of 420, so
      // 20 pixels of it count. The bottom is taken before `seen.y` moves, as it needs the old top.
      const int bottom = std::min(seen.y + seen.height, view.y + view.height);
      seen.y = std::max(seen.y, view.y);
      seen.height = std::max(0, bottom - seen.y);
    }
    for (const auto& [other, at] : texts) {
      // The comparisons are strict, so labels that merely share an edge do not overlap.
      if (seen.x < at.x + at.width && at.x < seen.x + seen.width && seen.y < at.y + at.height &&
          at.y < seen.y + seen.height) {
        faults.push_back("over each other: " + describeWidget(widget, box) + " and " +
                         describeWidget(other, at));
      }
    }
    // Added after the comparison, so a label never meets itself and each pair is looked at once.
    texts.emplace_back(widget, seen);
  }
  return faults;
}

std::vector<std::string> contrastFaults(GtkWidget* top) {
  std::vector<std::string> faults;
  cairo_surface_t* picture = nullptr;
  for (GtkWidget* widget : mappedWidgets(top)) {
    if (!GTK_IS_LABEL(widget) || labelText(widget).empty()) continue;
    std::optional<ChosenColour> colour = chosenColourOf(widget);
    // Labels in the theme's colour are not judged.
    if (!colour) continue;
    // Drawn once, when the first coloured label turns up, and shared by the rest.
    if (picture == nullptr) picture = snapshot(top);
    // Measured after the snapshot, because the resize done there may move the label.
    const WidgetBox box = placeIn(widget, top);
    std::optional<std::array<double, 3>> behind = backgroundAt(picture, box);
    if (!behind) continue;
    // The text's colour as drawn over what lies behind it.
    double drawn[3];
    for (int i = 0; i < 3; ++i) {
      // Black at alpha 0.5 over white gives 0.5 per channel, whose ratio to white is about 3.98
      // and so a fault.
      drawn[i] = colour->rgb[i] * colour->alpha + (*behind)[i] * (1 - colour->alpha);
    }
    const double ratio = contrastRatio(drawn, behind->data());
    if (ratio < 4.5) {
      faults.push_back("contrast " + ratioText(ratio) + ":1: " + describeWidget(widget, box));
    }
  }
  if (picture != nullptr) cairo_surface_destroy(picture);
  return faults;
}

// Judges the first label with exactly this text. The search for a button only runs when no label
// matches, which catches a title present merely as a button's tooltip or stored label.
std::vector<std::string> titleFaults(GtkWidget* top, const std::string& title) {
  GtkWidget* label = labelShowing(top, title);
  if (label == nullptr) {
    if (GtkWidget* button = buttonShowing(top, title)) {
      return {"the title is a button: " + describeWidget(button, placeIn(button, top))};
    }
    return {"the title \"" + title + "\" does not show"};
  }
  std::vector<std::string> faults;
  const WidgetBox box = placeIn(label, top);
  // Climbs every ancestor, so a label nested deep inside a button is still found out.
  for (GtkWidget* w = gtk_widget_get_parent(label); w != nullptr; w = gtk_widget_get_parent(w)) {
    if (GTK_IS_BUTTON(w))
      faults.push_back("the title is a button's: " + describeWidget(label, box));
  }
  // Takes the ancestors into account too: a label in an insensitive box counts as dimmed.
  if (!gtk_widget_is_sensitive(label))
    faults.push_back("the title is dimmed: " + describeWidget(label, box));
  if (atk_object_get_role(gtk_widget_get_accessible(label)) != ATK_ROLE_LABEL) {
    faults.push_back("the title is no label to a screen reader: " + describeWidget(label, box));
  }
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Compares the whole text as displayed, without markup, and returns the outermost-first match or
// null.
GtkWidget* labelShowing(GtkWidget* top, const std::string& text) {
  for (GtkWidget* widget : mappedWidgets(top)) {
    if (GTK_IS_LABEL(widget) && text == labelText(widget)) return widget;
  }
  return nullptr;
}

// A button matches by its own label, by a label anywhere inside it, or by its tooltip, which
// covers buttons showing only an icon.
GtkWidget* buttonShowing(GtkWidget* top, const std::string& text) {
  for (GtkWidget* widget : mappedWidgets(top)) {
    if (!GTK_IS_BUTTON(widget)) continue;
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    if ((label != nullptr && text == label) || labelShowing(widget, text) != nullptr) return widget;
    // The tooltip is a copy owned here, so it is compared before it is freed.
    gchar* tooltip = gtk_widget_get_tooltip_text(widget);
    const bool named = tooltip != nullptr && text == tooltip;
    g_free(tooltip);
    if (named) return widget;
  }
  return nullptr;
}

std::vector<GtkWidget*> mappedOfType(GtkWidget* top, GType type) {
  std::vector<GtkWidget*> widgets = mappedWidgets(top);
  // The check accepts derived types: asking for GTK_TYPE_BUTTON also keeps toggle buttons.
  std::erase_if(widgets, [&](GtkWidget* w) { return !G_TYPE_CHECK_INSTANCE_TYPE(w, type); });
  return widgets;
}

}  // namespace portico::testing
