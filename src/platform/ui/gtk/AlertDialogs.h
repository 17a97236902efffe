#pragma once

#include <memory>
#include <vector>

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

class AlertView;
class Application;

// The application's alerts as modal GTK dialogs transient for the shell's window. A dialog shows
// the alert's title and message as plain text wrapped within the window's width (and the
// screen's), a prompt's field, and the buttons side by side or, where they do not fit, one above
// the other. A dialog higher than the window keeps its title and buttons in it and scrolls its
// message instead (by the wheel, the scroll bar, and Page Up and Page Down); the default button (AlertView::defaultButtonIndex) looks the part and Return presses
// it, and Return in a prompt's field answers with the text. A click answers the alert with its
// button; Escape and the dialog's close answer it as its cancel (Application::cancelAlert). The
// answer is given on the next loop turn, and a dialog stays until the model lets go of its alert.
// Main thread only.
class AlertDialogs {
 public:
  // Dialogs answering the alerts of `application`.
  explicit AlertDialogs(std::shared_ptr<Application> application);
  ~AlertDialogs();
  AlertDialogs(const AlertDialogs&) = delete;
  AlertDialogs& operator=(const AlertDialogs&) = delete;

  // Brings the dialogs in line with the application's alerts: a dialog over `window` (a GTK
  // top-level) for each alert that has none, and none for an alert that has gone.
  void sync(GtkWidget* window);
  // Destroys every dialog.
  void clear();
  // The dialog shown for `alert` (an AlertView), or null.
  GtkWidget* widgetOf(const std::shared_ptr<const void>& alert) const;
  // The dialogs shown, in the order they were made.
  std::vector<GtkWidget*> widgets() const;

 private:
  struct Dialog {
    std::weak_ptr<AlertView> alert;  // its identity: another alert at its address is another
    GtkWidget* widget = nullptr;     // a top-level, destroyed with the alert
  };
  GtkWidget* makeDialog(GtkWidget* window, const std::shared_ptr<AlertView>& alert);

  std::shared_ptr<Application> application_;
  std::vector<Dialog> dialogs_;
};

}  // namespace portico::platform
