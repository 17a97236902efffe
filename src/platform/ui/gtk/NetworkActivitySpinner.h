#pragma once

// GTK's widget type, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {

class Application;

// The application's network activity indicator: a small turning GTK spinner named
// "network-activity-indicator" in the status-bar area at the top left of the shell's window, like
// a phone's, above everything; input passes through it. Main thread only.
class NetworkActivitySpinner {
 public:
  // A hidden spinner in `overlay` (a GtkOverlay, which owns it).
  explicit NetworkActivitySpinner(GtkWidget* overlay);
  NetworkActivitySpinner(const NetworkActivitySpinner&) = delete;
  NetworkActivitySpinner& operator=(const NetworkActivitySpinner&) = delete;

  // Turns, on top of the overlay, while `application` says the network is in use and its status
  // bar shows; else hidden.
  void sync(const Application& application);

 private:
  GtkWidget* overlay_;
  GtkWidget* spinner_;
};

}  // namespace portico::platform
