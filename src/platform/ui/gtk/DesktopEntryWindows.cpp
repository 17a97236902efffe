/*
 * Ties the process's windows to a desktop entry in two steps, one on each side of GTK's start,
 * because GTK sets the window class itself as it starts.
 */
#include "platform/ui/gtk/DesktopEntryWindows.h"

#include <gtk/gtk.h>

#include "base/Log.h"

namespace portico::platform {

void nameProgramAfterDesktopEntry(const std::string& desktopId, const std::string& displayName) {
  g_set_prgname(desktopId.c_str());
  // GLib takes the application's name once (and warns at a second one).
  static bool named = false;
  // An empty name leaves `named` false, so a later call can still set one.
  if (!named && !displayName.empty()) {
    g_set_application_name(displayName.c_str());
    named = true;
  }
}

void useDesktopEntry(const std::string& desktopId,
                     const std::optional<std::filesystem::path>& icon) {
  gdk_set_program_class(desktopId.c_str());
  if (!icon) return;
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(icon->c_str(), &error);
  if (picture == nullptr) {
    base::log("The windows have no icon: " + base::logField(icon->native()) + " cannot be read (" +
              base::logField(error != nullptr ? error->message : "") + ").");
    g_clear_error(&error);
    return;
  }
  gtk_window_set_default_icon(picture);
  // GTK holds its own reference to the default icon.
  g_object_unref(picture);
}

}  // namespace portico::platform
