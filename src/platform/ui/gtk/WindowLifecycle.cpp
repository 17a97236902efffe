/*
 * Turns what GTK reports about one window (focus, minimising, closing) into application states and
 * delegate calls. follow() connects the handlers with this object as their data, and stop() undoes
 * that, also from the destructor, so that no handler is left with a dangling pointer. The
 * transitions check the current state first, so a repeated report does not repeat a delegate call,
 * and coming back from Background passes through Inactive before Active.
 */
#include "platform/ui/gtk/WindowLifecycle.h"

#include <gtk/gtk.h>

#include <exception>
#include <string>

#include "base/Log.h"
#include "platform/ui/Application.h"

namespace portico::platform {
namespace {

// An empty member is skipped. A standard exception is logged here, because the GTK handlers that
// lead here are noexcept and one escaping them would end the process.
void callLifecycle(const std::function<void()>& member) {
  if (!member) return;
  try {
    // The call runs on a copy, so a delegate that replaces this member during the call does not
    // destroy the function being run.
    auto call = member;
    call();
  } catch (const std::exception& e) {
    base::log(std::string("Application: a lifecycle call failed: ") + e.what());
  }
}

// GTK's own handling of the desktop's events, which the shell's handler passes them on to.
void gtkHandlesEvent(GdkEvent* event, gpointer) noexcept { gtk_main_do_event(event); }

}  // namespace

struct WindowLifecycle::Handlers {
  static void onActiveChanged(GObject* window, GParamSpec*, gpointer data) noexcept {
    auto* lifecycle = static_cast<WindowLifecycle*>(data);
    if (gtk_window_is_active(GTK_WINDOW(window))) {
      lifecycle->becomeActive();
    } else {
      lifecycle->resignActive();
    }
  }

  static gboolean onWindowState(GtkWidget* window, GdkEventWindowState* event,
                                gpointer data) noexcept {
    auto* lifecycle = static_cast<WindowLifecycle*>(data);
    // Other state changes, such as maximising, arrive by this signal too and are left alone.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
    Application& app = *lifecycle->application_;
    if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
      // Resigning comes first, so an active application hears applicationWillResignActive before
      // applicationDidEnterBackground; if the focus was already lost, this does nothing.
      lifecycle->resignActive();
      app.setApplicationState(ApplicationState::Background);
      callLifecycle(app.delegate().applicationDidEnterBackground);
    } else if (app.applicationState() == ApplicationState::Background) {
      // If the focus came back first, becomeActive() has already left Background and this branch
      // is not taken.
      lifecycle->enterForeground();
      if (gtk_window_is_active(GTK_WINDOW(window))) lifecycle->becomeActive();
    }
    return FALSE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    static_cast<WindowLifecycle*>(data)->close();
    return TRUE;  // the window stays until the shell goes
  }

  static void onDesktopEvent(GdkEvent* event, gpointer data) noexcept {
    auto* lifecycle = static_cast<WindowLifecycle*>(data);
    // GTK discards a delete event for a window while a modal dialog in its group holds the grab.
    // Taking the event before GTK does lets the window close even then.
    if (event->type == GDK_DELETE && lifecycle->window_ != nullptr &&
        event->any.window == gtk_widget_get_window(lifecycle->window_)) {
      lifecycle->close();
      return;
    }
    gtk_main_do_event(event);
  }
};

WindowLifecycle::WindowLifecycle(std::shared_ptr<Application> application)
    : application_(std::move(application)) {}

WindowLifecycle::~WindowLifecycle() { stop(); }

void WindowLifecycle::follow(GtkWidget* window) {
  // Following again first drops the old connections, so one event is not handled twice.
  stop();
  window_ = window;
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(&Handlers::onActiveChanged), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&Handlers::onWindowState), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Handlers::onDelete), this);
  // GDK has a single event handler for the whole process, so this replaces whichever was set
  // before.
  gdk_event_handler_set(&Handlers::onDesktopEvent, this, nullptr);
}

void WindowLifecycle::stop() {
  // Without a followed window the process's event handler is left as it is, which also makes a
  // second stop() harmless.
  if (window_ == nullptr) return;
  // GTK takes the desktop's events itself again.
  gdk_event_handler_set(&gtkHandlesEvent, nullptr, nullptr);
  // Matching by data removes all three connections at once; the window must still exist here.
  g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
}

void WindowLifecycle::becomeActive() {
  if (application_->applicationState() == ApplicationState::Active) return;
  // A window manager may give the window the focus before it reports the window restored:
  // the application comes back to the foreground first either way.
  enterForeground();
  application_->setApplicationState(ApplicationState::Active);
  callLifecycle(application_->delegate().applicationDidBecomeActive);
}

void WindowLifecycle::enterForeground() {
  if (application_->applicationState() != ApplicationState::Background) return;
  application_->setApplicationState(ApplicationState::Inactive);
  callLifecycle(application_->delegate().applicationWillEnterForeground);
}

void WindowLifecycle::resignActive() {
  if (application_->applicationState() != ApplicationState::Active) return;
  // The delegate is told while the state is still Active; becomeActive() does the reverse and sets
  // the state before its call.
  callLifecycle(application_->delegate().applicationWillResignActive);
  application_->setApplicationState(ApplicationState::Inactive);
}

void WindowLifecycle::close() {
  // Each step goes through callLifecycle() or resignActive(), so a standard exception from one is
  // logged and the later ones, down to `onClose_`, still run.
  callLifecycle([this] { application_->cancelAlerts(); });
  resignActive();
  callLifecycle(application_->delegate().applicationWillTerminate);
  callLifecycle(onClose_);
}

}  // namespace portico::platform
