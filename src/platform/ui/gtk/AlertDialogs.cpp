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

// The room an alert has: the window's width and height, and the screen's, less a margin each side
// that keeps a window manager's frame around the dialog inside the window too (and above, its
// title bar).
struct Room {
  int width = 0;
  int height = 0;
};
Room dialogRoom(GtkWidget* window) {
  int width = gtk_widget_get_allocated_width(window);
  int height = gtk_widget_get_allocated_height(window);
  if (width <= 1 || height <= 1) gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* shownOn = gtk_widget_get_window(window);
  GdkMonitor* monitor = shownOn != nullptr ? gdk_display_get_monitor_at_window(display, shownOn)
                                           : gdk_display_get_primary_monitor(display);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) width = std::min(width, area.width);
    if (area.height > 0) height = std::min(height, area.height);
  }
  constexpr int kFrameMargin = 12;
  constexpr int kTitleBar = 32;
  return {std::max(120, width - 2 * kFrameMargin),
          std::max(120, height - 2 * kFrameMargin - kTitleBar)};
}

// The least height a long message keeps in view: a few lines, and the scroll bar beside them.
constexpr int kLeastMessageHeight = 48;

// Page Up and Page Down scroll the message (whose window holds the dialog's vertical scrolling as
// `data`), wherever the keyboard focus is in the dialog: the buttons keep the arrows and Tab.
gboolean scrollMessageByKey(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(data));
  double step = 0;
  switch (event->keyval) {
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      step = -gtk_adjustment_get_page_increment(adjustment);
      break;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      step = gtk_adjustment_get_page_increment(adjustment);
      break;
    default:
      return FALSE;
  }
  gtk_adjustment_set_value(adjustment, gtk_adjustment_get_value(adjustment) + step);
  return TRUE;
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

GtkWidget* AlertDialogs::widgetOf(const std::shared_ptr<const void>& alert) const {
  for (const Dialog& dialog : dialogs_) {
    if (alert && sameObject(dialog.alert, std::weak_ptr<const void>(alert))) return dialog.widget;
  }
  return nullptr;
}

std::vector<GtkWidget*> AlertDialogs::widgets() const {
  std::vector<GtkWidget*> out;
  for (const Dialog& dialog : dialogs_) out.push_back(dialog.widget);
  return out;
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
  const Room roomLeft = dialogRoom(window);
  const int room = roomLeft.width;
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
  // As high as its texts need at that width, no more than the room: what does not fit of the
  // message scrolls.
  int leastHeight = 0;
  int height = 0;
  gtk_widget_get_preferred_height_for_width(dialog, width, &leastHeight, &height);
  if (height > roomLeft.height) {
    // Too high for the window: the message scrolls, so that the title and the buttons stay in
    // view (a screen reader still reads the whole of it). The rest of the dialog is measured with
    // the message cut to one pixel: the message keeps what the rest leaves of the room.
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(scroller);
    gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    g_object_ref(message);
    gtk_container_remove(GTK_CONTAINER(content), message);
    gtk_container_add(GTK_CONTAINER(scroller), message);
    g_object_unref(message);
    gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 6);
    // In the message's place, right under the title.
    int titleAt = 0;
    gtk_container_child_get(GTK_CONTAINER(content), title, "position", &titleAt, nullptr);
    gtk_box_reorder_child(GTK_BOX(content), scroller, titleAt + 1);
    gtk_scrolled_window_set_max_content_height(scrolled, 1);
    gtk_widget_show_all(scroller);
    int rest = 0;
    gtk_widget_get_preferred_height_for_width(dialog, width, &leastHeight, &rest);
    const int kept = std::max(kLeastMessageHeight, roomLeft.height - (rest - 1));
    gtk_scrolled_window_set_max_content_height(scrolled, kept);
    gtk_scrolled_window_set_min_content_height(scrolled, kept);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(&scrollMessageByKey), scroller);
  }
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
