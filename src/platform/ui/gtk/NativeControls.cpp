#include "platform/ui/gtk/NativeControls.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/Log.h"
#include "platform/ui/Button.h"
#include "platform/ui/Control.h"
#include "platform/ui/DisplayedText.h"
#include "platform/ui/TextField.h"
#include "platform/ui/View.h"
#include "platform/ui/gtk/EntryFrame.h"
#include "platform/ui/gtk/SignalTargets.h"

namespace portico::platform {
namespace {

gboolean pressNow(gpointer data) noexcept {
  try {
    if (auto control = static_cast<std::weak_ptr<Control>*>(data)->lock()) control->press();
  } catch (const std::exception& e) {
    base::log(std::string("GtkShell: a button's action failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

void onButtonClicked(GtkButton*, gpointer data) noexcept {
  pressControlLater(*static_cast<std::weak_ptr<Button>*>(data));
}

void onEntryChanged(GtkEditable* editable, gpointer data) noexcept {
  if (auto field = static_cast<std::weak_ptr<TextField>*>(data)->lock()) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(editable));
    if (field->text() != text) field->setText(text);
  }
}

int pixels(double points) { return std::max(0, static_cast<int>(std::lround(points))); }

// Up and Down move a focused text that scrolls by a line (Page Up, Page Down, Home and End move
// it as they move every scrolled window).
gboolean onScrolledTextKey(GtkWidget* holder, GdkEventKey* event, gpointer) noexcept {
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != 0) return FALSE;
  GtkScrollType step = GTK_SCROLL_NONE;
  if (event->keyval == GDK_KEY_Down || event->keyval == GDK_KEY_KP_Down) {
    step = GTK_SCROLL_STEP_DOWN;
  } else if (event->keyval == GDK_KEY_Up || event->keyval == GDK_KEY_KP_Up) {
    step = GTK_SCROLL_STEP_UP;
  } else {
    return FALSE;
  }
  gboolean scrolled = FALSE;
  g_signal_emit_by_name(holder, "scroll-child", step, FALSE, &scrolled);
  return TRUE;
}

// The scrolled window a label's text scrolls in when it needs more room than its frame has. It
// lies in a layer that lets input through to what is beneath it, where a window takes only the
// events it asks for: it asks for the wheel's and touches', and it takes the keyboard's focus,
// so that the text is scrolled by the wheel, a touch drag and the keys.
GtkWidget* makeTextScroller() {
  GtkWidget* holder = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_add_events(holder, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_TOUCH_MASK);
  gtk_widget_set_can_focus(holder, TRUE);
  g_signal_connect(holder, "key-press-event", G_CALLBACK(&onScrolledTextKey), nullptr);
  GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
  // The viewport draws nothing of its own: the label lies on what is painted beneath it.
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  gtk_widget_set_app_paintable(viewport, TRUE);
  gtk_container_add(GTK_CONTAINER(holder), viewport);
  gtk_widget_show(viewport);
  return holder;
}

// A label's text attributes: its font at GTK's text scale (the model's sizes are points of a
// 96-dpi screen, which GTK's resolution scales), and its colour when it has one of its own.
PangoAttrList* textAttributes(const DisplayList::Item& item) {
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(
      attributes, pango_attr_size_new(static_cast<int>(item.font.size * 0.75 * PANGO_SCALE)));
  pango_attr_list_insert(
      attributes, pango_attr_weight_new(item.font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL));
  if (!item.themeColor) {
    auto channel = [](double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535); };
    pango_attr_list_insert(
        attributes, pango_attr_foreground_new(channel(item.color.red), channel(item.color.green),
                                              channel(item.color.blue)));
    pango_attr_list_insert(attributes, pango_attr_foreground_alpha_new(channel(item.color.alpha)));
  }
  return attributes;
}

// Shows `item` in `label`, whose text attributes were last set for `style` (which it updates).
// Each is set only when it changed: a new text is a new name for screen readers, and new
// attributes a new layout of the label.
void showText(GtkWidget* label, const DisplayList::Item& item, std::string& style) {
  GtkLabel* gtkLabel = GTK_LABEL(label);
  const std::string text = displayedText(item.text);
  if (text != gtk_label_get_text(gtkLabel)) gtk_label_set_text(gtkLabel, text.c_str());
  const Color& c = item.color;
  std::string now = std::to_string(item.font.size) + (item.font.bold ? "b" : "");
  if (!item.themeColor) {
    now += " " + std::to_string(c.red) + " " + std::to_string(c.green) + " " +
           std::to_string(c.blue) + " " + std::to_string(c.alpha);
  }
  if (now != style) {
    PangoAttrList* attributes = textAttributes(item);
    gtk_label_set_attributes(gtkLabel, attributes);
    pango_attr_list_unref(attributes);
    style = std::move(now);
  }
  const double xalign = item.alignment == TextAlignment::Center  ? 0.5
                        : item.alignment == TextAlignment::Right ? 1.0
                                                                 : 0.0;
  gtk_label_set_xalign(gtkLabel, static_cast<float>(xalign));
  gtk_label_set_yalign(gtkLabel, 0.5F);
  gtk_label_set_justify(gtkLabel, item.alignment == TextAlignment::Center  ? GTK_JUSTIFY_CENTER
                                  : item.alignment == TextAlignment::Right ? GTK_JUSTIFY_RIGHT
                                                                           : GTK_JUSTIFY_LEFT);
  // A text is read whole: one that is longer than its frame is wide wraps, whatever number of
  // lines the label was given (that number is the lines it was laid out for, not a cut), and
  // is never ellipsized; placeLabel() scrolls it within its frame when it is too tall for it.
  gtk_label_set_line_wrap(gtkLabel, TRUE);
  gtk_label_set_line_wrap_mode(gtkLabel, PANGO_WRAP_WORD_CHAR);
  gtk_label_set_ellipsize(gtkLabel, PANGO_ELLIPSIZE_NONE);
  gtk_label_set_lines(gtkLabel, -1);
  gtk_widget_set_opacity(label, item.alpha);
}

}  // namespace

void pressControlLater(std::weak_ptr<Control> control) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &pressNow, new std::weak_ptr<Control>(std::move(control)),
                  &deleteSourceTarget<std::weak_ptr<Control>>);
}

GtkWidget* makeFieldEntry(const std::shared_ptr<TextField>& field) {
  GtkWidget* entry = gtk_entry_new();
  takeClicksOnFrame(entry);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), field->placeholder().c_str());
  gtk_entry_set_visibility(GTK_ENTRY(entry), field->isSecureTextEntry() ? FALSE : TRUE);
  gtk_entry_set_text(GTK_ENTRY(entry), field->text().c_str());
  const std::string name = displayedText(
      field->accessibilityLabel().empty() ? field->placeholder() : field->accessibilityLabel());
  if (!name.empty()) atk_object_set_name(gtk_widget_get_accessible(entry), name.c_str());
  g_signal_connect_data(entry, "changed", G_CALLBACK(&onEntryChanged),
                        new std::weak_ptr<TextField>(field),
                        &deleteSignalTarget<std::weak_ptr<TextField>>, GConnectFlags(0));
  return entry;
}

NativeControls::NativeControls(GtkWidget* fixed, ImageAt imageAt)
    : fixed_(fixed), imageAt_(std::move(imageAt)) {}

NativeControls::~NativeControls() {
  // The widgets in the fixed layer go with it; a label's holder out of it goes now.
  for (auto& [view, shown] : shown_) {
    if (shown.holder != nullptr) g_object_unref(shown.holder);
  }
}

GtkWidget* NativeControls::widgetOf(const std::shared_ptr<const void>& view) const {
  auto found = shown_.find(std::weak_ptr<const void>(view));
  return found != shown_.end() ? found->second.widget : nullptr;
}

void NativeControls::place(GtkWidget* widget, const Rect& rect) {
  gtk_widget_set_size_request(widget, pixels(rect.size.width), pixels(rect.size.height));
  if (gtk_widget_get_parent(widget) == nullptr) {
    gtk_fixed_put(GTK_FIXED(fixed_), widget, pixels(rect.origin.x), pixels(rect.origin.y));
  } else {
    // Moved only when the place changed: a move lays the whole layer out again.
    int x = 0;
    int y = 0;
    gtk_container_child_get(GTK_CONTAINER(fixed_), widget, "x", &x, "y", &y, nullptr);
    if (x != pixels(rect.origin.x) || y != pixels(rect.origin.y)) {
      gtk_fixed_move(GTK_FIXED(fixed_), widget, pixels(rect.origin.x), pixels(rect.origin.y));
    }
  }
}

namespace {

// `attributes` (a copy) with its text drawn at `scale` times its size.
PangoAttrList* scaledAttributes(PangoAttrList* attributes, double scale) {
  PangoAttrList* scaled =
      attributes != nullptr ? pango_attr_list_copy(attributes) : pango_attr_list_new();
  PangoAttrList* removed = pango_attr_list_filter(
      scaled,
      [](PangoAttribute* attribute, gpointer) -> gboolean {
        return attribute->klass->type == PANGO_ATTR_SCALE ? TRUE : FALSE;
      },
      nullptr);
  if (removed != nullptr) pango_attr_list_unref(removed);
  if (scale != 1) pango_attr_list_insert(scaled, pango_attr_scale_new(scale));
  return scaled;
}

// The size of `label`'s text at `scale` times its size, wrapped at `width` pixels (-1: on one
// line).
std::pair<int, int> textSize(GtkLabel* label, double scale, int width) {
  PangoLayout* layout = pango_layout_copy(gtk_label_get_layout(label));
  PangoAttrList* attributes = scaledAttributes(gtk_label_get_attributes(label), scale);
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);
  pango_layout_set_width(layout, width < 0 ? -1 : width * PANGO_SCALE);
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return {w, h};
}

}  // namespace

// A label wraps within its frame's width. When its lines need more room than its frame has, it
// scrolls within its frame, in a scrolled window of the frame's size (makeTextScroller()) that the
// wheel, a touch drag and the keys (once Tab has reached it) scroll: its text is read whole, and
// nothing of it runs past its place (or the window's bottom) over the views below. Otherwise it
// stands at its frame by itself and, as a label does, takes no input, so that a click reaches
// what lies beneath it.
void NativeControls::placeLabel(Shown& shown, const Rect& rect, bool visible) {
  GtkWidget* label = shown.widget;
  // Measured again only when what the text needs can have changed (its text, its attributes,
  // its frame, the desktop's text size or font): a screen redraws often (a moving line every few
  // milliseconds), its labels seldom change.
  // The context the label's text is measured in: its font and resolution follow the desktop's.
  PangoContext* context = gtk_widget_get_pango_context(label);
  gchar* font = pango_font_description_to_string(pango_context_get_font_description(context));
  const std::string measuring =
      std::string(gtk_label_get_text(GTK_LABEL(label))) + '\n' + shown.style + '\n' + font +
      '\n' + std::to_string(pango_cairo_context_get_resolution(context)) + '\n' +
      std::to_string(pixels(rect.size.width)) + 'x' + std::to_string(pixels(rect.size.height));
  g_free(font);
  const bool measure = measuring != shown.measuredFor;
  if (measure) {
    shown.measuredFor = measuring;
    fitToLine(shown, rect);
    // Measured on the text itself: the label's size request is its last frame's.
    const int needed = textSize(GTK_LABEL(label), shown.scale, pixels(rect.size.width)).second;
    shown.scrolls = needed > pixels(rect.size.height);
  }
  const bool scrolls = shown.scrolls;
  if (scrolls && shown.holder == nullptr) {
    shown.holder = makeTextScroller();
    // Ours while it is in no container.
    g_object_ref_sink(shown.holder);
  }
  GtkWidget* viewport =
      shown.holder != nullptr ? gtk_bin_get_child(GTK_BIN(shown.holder)) : nullptr;
  GtkWidget* parent = gtk_widget_get_parent(label);
  if (parent != (scrolls ? viewport : fixed_)) {
    g_object_ref(label);
    if (parent != nullptr) gtk_container_remove(GTK_CONTAINER(parent), label);
    if (scrolls) {
      // The viewport gives it the frame's width, less a scroll bar's where one shows.
      gtk_widget_set_size_request(label, -1, -1);
      gtk_container_add(GTK_CONTAINER(viewport), label);
      gtk_widget_show(label);
    } else {
      if (shown.holder != nullptr && gtk_widget_get_parent(shown.holder) == fixed_) {
        gtk_container_remove(GTK_CONTAINER(fixed_), shown.holder);
      }
      place(label, rect);
    }
    g_object_unref(label);
  }
  GtkWidget* placed = scrolls ? shown.holder : label;
  if (scrolls && measure) {
    // A frame too low for a scroll bar scrolls by wheel and touch without one: a bar would make
    // the holder taller than its frame.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(shown.holder), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    int lowest = 0;
    gtk_widget_get_preferred_height(shown.holder, &lowest, nullptr);
    if (lowest > pixels(rect.size.height)) {
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(shown.holder), GTK_POLICY_NEVER,
                                     GTK_POLICY_EXTERNAL);
    }
  }
  place(placed, rect);
  gtk_widget_set_visible(placed, visible ? TRUE : FALSE);
}

// A label whose frame holds one line (a name over a picture, a caption in a toolbar) keeps to
// that line while it can: a text too long for it at its size is drawn smaller, down to
// kLeastScale of its size, before it wraps. The text's size is the label's own again once its
// text fits. The label's attributes change only when that scale does.
void NativeControls::fitToLine(Shown& shown, const Rect& rect) {
  constexpr double kLeastScale = 0.6;
  GtkLabel* label = GTK_LABEL(shown.widget);
  const int frameWidth = pixels(rect.size.width);
  const auto [ownWidth, ownHeight] = textSize(label, 1, -1);
  double scale = 1;
  if (ownWidth > frameWidth && ownHeight > 0 && 2 * ownHeight > pixels(rect.size.height)) {
    // Fonts do not scale quite linearly: smaller until the line fits.
    scale = std::max(kLeastScale, double(frameWidth) / ownWidth);
    while (scale > kLeastScale && textSize(label, scale, -1).first > frameWidth) {
      scale = std::max(kLeastScale, scale - 0.02);
    }
  }
  if (std::abs(scale - shown.scale) < 0.005) return;
  shown.scale = scale;
  PangoAttrList* attributes = scaledAttributes(gtk_label_get_attributes(label), scale);
  gtk_label_set_attributes(label, attributes);
  pango_attr_list_unref(attributes);
}

GtkWidget* NativeControls::makeButton(const DisplayList::ControlItem& control) {
  auto button = std::dynamic_pointer_cast<Button>(control.view.lock());
  if (!button) return nullptr;
  GtkWidget* widget = gtk_button_new();
  GdkPixbuf* file = control.imagePath && imageAt_ ? imageAt_(*control.imagePath) : nullptr;
  if (file != nullptr && control.rect.size.width >= 1 && control.rect.size.height >= 1) {
    // The picture fills the button's place, as the screen laid it out.
    GdkPixbuf* scaled =
        gdk_pixbuf_scale_simple(file, std::max(1, pixels(control.rect.size.width)),
                                std::max(1, pixels(control.rect.size.height)), GDK_INTERP_BILINEAR);
    GtkWidget* image = gtk_image_new_from_pixbuf(scaled != nullptr ? scaled : file);
    if (scaled != nullptr) g_object_unref(scaled);
    gtk_button_set_image(GTK_BUTTON(widget), image);
    gtk_button_set_always_show_image(GTK_BUTTON(widget), TRUE);
    gtk_button_set_relief(GTK_BUTTON(widget), GTK_RELIEF_NONE);
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), "image-button");
    if (!control.name.empty()) gtk_widget_set_tooltip_text(widget, control.name.c_str());
  } else {
    gtk_button_set_label(GTK_BUTTON(widget), displayedText(control.title).c_str());
  }
  g_signal_connect_data(widget, "clicked", G_CALLBACK(&onButtonClicked),
                        new std::weak_ptr<Button>(button),
                        &deleteSignalTarget<std::weak_ptr<Button>>, GConnectFlags(0));
  return widget;
}

bool NativeControls::show(const DisplayList& list) {
  ByView kept;
  const std::vector<GtkWidget*> before = std::move(order_);
  order_.clear();
  // Whether a control's widget was made or destroyed: the order then changed, whatever the
  // addresses of the widgets in it are.
  bool remade = false;
  GtkWidget* top = gtk_widget_get_toplevel(fixed_);
  GtkWidget* focus = GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
  GtkWidget* refocus = nullptr;
  for (const DisplayList::ControlItem& control : list.controls) {
    std::shared_ptr<View> view = control.view.lock();
    if (!view) continue;
    const std::string look =
        std::string(control.kind == DisplayList::ControlItem::Kind::Button ? "b" : "f") +
        control.title + '\n' + control.imagePath.value_or("") + '\n' +
        std::to_string(control.rect.size.width) + 'x' + std::to_string(control.rect.size.height);
    Shown shown;
    if (auto found = shown_.find(control.view); found != shown_.end()) {
      shown = found->second;
      shown_.erase(found);
    }
    if (shown.widget != nullptr && shown.look != look) {
      // A new picture or title: the widget is made anew, and keeps the keyboard focus it had.
      if (focus == shown.widget) refocus = shown.widget;
      gtk_widget_destroy(shown.widget);
      shown.widget = nullptr;
      remade = true;
    }
    if (shown.widget == nullptr) {
      if (control.kind == DisplayList::ControlItem::Kind::Button) {
        shown.widget = makeButton(control);
      } else if (auto field = std::dynamic_pointer_cast<TextField>(view)) {
        shown.widget = makeFieldEntry(field);
      }
      if (shown.widget == nullptr) continue;
      shown.look = look;
      remade = true;
      if (refocus != nullptr) {
        refocus = nullptr;
        place(shown.widget, control.rect);
        gtk_widget_grab_focus(shown.widget);
      }
    }
    if (auto field = std::dynamic_pointer_cast<TextField>(view)) {
      // What code wrote into the field shows; what the user typed is the field's text already.
      if (field->text() != gtk_entry_get_text(GTK_ENTRY(shown.widget))) {
        gtk_entry_set_text(GTK_ENTRY(shown.widget), field->text().c_str());
      }
    }
    if (!control.name.empty()) {
      // Set only when it changes: every setting is a change a screen reader announces.
      AtkObject* accessible = gtk_widget_get_accessible(shown.widget);
      const char* name = atk_object_get_name(accessible);
      if (name == nullptr || control.name != name) {
        atk_object_set_name(accessible, control.name.c_str());
      }
    }
    gtk_widget_set_sensitive(shown.widget, control.enabled ? TRUE : FALSE);
    gtk_widget_set_opacity(shown.widget, control.alpha);
    place(shown.widget, control.rect);
    gtk_widget_show_all(shown.widget);
    order_.push_back(shown.widget);
    kept[control.view] = shown;
  }
  const std::vector<GtkWidget*> scrolledBefore = std::move(scrolledTexts_);
  scrolledTexts_.clear();
  for (const DisplayList::Item& item : list.items) {
    if (item.kind != DisplayList::Item::Kind::Text || item.view.expired()) continue;
    Shown shown;
    if (auto found = shown_.find(item.view); found != shown_.end()) {
      shown = found->second;
      shown_.erase(found);
    }
    if (shown.widget == nullptr) shown.widget = gtk_label_new(nullptr);
    const std::string style = shown.style;
    showText(shown.widget, item, shown.style);
    // New attributes replace the label's, its scale among them.
    if (shown.style != style) shown.scale = 1;
    // A label scrolled out of its clip is not shown.
    const bool clipped = item.clip && (item.clip->size.width <= 0 || item.clip->size.height <= 0);
    placeLabel(shown, item.rect, !clipped);
    if (shown.scrolls && !clipped) scrolledTexts_.push_back(shown.holder);
    kept[item.view] = shown;
  }
  for (auto& [view, shown] : shown_) {
    if (shown.widget == nullptr) continue;
    remade = remade || std::find(before.begin(), before.end(), shown.widget) != before.end();
    gtk_widget_destroy(shown.widget);
    if (shown.holder != nullptr) {
      gtk_widget_destroy(shown.holder);
      g_object_unref(shown.holder);
    }
  }
  shown_ = std::move(kept);
  return remade || order_ != before || scrolledTexts_ != scrolledBefore;
}

}  // namespace portico::platform
