#include "platform/ui/gtk/StartFailureDialog.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

namespace portico::platform {
namespace {

// A signal that would end the process while the dialog shows closes the dialog instead: the
// process then ends with the start's own status.
gboolean onSignal(gpointer dialog) noexcept {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void showStartFailure(const std::string& title, const std::string& headline,
                      const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The application has no other window: the dialog is what the taskbar shows of it.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
  const guint term = g_unix_signal_add(SIGTERM, &onSignal, dialog);
  const guint interrupt = g_unix_signal_add(SIGINT, &onSignal, dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  g_source_remove(term);
  g_source_remove(interrupt);
  gtk_widget_destroy(dialog);
}

}  // namespace portico::platform
