// Page events on the real engine: resume and pause from the window's life on the desktop, and a
// URL another application opened reaching the page's handleOpenURL intact.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "platform/Platform.h"
#include "platform/ipc/AppRouter.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/e2e/E2EFixture.h"

namespace portico::app {
namespace {

constexpr const char* kTitle = "page-events-e2e";

// The page records the document events it gets and the URL handed to handleOpenURL.
constexpr const char* kEventsPage = R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.events = [];
  document.addEventListener('resume', function () { events.push('resume'); });
  document.addEventListener('pause', function () { events.push('pause'); });
  window.handleOpenURL = function (url) { window.openedURL = url; events.push('url'); };
</script></body></html>)";

// The shell's top-level window.
GtkWidget* shellWindow() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
    if (title != nullptr && std::string(title) == kTitle) found = GTK_WIDGET(it->data);
  }
  g_list_free(windows);
  return found;
}

// Hands `window` the event a window manager sends when it minimises or restores the window
// (Xvfb runs none).
void sendIconified(GtkWidget* window, bool iconified) {
  GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
  event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->window_state.send_event = TRUE;
  event->window_state.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
  event->window_state.new_window_state =
      iconified ? GDK_WINDOW_STATE_ICONIFIED : static_cast<GdkWindowState>(0);
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Hands `window` the keyboard focus (or takes it away), as a window manager does when the user
// picks it (or another window).
void sendFocusIn(GtkWidget* window, bool in = true) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = in ? TRUE : FALSE;
  gdk_event_set_device(
      event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(window))));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

class PageEventsE2ETest : public testing::E2EFixture {
 protected:
  void TearDown() override {
    if (router_) router_->setIncomingURLHandler(nullptr);
    shell_.reset();
    if (delegate_) platform().webViewFactory = nullptr;
    delegate_.reset();
    platform().appRouter = nullptr;
    router_.reset();
    E2EFixture::TearDown();
  }

  // Launches the application on a bundle with the recording page (or `page`), with URLs from
  // other applications arriving through the platform's URL routing, and waits for the page.
  void launch(std::string_view page = kEventsPage) {
    writeBundle(
        "<key>Plugins</key><dict><key>com.portico.connection</key><string>PTConnection</string>"
        "</dict><key>ExternalHosts</key><array/>",
        page);
    router_ = std::make_shared<platform::AppRouter>(platform().mainRunLoop, "com.portico.e2e");
    platform().appRouter = router_;
    delegate_ = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
    std::weak_ptr<AppDelegate> weak = delegate_;
    router_->setIncomingURLHandler([weak](const std::string& url, const std::string& source) {
      if (auto self = weak.lock()) (void)self->applicationOpenURL(url, source);
    });
    platform().webViewFactory = webViewFactoryFor(delegate_);
    ASSERT_TRUE(delegate_->applicationDidFinishLaunchingWithOptions(nullptr));
    base::Result<std::unique_ptr<platform::GtkShell>> shell =
        platform::GtkShell::create(platform().application, &platform::WebKitGtkWebView::widgetOf);
    ASSERT_TRUE(shell.ok());
    shell_ = std::move(*shell);
    ASSERT_TRUE(shell_->show(platform().application->keyWindow(), kTitle).ok());
    spinUntil([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
              "the page");
    evaluateUntil(*delegate_->webView(), "typeof window.events", "object");
  }

  std::string events() {
    return delegate_->webView()->stringByEvaluatingJavaScriptFromString("events.join(',')");
  }

  std::shared_ptr<platform::AppRouter> router_;
  std::shared_ptr<AppDelegate> delegate_;
  std::unique_ptr<platform::GtkShell> shell_;
};

TEST_F(PageEventsE2ETest, MinimisingPausesAndFocusingAgainResumes) {
  launch();
  GtkWidget* window = shellWindow();
  ASSERT_NE(window, nullptr);
  (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString("events = []");

  sendIconified(window, true);
  EXPECT_EQ(platform().application->applicationState(), platform::ApplicationState::Background);
  evaluateUntil(*delegate_->webView(), "events.join(',')", "pause");

  sendIconified(window, false);
  sendFocusIn(window);
  EXPECT_EQ(platform().application->applicationState(), platform::ApplicationState::Active);
  evaluateUntil(*delegate_->webView(), "events.join(',')", "pause,resume");
}

// Some window managers focus a restored window before they report it restored: the application
// still comes back to the foreground (its plug-ins resume) before it becomes active, once.
// A page without the bridge script (a server's page, a login page) hears nothing of the
// container's calls: neither the page-load steps nor pause and resume raise an error it can see.
TEST_F(PageEventsE2ETest, APageWithoutTheBridgeScriptSeesNoErrorFromTheContainer) {
  launch(R"(<html><head><script>
  window.events = [];
  window.errors = [];
  window.onerror = function (message) { errors.push(String(message)); };
  window.addEventListener('error', function (e) { events.push('error'); });
  document.addEventListener('pause', function () { events.push('pause'); });
  document.addEventListener('resume', function () { events.push('resume'); });
</script></head><body>no bridge</body></html>)");
  GtkWidget* window = shellWindow();
  ASSERT_NE(window, nullptr);
  sendIconified(window, true);
  sendIconified(window, false);
  sendFocusIn(window);
  EXPECT_EQ(platform().application->applicationState(), platform::ApplicationState::Active);
  // Scripts reach the page in order: one evaluated now runs after the pause and resume did.
  EXPECT_EQ(delegate_->webView()->stringByEvaluatingJavaScriptFromString("errors.join('|')"), "");
  EXPECT_EQ(events(), "");
  // The page-load steps still gave the page what needs no bridge script.
  EXPECT_EQ(delegate_->webView()->stringByEvaluatingJavaScriptFromString("typeof DeviceInfo"),
            "object");
}

TEST_F(PageEventsE2ETest, FocusBeforeTheRestoreStillEntersTheForeground) {
  launch();
  GtkWidget* window = shellWindow();
  ASSERT_NE(window, nullptr);
  std::vector<std::string> posted;
  platform::ObserverToken token = platform().notificationCenter->addObserver(
      "", nullptr, [&](const platform::Notification& n) { posted.push_back(n.name); });
  sendIconified(window, true);
  sendFocusIn(window, false);
  posted.clear();
  sendFocusIn(window, true);
  sendIconified(window, false);
  EXPECT_EQ(platform().application->applicationState(), platform::ApplicationState::Active);
  EXPECT_EQ(posted, (std::vector<std::string>{platform::kApplicationWillEnterForegroundNotification,
                                              platform::kApplicationDidBecomeActiveNotification}));
}

TEST_F(PageEventsE2ETest, AnOpenedURLReachesHandleOpenURLAsOneString) {
  launch();
  const std::string url = "portico-e2e://open?q=\")alert('x');//\nnext line</script>\\";
  router_->deliverIncomingURL(url, "com.other.app");
  evaluateUntil(*delegate_->webView(), "String(window.openedURL)", url);
  EXPECT_EQ(events().find("url"), events().rfind("url"));  // delivered once
}

TEST_F(PageEventsE2ETest, TheLoadedPageKnowsItsSessionKeyAndDevice) {
  launch();
  platform::WebView& page = *delegate_->webView();
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("Portico.sessionKey"),
            delegate_->pageLoadEvents().sessionKey());
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("typeof DeviceInfo.uuid + DeviceInfo.uuid"),
            "stringnull");
  // The connection type comes from the connection plug-in on the machine's real reachability.
  std::string type = page.stringByEvaluatingJavaScriptFromString("DeviceInfo.connection.type");
  EXPECT_TRUE(type == "none" || type == "wifi" || type == "2g") << type;
  EXPECT_EQ(page.stringByEvaluatingJavaScriptFromString("'rpushtoken' in DeviceInfo"), "false");
}

}  // namespace
}  // namespace portico::app
