#include "platform/ui/gtk/AlertDialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayedText.h"
#include "platform/ui/TextField.h"
#include "platform/ui/gtk/NativeControls.h"
#include "platform/ui/gtk/SameObject.h"
#include "platform/ui/gtk/SignalTargets.h"

namespace portico::platform {
namespace {

// What a dialog's answer presses: button `index` of the alert, or for -1 its cancel
// (Application::cancelAlert).
struct AlertPress {
  std::weak_ptr<Application> application;
  std::weak_ptr<AlertView> alert;
  int index = -1;
};

gboolean pressAlertButtonLater(gpointer data) noexcept {
  auto* press = static_cast<AlertPress*>(data);
  try {
    auto application = press->application.lock();
    auto alert = press->alert.lock();
    // An alert answered meanwhile (twice closed, closed and clicked) is no longer shown, and
    // pressing or cancelling it does nothing.
    if (application && alert && press->index < 0) {
      (void)application->cancelAlert(*alert);
    } else if (application && alert) {
      (void)application->pressAlertButton(*alert, static_cast<size_t>(press->index));
    }
  } catch (const std::exception& e) {
    base::log(std::string("GtkShell: an alert's delegate failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

// A button's answer, or the dialog closed without one (Escape, the close of its window, Alt+F4):
// that is the alert's cancel.
void onAlertResponse(GtkDialog*, gint response, gpointer data) noexcept {
  if (response < 0 && response != GTK_RESPONSE_DELETE_EVENT) return;
  auto* press = new AlertPress(*static_cast<AlertPress*>(data));
  press->index = response < 0 ? -1 : response;
  g_idle_add_full(G_PRIORITY_DEFAULT, &pressAlertButtonLater, press,
                  &deleteSourceTarget<AlertPress>);
}

// The dialog stays until the model lets go of its alert (sync() destroys it): its close is
// answered through the response above.
gboolean keepDialog(GtkWidget*, GdkEvent*, gpointer) noexcept { return TRUE; }

// The room an alert has: the window's width, and the screen's, less a margin each side that
// keeps a window manager's frame around the dialog inside the window too.
int dialogRoom(GtkWidget* window) {
  int width = gtk_widget_get_allocated_width(window);
  if (width <= 1) gtk_window_get_size(GTK_WINDOW(window), &width, nullptr);
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* shownOn = gtk_widget_get_window(window);
  GdkMonitor* monitor = shownOn != nullptr ? gdk_display_get_monitor_at_window(display, shownOn)
                                           : gdk_display_get_primary_monitor(display);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) width = std::min(width, area.width);
  }
  constexpr int kFrameMargin = 12;
  return std::max(120, width - 2 * kFrameMargin);
}

// The width GTK needs for `dialog` as it is built now: its least width, and the width at which
// nothing in it wraps.
std::pair<int, int> dialogWidths(GtkWidget* dialog) {
  int least = 0;
  int natural = 0;
  gtk_widget_get_preferred_width(dialog, &least, &natural);
  return {least, natural};
}

}  // namespace

AlertDialogs::AlertDialogs(std::shared_ptr<Application> application)
    : application_(std::move(application)) {}

AlertDialogs::~AlertDialogs() { clear(); }

void AlertDialogs::sync(GtkWidget* window) {
  const auto& alerts = application_->alerts();
  for (auto it = dialogs_.begin(); it != dialogs_.end();) {
    bool still = std::any_of(alerts.begin(), alerts.end(), [&](const auto& a) {
      return sameObject(std::weak_ptr<AlertView>(a), it->alert);
    });
    if (still) {
      ++it;
    } else {
      gtk_widget_destroy(it->widget);
      it = dialogs_.erase(it);
    }
  }
  for (const auto& alert : alerts) {
    bool shown = std::any_of(dialogs_.begin(), dialogs_.end(), [&](const Dialog& d) {
      return sameObject(d.alert, std::weak_ptr<AlertView>(alert));
    });
    if (!shown) dialogs_.push_back({alert, makeDialog(window, alert)});
  }
}

void AlertDialogs::clear() {
  for (Dialog& dialog : dialogs_) gtk_widget_destroy(dialog.widget);
  dialogs_.clear();
}

GtkWidget* AlertDialogs::makeDialog(GtkWidget* window, const std::shared_ptr<AlertView>& alert) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window));
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // A page's texts are shown as plain text, never as markup, and cut to what GTK lays out at
  // once.
  const std::string titleText = displayedText(alert->title());
  gtk_window_set_title(GTK_WINDOW(dialog), titleText.c_str());
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  GtkWidget* title = gtk_label_new(titleText.c_str());
  GtkWidget* message = gtk_label_new(displayedText(alert->message()).c_str());
  // The texts wrap at the width the dialog is given below, never cut.
  for (GtkWidget* text : {title, message}) {
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
  }
  gtk_box_pack_start(GTK_BOX(content), title, FALSE, FALSE, 6);
  gtk_box_pack_start(GTK_BOX(content), message, FALSE, FALSE, 6);
  GtkWidget* entry = nullptr;
  if (const std::shared_ptr<TextField>& field = alert->textField()) {
    // A page's prompt: Return in its field answers with the text, as the default button does.
    entry = makeFieldEntry(field);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 6);
  }
  const auto& titles = alert->buttonTitles();
  const int defaultIndex = alert->defaultButtonIndex();
  GtkWidget* defaultButton = nullptr;
  GtkWidget* buttonArea = nullptr;
  std::vector<GtkWidget*> buttonTitles;
  for (size_t i = 0; i < titles.size(); ++i) {
    GtkWidget* button = gtk_button_new_with_label(displayedText(titles[i]).c_str());
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
    if (static_cast<int>(i) == defaultIndex) defaultButton = button;
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(button)); label && GTK_IS_LABEL(label)) {
      buttonTitles.push_back(label);
    }
    buttonArea = gtk_widget_get_parent(button);
  }
  if (defaultButton != nullptr) {
    // Return presses the default button, which looks the part.
    gtk_widget_set_can_default(defaultButton, TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(defaultButton),
                                GTK_STYLE_CLASS_SUGGESTED_ACTION);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultIndex);
  }
  // The dialog is measured as GTK lays it out, in its theme, with every button's title whole on
  // one line: buttons that then do not fit side by side in the room the window leaves stand one
  // above the other, and a title that alone is wider than the room wraps rather than losing its
  // end. The texts wrap at the width the dialog is given.
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(dialog)));
  const int room = dialogRoom(window);
  if (buttonArea != nullptr && GTK_IS_ORIENTABLE(buttonArea) && titles.size() > 1 &&
      dialogWidths(dialog).first > room) {
    gtk_orientable_set_orientation(GTK_ORIENTABLE(buttonArea), GTK_ORIENTATION_VERTICAL);
  }
  if (dialogWidths(dialog).first > room) {
    for (GtkWidget* label : buttonTitles) {
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
      gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    }
  }
  // The dialog takes the width it needs, no more than the room: asked for as its least width too,
  // so that its height is the one its texts need wrapped at that width.
  const auto [least, natural] = dialogWidths(dialog);
  const int width = std::max(least, std::min(natural, room));
  gtk_widget_set_size_request(dialog, width, -1);
  gtk_window_set_default_size(GTK_WINDOW(dialog), width, -1);
  g_signal_connect_data(dialog, "response", G_CALLBACK(&onAlertResponse),
                        new AlertPress{application_, alert, -1}, &deleteSignalTarget<AlertPress>,
                        GConnectFlags(0));
  g_signal_connect(dialog, "delete-event", G_CALLBACK(&keepDialog), nullptr);
  gtk_widget_show_all(dialog);
  // The keyboard starts in the prompt's field, else on the default button.
  if (GtkWidget* focus = entry != nullptr ? entry : defaultButton) gtk_widget_grab_focus(focus);
  return dialog;
}

}  // namespace portico::platform
