/*
 * Turns one accessibility post into a signal or a property change on the window's ATK object, at
 * once and without keeping state.
 */
#include "platform/ui/gtk/Announcements.h"

#include <gtk/gtk.h>

#include "platform/ui/Application.h"

namespace portico::platform {

void announce(GtkWidget* window, const AccessibilityPost& post) {
  AtkObject* accessible = gtk_widget_get_accessible(window);
  switch (post.notification) {
    case AccessibilityNotification::Announcement:
      if (post.argument.empty()) return;
      // Fetching the accessible above has already set up the ATK object class, whose signals must
      // be registered before this lookup can find them.
      if (g_signal_lookup("announcement", ATK_TYPE_OBJECT) != 0) {
        g_signal_emit_by_name(accessible, "announcement", post.argument.c_str());
      } else {
        atk_object_set_description(accessible, post.argument.c_str());
      }
      break;
    case AccessibilityNotification::LayoutChanged:
      g_signal_emit_by_name(accessible, "visible-data-changed");
      break;
    case AccessibilityNotification::ScreenChanged:
      break;
  }
}

}  // namespace portico::platform
