/*
 * Builds one small GTK spinner in a corner of an overlay and, on each sync(), shows and runs it or
 * stops and hides it from two flags read afresh, so sync() must run again after either changes.
 */
#include "platform/ui/gtk/NetworkActivitySpinner.h"

#include <gtk/gtk.h>

#include "platform/ui/Application.h"

namespace portico::platform {

NetworkActivitySpinner::NetworkActivitySpinner(GtkWidget* overlay)
    : overlay_(overlay), spinner_(gtk_spinner_new()) {
  gtk_widget_set_name(spinner_, "network-activity-indicator");
  gtk_widget_set_size_request(spinner_, 12, 12);
  gtk_widget_set_halign(spinner_, GTK_ALIGN_START);
  gtk_widget_set_valign(spinner_, GTK_ALIGN_START);
  gtk_widget_set_margin_start(spinner_, 6);
  gtk_widget_set_margin_top(spinner_, 4);
  // Keeps a gtk_widget_show_all() on a parent from revealing the spinner before sync() does.
  gtk_widget_set_no_show_all(spinner_, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), spinner_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), spinner_, TRUE);
}

void NetworkActivitySpinner::sync(const Application& application) {
  const bool on =
      application.isNetworkActivityIndicatorVisible() && !application.isStatusBarHidden();
  if (on) {
    gtk_spinner_start(GTK_SPINNER(spinner_));
    gtk_widget_show(spinner_);
    // Index -1 puts it last, over overlays added after it.
    gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_), spinner_, -1);
  } else {
    gtk_spinner_stop(GTK_SPINNER(spinner_));
    gtk_widget_hide(spinner_);
  }
}

}  // namespace portico::platform
