#include "platform/ui/gtk/EntryFrame.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace portico::platform {
namespace {

// The input-only window over the entry's whole place, beneath the window of its text: what it
// takes goes to the entry, as what lands on its text does. It exists while the entry is
// realized.
struct FrameWindow {
  GdkWindow* window = nullptr;
};

constexpr const char* kFrameWindowKey = "portico-entry-frame-window";

FrameWindow* frameOf(GtkWidget* entry) {
  return static_cast<FrameWindow*>(g_object_get_data(G_OBJECT(entry), kFrameWindowKey));
}

// Lays the window over the entry's place (in the coordinates of the window the entry draws
// in, which its own text's window shares), beneath the entry's text.
void place(GtkWidget* entry, GdkWindow* window) {
  GtkAllocation allocation;
  gtk_widget_get_allocation(entry, &allocation);
  gdk_window_move_resize(window, allocation.x, allocation.y, std::max(1, allocation.width),
                         std::max(1, allocation.height));
  gdk_window_lower(window);
}

void onRealize(GtkWidget* entry, gpointer) noexcept {
  FrameWindow* frame = frameOf(entry);
  if (frame == nullptr || frame->window != nullptr) return;
  GtkAllocation allocation;
  gtk_widget_get_allocation(entry, &allocation);
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_CHILD;
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.x = allocation.x;
  attributes.y = allocation.y;
  attributes.width = std::max(1, allocation.width);
  attributes.height = std::max(1, allocation.height);
  attributes.event_mask = gtk_widget_get_events(entry) | GDK_BUTTON_PRESS_MASK |
                          GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK | GDK_TOUCH_MASK |
                          GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK;
  // The pointer shows what a click there does, as over the text.
  attributes.cursor = gdk_cursor_new_from_name(gtk_widget_get_display(entry), "text");
  frame->window = gdk_window_new(gtk_widget_get_window(entry), &attributes,
                                 GDK_WA_X | GDK_WA_Y | (attributes.cursor ? GDK_WA_CURSOR : 0));
  if (attributes.cursor != nullptr) g_object_unref(attributes.cursor);
  gtk_widget_register_window(entry, frame->window);
  gdk_window_lower(frame->window);
}

// Before the entry lets go of the window it draws in: the frame's window goes first.
void onUnrealize(GtkWidget* entry, gpointer) noexcept {
  FrameWindow* frame = frameOf(entry);
  if (frame == nullptr || frame->window == nullptr) return;
  gtk_widget_unregister_window(entry, frame->window);
  gdk_window_destroy(frame->window);
  frame->window = nullptr;
}

void onMap(GtkWidget* entry, gpointer) noexcept {
  FrameWindow* frame = frameOf(entry);
  if (frame == nullptr || frame->window == nullptr) return;
  gdk_window_show(frame->window);
  place(entry, frame->window);
}

void onUnmap(GtkWidget* entry, gpointer) noexcept {
  FrameWindow* frame = frameOf(entry);
  if (frame != nullptr && frame->window != nullptr) gdk_window_hide(frame->window);
}

void onSizeAllocate(GtkWidget* entry, GdkRectangle*, gpointer) noexcept {
  FrameWindow* frame = frameOf(entry);
  if (frame != nullptr && frame->window != nullptr) place(entry, frame->window);
}

void deleteFrame(gpointer data) noexcept { delete static_cast<FrameWindow*>(data); }

}  // namespace

void takeClicksOnFrame(GtkWidget* entry) {
  if (frameOf(entry) != nullptr) return;
  g_object_set_data_full(G_OBJECT(entry), kFrameWindowKey, new FrameWindow, &deleteFrame);
  g_signal_connect_after(entry, "realize", G_CALLBACK(&onRealize), nullptr);
  g_signal_connect(entry, "unrealize", G_CALLBACK(&onUnrealize), nullptr);
  g_signal_connect_after(entry, "map", G_CALLBACK(&onMap), nullptr);
  g_signal_connect(entry, "unmap", G_CALLBACK(&onUnmap), nullptr);
  g_signal_connect_after(entry, "size-allocate", G_CALLBACK(&onSizeAllocate), nullptr);
  if (gtk_widget_get_realized(entry)) onRealize(entry, nullptr);
  if (gtk_widget_get_mapped(entry)) onMap(entry, nullptr);
}

}  // namespace portico::platform
