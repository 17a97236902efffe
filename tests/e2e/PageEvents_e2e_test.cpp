// Page events on the real engine: resume and pause from the window's life on the desktop, and a
// URL another application opened reaching the page's handleOpenURL intact; beside a page that
// never yields, and for a page that has gone.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "app/UIDriverServer.h"
#include "container/PTPlugin.h"
#include "container/SplashScreen.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ShellLaunch.h"
#include "tests/support/FileBytes.h"
#include "tests/support/HeldAnswer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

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

// The recording page, which also offers spin(): a loop that never ends.
constexpr const char* kSpinningEventsPage =
    R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.events = [];
  window.handleOpenURL = function (url) { window.openedURL = url; events.push('url'); };
  window.spin = function () { for (;;) {} };
</script></body></html>)";

// The same without the URL, for what the lifecycle tells.
constexpr const char* kSpinningPage = R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.events = [];
  document.addEventListener('resume', function () { events.push('resume'); });
  document.addEventListener('pause', function () { events.push('pause'); });
  window.spin = function () { for (;;) {} };
</script></body></html>)";

// Far below the 30 s the application used to wait for a page, and far above what a loaded
// machine needs to answer a request from its main loop.
constexpr std::chrono::seconds kWellBelowTheOldWait{10};

// Asks the UI driver at `socket` for the screens, as a user's tool would, and waits for the answer
// at most `limit` after the request went out; returns the answer line, or empty when none came.
// For another thread than the one that runs the application.
std::string askDriverWithin(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const std::string request = "{\"cmd\":\"screens\"}\n";
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (answer.empty() || answer.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd ready{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        answer.clear();
        break;
      }
      char chunk[4096];
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) {
        answer.clear();
        break;
      }
      answer.append(chunk, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

// Sends SIGKILL to every WebKit web process of this program; returns how many it reached.
int killWebProcesses() {
  int reached = 0;
  for (const auto& [pid, name] : testing::descendantProcesses(getpid())) {
    if (name.starts_with("WebKitWebProces") && kill(pid, SIGKILL) == 0) ++reached;
  }
  return reached;
}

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
    launchWith(
        "<key>Plugins</key><dict><key>com.portico.connection</key><string>PTConnection</string>"
        "</dict><key>ExternalHosts</key><array/>",
        page);
  }

  // The same on a bundle whose settings hold `porticoPlistBody` (a start page named there, or
  // `page`).
  void launchWith(std::string_view porticoPlistBody, std::string_view page) {
    ASSERT_NO_FATAL_FAILURE(start(porticoPlistBody, page));
    spinUntil([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
              "the page");
    evaluateUntil(*delegate_->webView(), "typeof window.events", "object");
  }

  // Launches the application on a bundle whose settings hold `porticoPlistBody`, with the start
  // page's time-out `startPageTimeout`, and shows its window; waits for nothing of the page.
  void start(std::string_view porticoPlistBody, std::string_view page,
             platform::Duration startPageTimeout = container::PorticoDelegate::kStartPageTimeout) {
    writeBundle(porticoPlistBody, page);
    router_ = std::make_shared<platform::AppRouter>(platform().mainRunLoop, "com.portico.e2e");
    platform().appRouter = router_;
    delegate_ = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
    std::weak_ptr<AppDelegate> weak = delegate_;
    router_->setIncomingURLHandler([weak](const std::string& url, const std::string& source) {
      if (auto self = weak.lock()) (void)self->applicationOpenURL(url, source);
    });
    platform().webViewFactory = webViewFactoryFor(delegate_);
    delegate_->setStartPageTimeout(startPageTimeout);
    ASSERT_NO_FATAL_FAILURE(testing::launchInShell(platform(), *delegate_, kTitle, shell_));
  }

  // The device's first orientation change: the splash screen shows.
  void showSplash() {
    platform().notificationCenter->post(platform::kDeviceOrientationDidChangeNotification, nullptr,
                                        nullptr);
    ASSERT_TRUE(splashShown());
  }

  // Whether the splash screen's image and spinner are shown.
  bool splashShown() const {
    const std::shared_ptr<container::SplashScreen>& splash = delegate_->splashScreen();
    return splash->imageView() && !splash->imageView()->isHidden() && splash->activityView() &&
           !splash->activityView()->isHidden();
  }

  // Waits until the page's own load has ended: the container has written DeviceInfo (the bridge
  // script makes an empty one), and the events kept for the page right after it.
  void waitForThePageLoadSteps() {
    evaluateUntil(*delegate_->webView(), "typeof DeviceInfo.platform", "string");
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

// The application answers its user (the UI driver) while its page runs a loop that never ends,
// across a pause and a resume: nothing of the lifecycle waits for the page.
TEST_F(PageEventsE2ETest, TheAppAnswersBesideAPageInAnEndlessLoopAcrossPauseAndResume) {
  platform::WebKitGtkWebView::setScriptTimeout(std::nullopt);  // the application's own wait
  launch(kSpinningPage);
  GtkWidget* window = shellWindow();
  ASSERT_NE(window, nullptr);
  testing::TempDir dir;
  const std::filesystem::path socket = dir.path() / "driver.sock";
  base::Result<std::unique_ptr<UIDriverServer>> driver =
      UIDriverServer::create(loop(), socket, platform().application, platform().systemSound);
  ASSERT_TRUE(driver.ok());
  // From now on the page never yields: whatever waits for it waits for ever.
  delegate_->webView()->evaluateJavaScript("spin()");

  std::atomic<bool> asked{false};
  std::string answer;
  std::thread user([&] {
    answer = askDriverWithin(socket, kWellBelowTheOldWait);
    asked = true;
  });
  sendIconified(window, true);
  EXPECT_EQ(platform().application->applicationState(), platform::ApplicationState::Background);
  sendIconified(window, false);
  sendFocusIn(window);
  EXPECT_EQ(platform().application->applicationState(), platform::ApplicationState::Active);
  spinUntil([&] { return asked.load(); }, "the user's request");
  user.join();
  EXPECT_NE(answer.find("\"screens\""), std::string::npos)
      << "the application did not answer while its page looped";

  // The loop ends with the page's process.
  webkit_web_view_terminate_web_process(
      WEBKIT_WEB_VIEW(platform::WebKitGtkWebView::widgetOf(*delegate_->webView())));
}

// A URL handed to the application while its page is gone (its process ended too often and the
// error is up) reaches the page the user's Try Again brings, once, after what the page is told
// at every load and in its place among the lifecycle events.
TEST_F(PageEventsE2ETest, AnOpenedURLWhileThePageIsGoneReachesThePageTryAgainBrings) {
  launch();
  GtkWidget* window = shellWindow();
  ASSERT_NE(window, nullptr);
  const std::vector<std::shared_ptr<platform::AlertView>>& alerts =
      platform().application->alerts();
  for (size_t end = 1; end <= platform::WebProcessRecovery::kMaxEnds; ++end) {
    const uint64_t generation = delegate_->webView()->pageDocument();
    ASSERT_GE(killWebProcesses(), 1);
    if (end == platform::WebProcessRecovery::kMaxEnds) break;
    spinUntil([&] { return delegate_->webView()->pageDocument() > generation; },
              "the page loaded again");
    waitForThePageLoadSteps();
  }
  spinUntil([&] { return !alerts.empty(); }, "the error");
  ASSERT_TRUE(delegate_->webView()->pageDocument() == 0);

  const std::string url = "portico-e2e://open?id=42";
  bool handed = false;
  platform::ObserverToken token = platform().notificationCenter->addObserver(
      container::kPTPluginHandleOpenURLNotification, nullptr,
      [&](const platform::Notification&) { handed = true; });
  router_->deliverIncomingURL(url, "com.other.app");
  spinUntil([&] { return handed; }, "the URL handed to the application");
  sendIconified(window, true);
  sendIconified(window, false);
  sendFocusIn(window);
  spinUntil(
      [&] {
        return platform().application->applicationState() == platform::ApplicationState::Active;
      },
      "the application active again");

  const uint64_t generation = delegate_->webView()->pageDocument();
  ASSERT_TRUE(platform().application->pressAlertButton(*alerts.back(), 0));
  spinUntil([&] { return delegate_->webView()->pageDocument() > generation; },
            "the page the user tried again");
  waitForThePageLoadSteps();
  EXPECT_EQ(events(), "url,pause,resume");
  EXPECT_EQ(delegate_->webView()->stringByEvaluatingJavaScriptFromString("window.openedURL"), url);
}

// A page that is shown keeps getting the container's events whatever loads were started and
// cancelled meanwhile: a load of a slow page that the page itself stops with window.stop(), or
// that its move to a fragment of its own address cancels. The page stays and runs, and a URL
// handed to the application afterwards reaches it.
TEST_F(PageEventsE2ETest, AnOpenedURLReachesAPageThatStayedWhenALoadWasCancelled) {
  const std::string bridgeScript =
      testing::readFile(testing::sourceDir() / "bundle/www/portico.js");
  testing::LoopbackHttpServer server;
  server.route("/index.html", testing::ScriptedResponse::ok(kEventsPage, "text/html"));
  server.route("/portico.js", testing::ScriptedResponse::ok(bridgeScript, "text/javascript"));
  server.route("/slow.html", testing::ScriptedResponse::stall());
  launchWith("<key>Plugins</key><dict/><key>indexurl</key><string>" + server.url("/index.html") +
                 "</string><key>ExternalHosts</key><array><string>127.0.0.1</string></array>"
                 "<key>OpenAllWhitelistURLsInWebView</key><true/>",
             "");
  waitForThePageLoadSteps();
  platform::WebView& page = *delegate_->webView();
  const uint64_t shown = page.pageDocument();
  (void)page.stringByEvaluatingJavaScriptFromString("events = []");
  const struct {
    const char* name;
    const char* cancel;  // what the page does while the slow page loads
  } cases[] = {
      {"window.stop()", "window.stop()"},
      {"a move to a fragment", "location.hash = 'top'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    log.start();
    const size_t asked = server.requestCount();
    page.loadRequest(
        platform::net::URLRequest(*platform::net::URL::parse(server.url("/slow.html"))));
    spinUntil([&] { return server.requestCount() > asked; }, "the slow page asked for");
    page.evaluateJavaScript(c.cancel);
    spinUntil([&] { return log.contains("Failed to load webpage with error"); },
              "the load cancelled");
    EXPECT_EQ(page.pageDocument(), shown);

    const std::string url = "portico-e2e://open?after=" + std::to_string(++n);
    router_->deliverIncomingURL(url, "com.other.app");
    evaluateUntil(page, "String(window.openedURL)", url);
  }
  EXPECT_EQ(events(), "url,url");
}

// A URL handed to a page that never yields stays the application's until the page has run it:
// when the page's process is killed before it did, the page loaded again gets the URL, once.
TEST_F(PageEventsE2ETest, AnOpenedURLHandedToAPageThatIsKilledReachesTheNextPageOnce) {
  launch(kSpinningEventsPage);
  platform::WebView& page = *delegate_->webView();
  page.evaluateJavaScript("spin()");
  bool handed = false;
  platform::ObserverToken token = platform().notificationCenter->addObserver(
      container::kPTPluginHandleOpenURLNotification, nullptr,
      [&](const platform::Notification&) { handed = true; });
  const std::string url = "portico-e2e://open?payment=done";
  router_->deliverIncomingURL(url, "com.other.app");
  spinUntil([&] { return handed; }, "the URL handed to the application");
  const uint64_t spinning = page.pageDocument();
  ASSERT_GE(killWebProcesses(), 1);
  spinUntil([&] { return page.pageDocument() > spinning; }, "the page loaded again");
  waitForThePageLoadSteps();
  evaluateUntil(page, "String(window.openedURL)", url);
  EXPECT_EQ(events(), "url");
}

// A page that does not load the bridge script (an operator's login page) is asked for a URL it has
// no handler for: it does not take it, and the page it then goes to, which has the bridge
// script, gets it, once.
TEST_F(PageEventsE2ETest, AnOpenedURLAPageWithoutTheBridgeScriptCannotTakeReachesTheNextPageOnce) {
  launch(R"(<html><head><script>
  window.events = [];
  // Asked for its handleOpenURL, the page says it was asked, and has none.
  Object.defineProperty(window, 'handleOpenURL', {
    configurable: true,
    get: function () { window.asked = true; return undefined; }
  });
</script></head><body>login</body></html>)");
  testing::writeFile(bundleDir() / "www/next.html", kEventsPage);
  platform::WebView& page = *delegate_->webView();
  const std::string url = "portico-e2e://open?after=login";
  router_->deliverIncomingURL(url, "com.other.app");
  evaluateUntil(page, "String(window.asked)", "true");
  const uint64_t login = page.pageDocument();
  page.evaluateJavaScript("location.href = 'next.html'");
  spinUntil([&] { return page.pageDocument() > login; }, "the next page");
  evaluateUntil(page, "String(window.openedURL)", url);
  const std::string told = events();
  EXPECT_NE(told.find("url"), std::string::npos);
  EXPECT_EQ(told.find("url"), told.rfind("url")) << told;
}

// The page's events (its own, the bridge script's) that the start page runs are served by the
// loopback server: `page` at /index.html, the bridge script, and a picture at /late.png that the
// server holds until `held` is released.
testing::ScriptedResponse servedStartPage(const testing::RecordedRequest& request,
                                          const std::string& page, testing::HeldAnswer& held) {
  static const std::string bridgeScript =
      testing::readFile(testing::sourceDir() / "bundle/www/portico.js");
  static const std::string picture = testing::readFile(testing::sourceDir() / "bundle/Default.png");
  if (request.path() == "/index.html") return testing::ScriptedResponse::ok(page, "text/html");
  if (request.path() == "/portico.js") {
    return testing::ScriptedResponse::ok(bridgeScript, "text/javascript");
  }
  if (request.path() == "/late.png") {
    held.wait(std::chrono::seconds(180));
    return testing::ScriptedResponse::ok(picture, "image/png");
  }
  testing::ScriptedResponse missing;
  missing.status = 404;
  missing.reason = "Not Found";
  return missing;
}

// The settings of an application whose start page is `startPage`, of the loopback server.
std::string startPageSettings(const std::string& startPage) {
  return "<key>Plugins</key><dict/><key>indexurl</key><string>" + startPage +
         "</string><key>ExternalHosts</key><array><string>127.0.0.1</string></array>";
}

// The start page's document comes at once and runs its scripts, but a picture of it comes late.
// A URL handed meanwhile reaches the page at once; the load ends when its time-out passes (the
// splash goes, DeviceInfo is set) with the picture still held, and nothing of the page is stopped:
// the picture comes afterwards, and the page stays.
TEST_F(PageEventsE2ETest, AStartPageWithALatePictureRunsItsEventsAndEndsItsLoadByItsTimeOut) {
  testing::LoopbackHttpServer server;
  testing::HeldAnswer held;  // the picture is answered once released
  const std::string startPage = R"(<html><head><script src="portico.js"></script></head><body>
<img src="late.png">
<script>
  window.events = [];
  window.handleOpenURL = function (url) { window.openedURL = url; events.push('url'); };
</script></body></html>)";
  server.setHandler([&](const testing::RecordedRequest& request) {
    return servedStartPage(request, startPage, held);
  });
  ASSERT_NO_FATAL_FAILURE(start(startPageSettings(server.url("/index.html")), "", kLimit));
  ASSERT_NO_FATAL_FAILURE(showSplash());
  platform::WebView& page = *delegate_->webView();
  evaluateUntil(page, "typeof window.events", "object");
  const std::string url = "portico-e2e://open?while=loading";
  router_->deliverIncomingURL(url, "com.other.app");
  evaluateUntil(page, "String(window.openedURL)", url);
  EXPECT_TRUE(splashShown());
  EXPECT_EQ(delegate_->pageLoadEvents().webViewDidFinishLoadFlag(), 0);

  // The start page's time-out passes now.
  delegate_->setStartPageTimeout(platform::Duration::zero());
  spinUntil([&] { return !splashShown(); }, "the splash to go");
  waitForThePageLoadSteps();
  EXPECT_EQ(delegate_->pageLoadEvents().webViewDidFinishLoadFlag(), 1);
  const uint64_t shown = page.pageDocument();
  held.release();
  evaluateUntil(page, "String(document.images[0].complete && document.images[0].naturalWidth > 0)",
                "true");
  EXPECT_EQ(page.pageDocument(), shown);
  EXPECT_EQ(events(), "url");
  EXPECT_TRUE(platform().application->alerts().empty());
}

// The start page's document itself does not come before its time-out: the splash goes, the
// user sees the load's error, and its Try Again loads the page, which comes this time.
TEST_F(PageEventsE2ETest, AStartPageWhoseDocumentComesTooLateShowsItsErrorAndTryAgainLoadsIt) {
  testing::LoopbackHttpServer server;
  testing::HeldAnswer held;
  std::atomic<bool> stalled{false};
  server.setHandler([&](const testing::RecordedRequest& request) {
    if (request.path() == "/index.html" && !stalled.exchange(true)) {
      return testing::ScriptedResponse::stall();
    }
    return servedStartPage(request, kEventsPage, held);
  });
  held.release();
  ASSERT_NO_FATAL_FAILURE(start(startPageSettings(server.url("/index.html")), "", kLimit));
  ASSERT_NO_FATAL_FAILURE(showSplash());
  spinUntil([&] { return stalled.load(); }, "the start page asked for");
  testing::LogCapture log;
  log.start();
  delegate_->setStartPageTimeout(platform::Duration::zero());
  const std::vector<std::shared_ptr<platform::AlertView>>& alerts =
      platform().application->alerts();
  spinUntil([&] { return !alerts.empty(); }, "the error");
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts.back()->title(), platform::WebProcessRecovery::kNotLoadedTitle);
  EXPECT_EQ(alerts.back()->message(),
            "The page at 127.0.0.1 could not be loaded: The request timed out.");
  EXPECT_FALSE(splashShown());
  EXPECT_TRUE(
      log.contains("Failed to load webpage with error: The request timed out. (host: 127.0.0.1)"));

  delegate_->setStartPageTimeout(kLimit);
  ASSERT_TRUE(platform().application->pressAlertButton(*alerts.back(), 0));
  spinUntil([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
            "the page tried again");
  evaluateUntil(*delegate_->webView(), "typeof window.events", "object");
  EXPECT_TRUE(alerts.empty());
  EXPECT_FALSE(splashShown());
}

}  // namespace
}  // namespace portico::app
