#include "platform/ui/gtk/GtkShell.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <clocale>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/AlertDialogs.h"
#include "platform/ui/gtk/Announcements.h"
#include "platform/ui/gtk/DesktopMotion.h"
#include "platform/ui/gtk/DrawnWidgets.h"
#include "platform/ui/gtk/DropForwarder.h"
#include "platform/ui/gtk/LostDisplay.h"
#include "platform/ui/gtk/NetworkActivitySpinner.h"
#include "platform/ui/gtk/PictureCache.h"
#include "platform/ui/gtk/PresentedScreens.h"
#include "platform/ui/gtk/ShellKeyboard.h"
#include "platform/ui/gtk/TerminationSignals.h"
#include "platform/ui/gtk/WindowLayers.h"
#include "platform/ui/gtk/WindowLifecycle.h"
#include "platform/webview/WebView.h"

namespace portico::platform {

// The shell's state: the parts that show the application's model on the desktop, each in a file
// of its own, and what ties them to the one GTK window.
struct GtkShell::Impl {
  std::shared_ptr<Application> application;
  WidgetOf widgetOf;
  InputMethodOf inputMethodOf;  // the input methods of web views, if the owner gave them
  PictureCache pictures;        // what every part draws its pictures from
  std::unique_ptr<WindowLifecycle> lifecycle;
  std::unique_ptr<TerminationSignals> signals;  // from the first show() on
  std::unique_ptr<AlertDialogs> alerts;
  std::unique_ptr<DesktopMotion> motion;  // the desktop's animations switch, followed

  // While a window shows.
  GtkWidget* window = nullptr;   // owned
  GtkWidget* overlay = nullptr;  // the window's child, holding every layer
  std::weak_ptr<Window> model;   // the window shown, whose editing the shell ends
  std::vector<std::shared_ptr<WebView>> shown;
  std::unique_ptr<WindowLayers> windows;
  std::unique_ptr<PresentedScreens> screens;
  std::unique_ptr<ShellKeyboard> keyboard;
  std::unique_ptr<NetworkActivitySpinner> networkActivity;
  guint syncSource = 0;  // the redraw asked for

  // Brings the layers and dialogs in line with the model.
  void render() {
    if (window == nullptr) return;
    std::vector<std::shared_ptr<ViewController>> presented;
    if (std::shared_ptr<Window> shownModel = model.lock()) {
      if (const auto& root = shownModel->rootViewController()) {
        presented = UIDriver::presentedControllers(*root);
      }
    }
    screens->sync(presented);
    alerts->sync(window);
  }

  // Draws the model's views on a later loop turn, many changes in one redraw.
  void scheduleSync() {
    if (window == nullptr || syncSource != 0) return;
    syncSource = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Impl::onSync, this, nullptr);
  }

  static gboolean onSync(gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    impl->syncSource = 0;
    try {
      impl->syncWindows();
    } catch (const std::exception& e) {
      base::log(std::string("GtkShell: drawing the windows failed: ") + e.what());
    }
    return G_SOURCE_REMOVE;
  }

  // Draws the changes of the model waiting for the next redraw and lays the window out now, so
  // that what is asked about the drawing right after a change of the model sees the change drawn,
  // not a screen half built. A layout that changes what is drawn (a bar's new height) is followed,
  // a few rounds at most. With nothing waiting it does nothing: asking again and again, as a
  // waiting test does, must not keep the loop redrawing ahead of everything else it has to run.
  void drawNow() {
    for (int round = 0; round < 3 && window != nullptr; ++round) {
      if (syncSource != 0) {
        g_source_remove(syncSource);
        syncSource = 0;
        syncWindows();
      }
      // Lays out only what waits for a layout.
      gtk_container_check_resize(GTK_CONTAINER(window));
      if (syncSource == 0) break;
    }
  }

  // Brings the windows' layers and the presented screens' views in line with the model, stacks
  // them, and lets the keyboard follow the screen on top.
  void syncWindows() {
    if (window == nullptr) return;
    std::shared_ptr<Window> mainWindow = model.lock();
    std::vector<std::shared_ptr<Window>> visible;
    for (const auto& w : application->windows()) {
      if (!w->isHidden()) visible.push_back(w);
    }
    if (mainWindow && !mainWindow->isHidden() &&
        std::find(visible.begin(), visible.end(), mainWindow) == visible.end()) {
      visible.insert(visible.begin(), mainWindow);
    }
    windows->sync(visible, mainWindow);
    screens->draw(Screen::windowSize().value_or(Size{}));
    restack(visible, mainWindow);
    networkActivity->sync(*application);
    keyboard->followTopScreen();
  }

  // The window's size is the application's screen (Screen::mainScreen): screens presented from
  // now on lay out in it, and the views are placed anew.
  static void onOverlayAllocated(GtkWidget*, GdkRectangle* allocation, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    const Size size{double(allocation->width), double(allocation->height)};
    const std::optional<Size> before = Screen::windowSize();
    if (before == size) return;
    Screen::setWindowSize(size);
    if (before) impl->followWindowSize(*before, size);
    impl->scheduleSync();
  }

  // The application's other windows that cover the whole screen (the SDKs' windows over the
  // page, opened at the screen's bounds) cover it at its new size too, wherever they lie now (a
  // window slid out of the screen by its width stays out by the new width), and their screens
  // lay themselves out for it; smaller windows keep their frames.
  void followWindowSize(Size before, Size now) {
    std::shared_ptr<Window> shown = model.lock();
    auto follow = [](double at, double was, double is) {
      return at == was ? is : at == -was ? -is : at;
    };
    for (const std::shared_ptr<Window>& other : application->windows()) {
      if (other == shown || other->frame().size != before) continue;
      const Rect frame = other->frame();
      other->setFrame({{follow(frame.origin.x, before.width, now.width),
                        follow(frame.origin.y, before.height, now.height)},
                       now});
      if (const std::shared_ptr<ViewController>& root = other->rootViewController()) {
        if (root->isViewLoaded()) root->view()->setFrame(other->bounds());
        root->viewWillTransitionToSize(now);
      }
    }
  }

  // What screens post for screen-reader users: announcements and changes of the layout go to
  // the accessibility bus, and the keyboard (and so the screen reader) goes to a new screen's
  // first control.
  void post(const AccessibilityPost& post) {
    if (window == nullptr) return;
    if (post.notification != AccessibilityNotification::ScreenChanged) {
      announce(window, post);
      return;
    }
    keyboard->forgetTopScreen();
    scheduleSync();
  }

  // Overlay order, bottom first: the shown window's views, the screens presented in it, then the
  // other windows by level.
  void restack(const std::vector<std::shared_ptr<Window>>& visible,
               const std::shared_ptr<Window>& mainWindow) {
    if (mainWindow) {
      if (const WindowLayers::Layer* l = windows->layerOf(mainWindow)) {
        gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay), l->fixed, -1);
      }
    }
    screens->raise();
    for (const auto& w : visible) {
      if (w == mainWindow) continue;
      if (const WindowLayers::Layer* l = windows->layerOf(w)) {
        gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay), l->fixed, -1);
      }
    }
  }

  void removeScreens() {
    alerts->clear();
    screens.reset();
    windows.reset();
    if (syncSource != 0) {
      g_source_remove(syncSource);
      syncSource = 0;
    }
    pictures.clear();
  }

  void destroyWindow() {
    if (window == nullptr) return;
    application->setDrawnViews(nullptr);
    lifecycle->stop();
    LostDisplay::setHandler({});
    application->setScreensChangedHandler({});
    application->setViewsChangedHandler({});
    application->setAccessibilityHandler({});
    Screen::setWindowSize(std::nullopt);
    keyboard.reset();
    removeScreens();
    overlay = nullptr;
    networkActivity.reset();
    if (std::shared_ptr<Window> shownModel = model.lock()) shownModel->setEndEditingHandler({});
    model.reset();
    g_signal_handlers_disconnect_by_data(window, this);
    // The web views keep their widgets; take them out before the window goes.
    for (const auto& webView : shown) {
      if (GtkWidget* widget = widgetOf(*webView)) {
        g_signal_handlers_disconnect_by_data(widget, this);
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

  static void onRootSizeRequest(GObject* object, GParamSpec*, gpointer) noexcept {
    GtkWidget* widget = GTK_WIDGET(object);
    int width = 0;
    int height = 0;
    gtk_widget_get_size_request(widget, &width, &height);
    if (width != -1 || height != -1) gtk_widget_set_size_request(widget, -1, -1);
  }
};

bool GtkShell::initializeToolkit() {
  // GTK sets the process's locale from the user's environment (LANG, LC_ALL, ...) here. Our own
  // code writes and reads numbers through base/Number.h whatever the locale is, but libraries
  // that format or parse numbers with the C library on our behalf would take up the user's
  // decimal comma and turn "2.5" into 2. Numbers therefore stay in the C form for the whole
  // process; the user's language, dates and collation stay as the user set them.
  const bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
  std::setlocale(LC_NUMERIC, "C");
  if (opened) LostDisplay::watch();
  return opened;
}

void GtkShell::catchTerminationSignals() { TerminationSignals::catchAtLaunch(); }

bool GtkShell::terminationRequested() {
  return TerminationSignals::arrivedAtLaunch() || LostDisplay::cause().has_value();
}

std::optional<std::string> GtkShell::lostDisplay() { return LostDisplay::cause(); }

base::Result<std::unique_ptr<GtkShell>> GtkShell::create(std::shared_ptr<Application> application,
                                                         WidgetOf widgetOf) {
  if (!initializeToolkit()) {
    return base::Error::withDescription("GtkShell", 1, "No display can be opened.");
  }
  auto impl = std::make_unique<Impl>();
  impl->application = std::move(application);
  impl->widgetOf = std::move(widgetOf);
  impl->alerts = std::make_unique<AlertDialogs>(impl->application);
  impl->lifecycle = std::make_unique<WindowLifecycle>(impl->application);
  impl->motion = std::make_unique<DesktopMotion>(impl->application);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  impl_->signals.reset();
  impl_->destroyWindow();
}

void GtkShell::setOnClose(std::function<void()> onClose) {
  impl_->lifecycle->setOnClose(std::move(onClose));
}

GtkWidget* GtkShell::widget() const { return impl_->window; }

void GtkShell::setPixelsOf(PixelsOf pixelsOf) { impl_->pictures.setPixelsOf(std::move(pixelsOf)); }

void GtkShell::setInputMethodOf(InputMethodOf inputMethodOf) {
  impl_->inputMethodOf = std::move(inputMethodOf);
}

void GtkShell::redrawNow() { impl_->syncWindows(); }

base::Status GtkShell::show(const std::shared_ptr<Window>& window, const std::string& title) {
  // The window's page: the first web view of its tree (the root controller's), which fills the
  // window beneath everything else. The tree's other web views are shown at their frames in the
  // tree's stacking order, with the views painted over them, as the window's views are drawn.
  std::vector<std::shared_ptr<WebView>> webViews;
  if (window) webViews = window->webViewsInTree();
  GtkWidget* page = webViews.empty() ? nullptr : impl_->widgetOf(*webViews.front());
  if (page == nullptr) {
    return base::Error::withDescription("GtkShell", 2, "The window holds no web view to show.");
  }
  webViews.resize(1);
  impl_->destroyWindow();

  Rect frame = window->frame();
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl_->window = GTK_WIDGET(g_object_ref_sink(top));
  gtk_window_set_title(GTK_WINDOW(top), title.c_str());
  // The window's frame, brought inside the screen's work area: a phone-sized screen holds it.
  int width = static_cast<int>(frame.size.width);
  int height = static_cast<int>(frame.size.height);
  GdkDisplay* display = gtk_widget_get_display(top);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) width = std::min(width, area.width);
    if (area.height > 0) height = std::min(height, area.height);
  }
  gtk_window_set_default_size(GTK_WINDOW(top), std::max(1, width), std::max(1, height));
  Screen::setWindowSize(Size{double(std::max(1, width)), double(std::max(1, height))});
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(top), overlay);
  // The layers drawn over the pages let drags from other programs through to them, as clicks.
  forwardDrops(overlay);
  if (GtkWidget* parent = gtk_widget_get_parent(page)) {
    gtk_container_remove(GTK_CONTAINER(parent), page);
  }
  // The root web view fills the window, at whatever size the user gives the window: its frame
  // does not hold the window at the size of the phone it was laid out for.
  gtk_container_add(GTK_CONTAINER(overlay), page);
  gtk_widget_set_size_request(page, -1, -1);
  g_signal_connect(page, "notify::width-request", G_CALLBACK(&Impl::onRootSizeRequest),
                   impl_.get());
  g_signal_connect(page, "notify::height-request", G_CALLBACK(&Impl::onRootSizeRequest),
                   impl_.get());
  impl_->networkActivity = std::make_unique<NetworkActivitySpinner>(overlay);
  g_signal_connect(overlay, "size-allocate", G_CALLBACK(&Impl::onOverlayAllocated), impl_.get());
  impl_->shown = webViews;
  impl_->model = window;
  impl_->overlay = overlay;
  Impl* impl = impl_.get();
  impl_->windows =
      std::make_unique<WindowLayers>(overlay, impl_->pictures, impl_->widgetOf, webViews.front());
  impl_->screens =
      std::make_unique<PresentedScreens>(overlay, impl_->application, impl_->pictures,
                                         impl_->widgetOf, [impl] { impl->scheduleSync(); });
  impl_->keyboard =
      std::make_unique<ShellKeyboard>(top, page, impl_->application, window, *impl_->windows,
                                      *impl_->screens, impl_->inputMethodOf);
  // What the UI driver reads of the window: what these layers and dialogs draw.
  impl_->application->setDrawnViews(std::make_shared<DrawnWidgets>(
      DrawnWidgets::Parts{top, overlay, impl_->windows.get(), impl_->screens.get(),
                          impl_->alerts.get(), &impl_->widgetOf, [impl] { impl->drawNow(); }}));
  impl_->application->setScreensChangedHandler([impl] {
    impl->render();
    impl->scheduleSync();
  });
  // View changes are drawn on a later loop turn, many changes in one redraw.
  impl_->application->setViewsChangedHandler([impl] { impl->scheduleSync(); });
  // What screens post for screen-reader users reaches the accessibility bus.
  impl_->application->setAccessibilityHandler(
      [impl](const AccessibilityPost& post) { impl->post(post); });
  // Ending editing takes the keyboard focus off the focused widget (and so off the page's field).
  window->setEndEditingHandler([top] { gtk_window_set_focus(GTK_WINDOW(top), nullptr); });
  impl_->lifecycle->follow(top);
  // A display that goes away closes the window as SIGTERM does.
  LostDisplay::setHandler([impl] { impl->lifecycle->close(); });
  // The session ending (or a kill) closes the window as the user would, from the main loop.
  if (!impl_->signals) {
    impl_->signals = std::make_unique<TerminationSignals>([impl] { impl->lifecycle->close(); });
  }
  // Each web view's own visibility (its hidden flag) is left as it is.
  gtk_widget_show(overlay);
  gtk_widget_show(top);
  // Screens presented before the window was shown, and the windows' views.
  impl_->render();
  impl_->syncWindows();
  // The launch is over once the window is up: the application is active, as on the phone, even
  // where no window manager gives the window focus.
  impl_->lifecycle->becomeActive();
  return {};
}

}  // namespace portico::platform
