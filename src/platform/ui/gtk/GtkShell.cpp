#include "platform/ui/gtk/GtkShell.h"

#include <gtk/gtk.h>

#include <exception>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "platform/webview/WebView.h"

namespace portico::platform {
namespace {

// The web views of the tree under `view`, bottom first: a view's own, then its children's.
void collectWebViews(const View& view, std::vector<std::shared_ptr<WebView>>& out) {
  for (const auto& webView : view.webViews()) out.push_back(webView);
  for (const auto& child : view.subviews()) collectWebViews(*child, out);
}

void callLifecycle(const std::function<void()>& member) {
  if (!member) return;
  try {
    auto call = member;
    call();
  } catch (const std::exception& e) {
    base::log(std::string("Application: a lifecycle call failed: ") + e.what());
  }
}

}  // namespace

struct GtkShell::Impl {
  std::shared_ptr<Application> application;
  WidgetOf widgetOf;
  std::function<void()> onClose;
  GtkWidget* window = nullptr;  // owned
  std::weak_ptr<Window> model;  // the window shown, whose editing the shell ends
  std::vector<std::shared_ptr<WebView>> shown;

  void becomeActive() {
    if (application->applicationState() == ApplicationState::Active) return;
    // A window manager may give the window the focus before it reports the window restored:
    // the application comes back to the foreground first either way.
    enterForeground();
    application->setApplicationState(ApplicationState::Active);
    callLifecycle(application->delegate().applicationDidBecomeActive);
  }

  void enterForeground() {
    if (application->applicationState() != ApplicationState::Background) return;
    application->setApplicationState(ApplicationState::Inactive);
    callLifecycle(application->delegate().applicationWillEnterForeground);
  }

  void resignActive() {
    if (application->applicationState() != ApplicationState::Active) return;
    callLifecycle(application->delegate().applicationWillResignActive);
    application->setApplicationState(ApplicationState::Inactive);
  }

  void destroyWindow() {
    if (window == nullptr) return;
    if (std::shared_ptr<Window> shownModel = model.lock()) shownModel->setEndEditingHandler({});
    model.reset();
    g_signal_handlers_disconnect_by_data(window, this);
    // The web views keep their widgets; take them out before the window goes.
    for (const auto& webView : shown) {
      if (GtkWidget* widget = widgetOf(*webView)) {
        if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
          gtk_container_remove(GTK_CONTAINER(parent), widget);
        }
      }
    }
    shown.clear();
    gtk_widget_destroy(window);
    g_object_unref(window);
    window = nullptr;
  }

  static void onActiveChanged(GObject* object, GParamSpec*, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    if (gtk_window_is_active(GTK_WINDOW(object))) {
      impl->becomeActive();
    } else {
      impl->resignActive();
    }
  }

  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
    Application& app = *impl->application;
    if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
      impl->resignActive();
      app.setApplicationState(ApplicationState::Background);
      callLifecycle(app.delegate().applicationDidEnterBackground);
    } else if (app.applicationState() == ApplicationState::Background) {
      impl->enterForeground();
      if (gtk_window_is_active(GTK_WINDOW(impl->window))) impl->becomeActive();
    }
    return FALSE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    impl->resignActive();
    callLifecycle(impl->application->delegate().applicationWillTerminate);
    callLifecycle(impl->onClose);
    return TRUE;  // the window stays until the shell goes
  }
};

bool GtkShell::initializeToolkit() { return gtk_init_check(nullptr, nullptr) != FALSE; }

base::Result<std::unique_ptr<GtkShell>> GtkShell::create(std::shared_ptr<Application> application,
                                                         WidgetOf widgetOf) {
  if (!initializeToolkit()) {
    return base::Error::withDescription("GtkShell", 1, "No display can be opened.");
  }
  auto impl = std::make_unique<Impl>();
  impl->application = std::move(application);
  impl->widgetOf = std::move(widgetOf);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() { impl_->destroyWindow(); }

void GtkShell::setOnClose(std::function<void()> onClose) { impl_->onClose = std::move(onClose); }

base::Status GtkShell::show(const std::shared_ptr<Window>& window, const std::string& title) {
  std::vector<std::shared_ptr<WebView>> webViews;
  if (window) collectWebViews(*window, webViews);
  // Each web view GTK can show, with its widget.
  std::vector<std::pair<WebView*, GtkWidget*>> gtkViews;
  for (const auto& webView : webViews) {
    if (GtkWidget* widget = impl_->widgetOf(*webView)) gtkViews.emplace_back(webView.get(), widget);
  }
  if (gtkViews.empty()) {
    return base::Error::withDescription("GtkShell", 2, "The window holds no web view to show.");
  }
  impl_->destroyWindow();

  Rect frame = window->frame();
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl_->window = GTK_WIDGET(g_object_ref_sink(top));
  gtk_window_set_title(GTK_WINDOW(top), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(top), static_cast<int>(frame.size.width),
                              static_cast<int>(frame.size.height));
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(top), overlay);
  bool first = true;
  for (auto [gtkView, widget] : gtkViews) {
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
      gtk_container_remove(GTK_CONTAINER(parent), widget);
    }
    if (first) {
      // The root web view fills the window.
      gtk_container_add(GTK_CONTAINER(overlay), widget);
      first = false;
    } else {
      Rect at = gtkView->frame();
      gtk_widget_set_halign(widget, GTK_ALIGN_START);
      gtk_widget_set_valign(widget, GTK_ALIGN_START);
      gtk_widget_set_margin_start(widget, static_cast<int>(at.origin.x));
      gtk_widget_set_margin_top(widget, static_cast<int>(at.origin.y));
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), widget);
    }
  }
  impl_->shown = webViews;
  impl_->model = window;
  // Ending editing takes the keyboard focus off the focused widget (and so off the page's field).
  window->setEndEditingHandler([top] { gtk_window_set_focus(GTK_WINDOW(top), nullptr); });
  g_signal_connect(top, "notify::is-active", G_CALLBACK(&Impl::onActiveChanged), impl_.get());
  g_signal_connect(top, "window-state-event", G_CALLBACK(&Impl::onWindowState), impl_.get());
  g_signal_connect(top, "delete-event", G_CALLBACK(&Impl::onDelete), impl_.get());
  // Each web view's own visibility (its hidden flag) is left as it is.
  gtk_widget_show(overlay);
  gtk_widget_show(top);
  // The launch is over once the window is up: the application is active, as on the phone, even
  // where no window manager gives the window focus.
  impl_->becomeActive();
  return {};
}

}  // namespace portico::platform
