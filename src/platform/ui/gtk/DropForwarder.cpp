#include "platform/ui/gtk/DropForwarder.h"

#include <gtk/gtk.h>

#include "platform/ui/gtk/SignalTargets.h"

namespace portico::platform {
namespace {

// The drag in progress over the layers: the target it was last handed to (a weak pointer, cleared
// when that widget goes).
struct Forwarding {
  GtkWidget* target = nullptr;

  ~Forwarding() { setTarget(nullptr); }

  void setTarget(GtkWidget* widget) {
    if (target == widget) return;
    if (target != nullptr) g_object_remove_weak_pointer(G_OBJECT(target), weakSlot());
    target = widget;
    if (target != nullptr) g_object_add_weak_pointer(G_OBJECT(target), weakSlot());
  }
  gpointer* weakSlot() { return reinterpret_cast<gpointer*>(&target); }
};

// The window at (`x`, `y`) of `window` that a click there goes to: the topmost shown child window
// there, at any depth, that input does not pass through (GDK lists a window's children topmost
// first); null when input passes through all of them. The point is given in `window`'s
// coordinates.
GdkWindow* inputWindowAt(GdkWindow* window, int x, int y) {
  for (GList* l = gdk_window_peek_children(window); l != nullptr; l = l->next) {
    auto* child = static_cast<GdkWindow*>(l->data);
    if (!gdk_window_is_visible(child)) continue;
    int left = 0;
    int top = 0;
    gdk_window_get_position(child, &left, &top);
    const int inX = x - left;
    const int inY = y - top;
    if (inX < 0 || inY < 0 || inX >= gdk_window_get_width(child) ||
        inY >= gdk_window_get_height(child)) {
      continue;
    }
    if (GdkWindow* inside = inputWindowAt(child, inX, inY)) return inside;
    if (!gdk_window_get_pass_through(child)) return child;
  }
  return nullptr;
}

// The drop target beneath (`x`, `y`) of the layers: the first drag destination from the widget of
// the window a click there reaches up to the layers (which are not one of them); null when there is
// none. (`x`, `y`) become the target's coordinates.
GtkWidget* targetAt(GtkWidget* layers, int& x, int& y) {
  GtkWidget* top = gtk_widget_get_toplevel(layers);
  GdkWindow* topWindow = gtk_widget_get_window(top);
  int topX = 0;
  int topY = 0;
  if (topWindow == nullptr || !gtk_widget_translate_coordinates(layers, top, x, y, &topX, &topY)) {
    return nullptr;
  }
  GdkWindow* hit = inputWindowAt(topWindow, topX, topY);
  gpointer owner = nullptr;
  if (hit != nullptr) gdk_window_get_user_data(hit, &owner);
  for (auto* widget = static_cast<GtkWidget*>(owner); widget != nullptr && widget != layers;
       widget = gtk_widget_get_parent(widget)) {
    if (gtk_drag_dest_get_target_list(widget) == nullptr) continue;
    if (!gtk_widget_translate_coordinates(layers, widget, x, y, &x, &y)) return nullptr;
    return widget;
  }
  return nullptr;
}

gboolean onMotion(GtkWidget* layers, GdkDragContext* context, gint x, gint y, guint time,
                  gpointer data) noexcept {
  auto* forwarding = static_cast<Forwarding*>(data);
  GtkWidget* target = targetAt(layers, x, y);
  if (forwarding->target != nullptr && forwarding->target != target) {
    g_signal_emit_by_name(forwarding->target, "drag-leave", context, time);
  }
  forwarding->setTarget(target);
  if (target == nullptr) return FALSE;  // refused here: nothing beneath takes drops
  gboolean taken = FALSE;
  g_signal_emit_by_name(target, "drag-motion", context, x, y, time, &taken);
  return taken;
}

void onLeave(GtkWidget*, GdkDragContext* context, guint time, gpointer data) noexcept {
  auto* forwarding = static_cast<Forwarding*>(data);
  // GTK says a drag leaves before it drops, as it does to any destination; the target hears it
  // the same way.
  if (forwarding->target != nullptr) {
    g_signal_emit_by_name(forwarding->target, "drag-leave", context, time);
  }
  forwarding->setTarget(nullptr);
}

gboolean onDrop(GtkWidget* layers, GdkDragContext* context, gint x, gint y, guint time,
                gpointer data) noexcept {
  auto* forwarding = static_cast<Forwarding*>(data);
  GtkWidget* target = targetAt(layers, x, y);
  forwarding->setTarget(nullptr);
  if (target == nullptr) return FALSE;
  gboolean taken = FALSE;
  g_signal_emit_by_name(target, "drag-drop", context, x, y, time, &taken);
  return taken;
}

}  // namespace

void forwardDrops(GtkWidget* layers) {
  // No default handling: the target beneath decides, asks for the data and finishes the drop.
  gtk_drag_dest_set(layers, static_cast<GtkDestDefaults>(0), nullptr, 0,
                    static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK |
                                               GDK_ACTION_PRIVATE));
  auto* forwarding = new Forwarding();
  g_signal_connect_data(layers, "drag-motion", G_CALLBACK(&onMotion), forwarding,
                        &deleteSignalTarget<Forwarding>, GConnectFlags(0));
  g_signal_connect(layers, "drag-leave", G_CALLBACK(&onLeave), forwarding);
  g_signal_connect(layers, "drag-drop", G_CALLBACK(&onDrop), forwarding);
}

}  // namespace portico::platform
