#include "platform/ui/gtk/ShellKeyboard.h"

#include <gtk/gtk.h>

#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Control.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/NativeControls.h"
#include "platform/ui/gtk/PaintedLayer.h"
#include "platform/ui/gtk/PresentedScreens.h"
#include "platform/ui/gtk/SameObject.h"
#include "platform/ui/gtk/ScreenBox.h"
#include "platform/ui/gtk/WindowLayers.h"

namespace portico::platform {
namespace {

bool inside(GtkWidget* widget, GtkWidget* container) {
  return widget != nullptr && (widget == container || gtk_widget_is_ancestor(widget, container));
}

// What shows on top of `root`: the last controller presented over it, else `root` itself when
// `rootCounts`; a navigation controller stands for its top controller.
std::shared_ptr<const ViewController> controllerOnTop(const std::shared_ptr<ViewController>& root,
                                                      bool rootCounts) {
  std::vector<std::shared_ptr<ViewController>> presented = UIDriver::presentedControllers(*root);
  if (presented.empty() && !rootCounts) return nullptr;
  std::shared_ptr<ViewController> top = presented.empty() ? root : presented.back();
  if (const auto* navigation = dynamic_cast<const NavigationController*>(top.get())) {
    if (auto shown = navigation->topViewController()) return shown;
  }
  return top;
}

// The entries under `widget` that take the keyboard, in the order Tab reaches them.
void collectEntries(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  if (!gtk_widget_get_visible(widget) || !gtk_widget_is_sensitive(widget)) return;
  if (GTK_IS_ENTRY(widget)) {
    out.push_back(widget);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // A layer of painted views sets the order of its controls.
  if (!gtk_container_get_focus_chain(GTK_CONTAINER(widget), &children)) {
    children = gtk_container_get_children(GTK_CONTAINER(widget));
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (GList* it = children; it != nullptr; it = it->next)
    collectEntries(GTK_WIDGET(it->data), out);
  g_list_free(children);
}

}  // namespace

ShellKeyboard::ShellKeyboard(GtkWidget* window, GtkWidget* page,
                             std::shared_ptr<Application> application, std::weak_ptr<Window> model,
                             const WindowLayers& windows, const PresentedScreens& screens,
                             const GtkShell::InputMethodOf& inputMethodOf)
    : window_(window),
      page_(page),
      application_(std::move(application)),
      model_(std::move(model)),
      windows_(windows),
      screens_(screens),
      inputMethodOf_(inputMethodOf) {
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&ShellKeyboard::onKeyPress), this);
}

ShellKeyboard::~ShellKeyboard() { g_signal_handlers_disconnect_by_data(window_, this); }

ShellKeyboard::TopScreen ShellKeyboard::topScreen() const {
  std::shared_ptr<Window> shownModel = model_.lock();
  std::vector<std::shared_ptr<Window>> all = application_->windows();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::shared_ptr<Window>& other = *it;
    if (other == shownModel || other->isHidden() || !other->rootViewController()) continue;
    if (const WindowLayers::Layer* l = windows_.layerOf(other)) {
      return {l->model,
              l->frame,
              l->canvas->widgets(),
              l->screen ? l->screen->box() : nullptr,
              l->screen ? l->screen->bar() : nullptr,
              l->screen ? l->screen->page() : nullptr,
              l->screen ? l->screen->titleLine() : nullptr};
    }
  }
  const PresentedScreens::Screen* screen = screens_.top();
  if (screen == nullptr) return {};
  return {screen->controller, screen->stack,       screen->canvas->widgets(), screen->box->box(),
          screen->box->bar(), screen->box->page(), screen->box->titleLine()};
}

// Forgets where the focus was inside `container`, so that the next move starts at its first
// (or last) widget.
void ShellKeyboard::clearFocusIn(GtkWidget* container) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_));
  for (GtkWidget* w = focus; w != nullptr; w = gtk_widget_get_parent(w)) {
    if (GTK_IS_CONTAINER(w)) gtk_container_set_focus_child(GTK_CONTAINER(w), nullptr);
    if (w == container) break;
  }
  gtk_window_set_focus(GTK_WINDOW(window_), nullptr);
}

// Takes the keyboard into `top`: its first field or control of its views, else of its box (not
// the title's lines under its bar, which Tab reaches), else of its bar, else its page. A screen
// showing a page (the in-app browser) starts on its first control, as every screen does, and Tab
// goes on into the page; the page's content is no control of the screen a screen reader could name.
// Where it has nothing to focus, the focus leaves the page under it all the same.
void ShellKeyboard::focusInto(const TopScreen& top) {
  clearFocusIn(top.widget);
  std::vector<GtkWidget*> parts;
  if (top.views != nullptr) parts.push_back(top.views);
  if (top.box != nullptr) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(top.box));
    for (GList* it = children; it != nullptr; it = it->next) {
      if (it->data != top.bar && it->data != top.page && it->data != top.title) {
        parts.push_back(GTK_WIDGET(it->data));
      }
    }
    g_list_free(children);
  }
  if (top.bar != nullptr) parts.push_back(top.bar);
  if (top.page != nullptr) parts.push_back(top.page);
  for (GtkWidget* part : parts) {
    if (gtk_widget_child_focus(part, GTK_DIR_TAB_FORWARD)) return;
  }
}

void ShellKeyboard::followTopScreen() {
  TopScreen top = topScreen();
  if (sameObject(top.key, focusedTop_)) return;
  focusedTop_ = top.key;
  if (top.widget != nullptr) {
    // A field the screen focused itself (the composer's body) keeps the keyboard.
    if (!inside(gtk_window_get_focus(GTK_WINDOW(window_)), top.widget)) focusInto(top);
  } else if (page_ != nullptr) {
    gtk_widget_grab_focus(page_);
  }
}

// Tab and Shift+Tab go round the screen on top, never into what it covers.
void ShellKeyboard::moveFocusWithin(const TopScreen& top, bool forward) {
  const GtkDirectionType direction = forward ? GTK_DIR_TAB_FORWARD : GTK_DIR_TAB_BACKWARD;
  if (inside(gtk_window_get_focus(GTK_WINDOW(window_)), top.widget)) {
    if (gtk_widget_child_focus(top.widget, direction)) return;
    clearFocusIn(top.widget);
    if (gtk_widget_child_focus(top.widget, direction)) return;
  }
  focusInto(top);
}

gboolean ShellKeyboard::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  return static_cast<ShellKeyboard*>(data)->keyPressed(*event) ? TRUE : FALSE;
}

// True when the input method of `focus`, the widget with the keyboard, takes `event` before the
// screen acts on it, as GTK gives a window's keys to its focused widget before the window's own:
// while a field composes a character, its input method takes the keys that edit, commit or
// cancel the composition (Backspace, Return, Escape; Tab it refuses). The field's own handling of
// the key (its bindings) is left out, and so is a page's: Return in a form's last field and
// Escape on a page are the screen's.
bool ShellKeyboard::inputMethodTakes(GtkWidget* focus, GdkEventKey& event) const {
  if (focus == nullptr) return false;
  if (GTK_IS_ENTRY(focus)) {
    return gtk_entry_im_context_filter_keypress(GTK_ENTRY(focus), &event) != FALSE;
  }
  if (GTK_IS_TEXT_VIEW(focus)) {
    return gtk_text_view_im_context_filter_keypress(GTK_TEXT_VIEW(focus), &event) != FALSE;
  }
  return inputMethodOf_ && inputMethodOf_(focus, &event);
}

bool ShellKeyboard::keyPressed(GdkEventKey& event) {
  const guint modifiers = event.state & gtk_accelerator_get_default_mod_mask();
  const bool enter = event.keyval == GDK_KEY_Return || event.keyval == GDK_KEY_KP_Enter ||
                     event.keyval == GDK_KEY_ISO_Enter;
  const TopScreen top = topScreen();
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_));
  const bool focusInside = top.widget != nullptr && inside(focus, top.widget);
  // Each key the screen acts on goes to the focused field's input method first.
  if (enter && modifiers == 0 && top.widget != nullptr && inLastField(top)) {
    std::shared_ptr<const ViewController> controller = topController();
    std::shared_ptr<Control> control = controller ? controller->defaultControl() : nullptr;
    if (control && control->isEnabled()) {
      if (!inputMethodTakes(focus, event)) pressControlLater(control);
      return true;
    }
  }
  if (event.keyval != GDK_KEY_Escape || modifiers != 0) {
    if (top.widget == nullptr) return false;
    const bool tab = event.keyval == GDK_KEY_Tab || event.keyval == GDK_KEY_ISO_Left_Tab ||
                     event.keyval == GDK_KEY_KP_Tab;
    if (tab && (modifiers & ~GDK_SHIFT_MASK) == 0) {
      if (!focusInside || !inputMethodTakes(focus, event)) {
        moveFocusWithin(top, (modifiers & GDK_SHIFT_MASK) == 0);
      }
      return true;
    }
    if (focusInside) return false;
    focusInto(top);
    return true;
  }
  if (focusInside && inputMethodTakes(focus, event)) return true;
  std::shared_ptr<const ViewController> controller = topController();
  std::shared_ptr<Control> control = controller ? controller->cancelControl() : nullptr;
  if (!control || !control->isEnabled()) return top.widget != nullptr;
  pressControlLater(control);
  return true;
}

// True when the keyboard is in the last entry of `top`: of its painted views, then its box (the
// order focusInto() takes), the last one Tab reaches there.
bool ShellKeyboard::inLastField(const TopScreen& top) const {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_));
  if (focus == nullptr || !GTK_IS_ENTRY(focus) || !inside(focus, top.widget)) return false;
  std::vector<GtkWidget*> entries;
  if (top.views != nullptr) collectEntries(top.views, entries);
  if (top.box != nullptr) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(top.box));
    for (GList* it = children; it != nullptr; it = it->next) {
      if (it->data != top.page) collectEntries(GTK_WIDGET(it->data), entries);
    }
    g_list_free(children);
  }
  return !entries.empty() && entries.back() == focus;
}

// The controller of the topmost screen: the application's other windows lie over the shown one
// (the highest last), and the screens presented in the shown window over its page. Null when
// only the page shows.
std::shared_ptr<const ViewController> ShellKeyboard::topController() const {
  std::shared_ptr<Window> shownModel = model_.lock();
  std::vector<std::shared_ptr<Window>> all = application_->windows();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::shared_ptr<Window>& other = *it;
    if (other == shownModel || other->isHidden() || !other->rootViewController()) continue;
    return controllerOnTop(other->rootViewController(), true);
  }
  if (!shownModel || !shownModel->rootViewController()) return nullptr;
  return controllerOnTop(shownModel->rootViewController(), false);
}

}  // namespace portico::platform
