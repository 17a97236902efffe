// The HTTP engine's login sheet in the real GTK shell: a request through a proxy that wants Basic
// credentials puts up the sheet over the page; typing into its GTK entries and clicking Login
// completes the request, and so do real keys ending in Return in its last field. A plain proxy's
// sheet warns that the password goes in the clear.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "http/WireAuthenticationDialog.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/Platform.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/e2e/Atspi.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/e2e/ShellLaunch.h"
#include "tests/e2e/Squid.h"
#include "tests/e2e/XWindows.h"
#include "tests/services/mall/LoopbackMallServer.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackProxy.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::app {
namespace {

// The widgets of `type` below `widget`, in tree order.
void collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>& out) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr; it = it->next) {
    collect(GTK_WIDGET(it->data), type, out);
  }
  g_list_free(children);
}

std::vector<GtkWidget*> inAllWindows(GType type) {
  std::vector<GtkWidget*> out;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) collect(GTK_WIDGET(it->data), type, out);
  g_list_free(windows);
  return out;
}

class AuthenticationSheetE2ETest : public testing::E2EFixture {
 protected:
  void TearDown() override {
    http::WireHTTPContext::install(std::move(previous_));
    context_.reset();
    shell_.reset();
    delegate_.reset();
    E2EFixture::TearDown();
  }

  std::shared_ptr<AppDelegate> delegate_;
  std::unique_ptr<platform::GtkShell> shell_;
  std::shared_ptr<http::WireHTTPContext> context_;
  std::shared_ptr<http::WireHTTPContext> previous_;
};

TEST_F(AuthenticationSheetE2ETest, ABasicProxyPutsUpTheSheetAndTypedCredentialsComplete) {
  writeBundle("<key>Plugins</key><dict/><key>ExternalHosts</key><array/>",
              "<html><body>page</body></html>");
  delegate_ = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
  platform().webViewFactory = webViewFactoryFor(delegate_);
  ASSERT_NO_FATAL_FAILURE(testing::launchInShell(platform(), *delegate_, "sheet-e2e", shell_));

  context_ = http::WireHTTPContext::create(http::WireHTTPContext::servicesFrom(platform()));
  context_->setAuthenticationDialogPresenter(http::WireAuthenticationDialog::presenterFor(
      platform().application, platform().notificationCenter, platform().mainRunLoop));
  previous_ = http::WireHTTPContext::install(context_);

  testing::LoopbackHttpServer origin;
  origin.route("/data", testing::ScriptedResponse::ok("through the proxy"));
  testing::LoopbackProxy proxy;
  proxy.requireBasic("pat", "secret");
  auto request =
      http::WireHTTPRequest::requestWithURL(platform::net::URL::parse(origin.url("/data")));
  request->setProxyHost("127.0.0.1");
  request->setProxyPort(proxy.port());
  bool done = false;
  request->setCompletionBlock([&] { done = true; });
  request->setFailedBlock([&] { done = true; });
  request->startAsynchronous();

  platform::UIDriver driver(platform().application);
  ASSERT_TRUE(spinUntil(
      [&] {
        auto screens = driver.screens();
        return !screens.empty() && screens.back().className == "WireAuthenticationDialog";
      },
      "the sheet"));
  EXPECT_EQ(driver.screens().back().prompt, "Login to this secure proxy server.");
  ASSERT_TRUE(spinUntil([&] { return inAllWindows(GTK_TYPE_ENTRY).size() == 2; }, "the entries"));

  // A user types into the GTK entries and clicks Login.
  std::vector<GtkWidget*> entries = inAllWindows(GTK_TYPE_ENTRY);
  gtk_entry_set_text(GTK_ENTRY(entries[0]), "pat");
  gtk_entry_set_text(GTK_ENTRY(entries[1]), "secret");
  EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entries[1])));
  GtkWidget* login = nullptr;
  for (GtkWidget* b : inAllWindows(GTK_TYPE_BUTTON)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(b));
    if (label != nullptr && std::string(label) == "Login") login = b;
  }
  ASSERT_NE(login, nullptr);
  gtk_button_clicked(GTK_BUTTON(login));
  ASSERT_TRUE(spinUntil([&] { return done; }, "the request"));
  ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
  auto body = request->responseData();
  EXPECT_EQ(std::string(body->begin(), body->end()), "through the proxy");
  ASSERT_TRUE(spinUntil([&] { return inAllWindows(GTK_TYPE_ENTRY).empty(); }, "the sheet to go"));
}

// The program on the X server `x` over a page that asks the mall for a user's points (the mall by
// a name only the proxy knows: a loopback address never goes through a proxy), its HTTP engine
// going through `proxy` (an http:// address: the desktop's proxy setting), with the UI driver.
// Ended with the object.
class ProgramOnTheMall {
 public:
  ProgramOnTheMall(const std::filesystem::path& dir, const testing::PrivateXServer& x,
                   const std::string& proxy) {
    mall_.setHandler([](const services::mall::testing::MallCall&) {
      services::mall::testing::MallReply reply;
      reply.content = base::makeDictionary({{"points", 42}});
      return reply;
    });
    std::string base = mall_.baseURL();
    base.replace(base.find("127.0.0.1"), std::string("127.0.0.1").size(), "mall.test");
    page_ = testing::writeKeepingPage(
        dir / "app",
        "Portico.exec('com.portico.shop', 'getVELKGetUserPoint', [], {v1: 'u-7', v2: 'north', "
        "v3: '1'},\n"
        "  function (text) { keep('points ' + JSON.parse(text).points); },\n"
        "  function (e) { keep('error ' + JSON.stringify(e)); });");
    const std::filesystem::path settings = page_.bundle / "Portico.plist";
    std::string plist = testing::readFile(settings);
    const std::string entry = "<key>PelkUesManager</key>\n\t<dict>";
    EXPECT_NE(plist.find(entry), std::string::npos);
    if (plist.find(entry) == std::string::npos) return;
    plist.replace(plist.find(entry), entry.size(),
                  entry + "<key>ServiceBaseURL</key><string>" + base + "</string>");
    testing::writeFile(settings, plist);
    driver_ = dir / "driver.sock";
    log_ = dir / "portico.txt";
    testing::ScopedChildEnv display("DISPLAY", x.name());
    testing::ScopedChildEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    testing::ScopedChildEnv backend("GDK_BACKEND", "x11");
    testing::ScopedChildEnv http("http_proxy", proxy);
    pid_ = testing::startPortico({"--bundle", page_.bundle.string(), "--home", page_.home.string(),
                                  "--ui-driver", driver_.string()},
                                 log_);
  }
  ~ProgramOnTheMall() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    testing::waitFor(pid_);
  }
  ProgramOnTheMall(const ProgramOnTheMall&) = delete;
  ProgramOnTheMall& operator=(const ProgramOnTheMall&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const { return testing::readFile(log_); }
  std::string seen() const { return testing::readFile(page_.seen); }
  // Whether the UI driver lists the login sheet, waiting on `loop` at most two minutes.
  bool showsTheSheet(platform::RunLoop& loop) const {
    using namespace std::chrono_literals;
    return testing::pollUntil(
        loop,
        [&] {
          return testing::askDriver(driver_, {R"({"cmd":"screens"})"})
                     .find("WireAuthenticationDialog") != std::string::npos;
        },
        120s);
  }
  // Whether the page got the points through the proxy, waiting on `loop` at most 30 s.
  bool gotThePoints(platform::RunLoop& loop) const {
    using namespace std::chrono_literals;
    return testing::pollUntil(
        loop, [&] { return seen() == "points 42\n"; }, 30s);
  }

 private:
  services::mall::testing::LoopbackMallServer mall_;
  testing::KeepingPage page_;
  std::filesystem::path driver_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// The program on an X server of the test's own, its HTTP engine going through a proxy that wants
// Basic credentials, asked by the page for the mall's points: the sheet comes up with the keyboard
// in its user field; real keys type the user name, Tab goes to the password, and Return there
// logs in as Login does. The request then goes through.
TEST(AuthenticationSheetInputTest, ReturnInThePasswordFieldLogsIn) {
  testing::TempDir dir;
  testing::PrivateXServer x(dir / "x");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  std::unique_ptr<platform::GlibRunLoop> loop = platform::GlibRunLoop::createForMainThread();
  testing::LoopbackProxy proxy;
  proxy.requireBasic("pat", "secret");
  proxy.resolveToLoopback("mall.test");
  ProgramOnTheMall program(dir.path(), x, "http://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(program.showsTheSheet(*loop)) << program.log();
  const std::vector<testing::PrivateXServer::WindowId> main = x.windowsTitled("Portico");
  ASSERT_EQ(main.size(), 1u) << program.log();
  ASSERT_TRUE(x.type(main.front(), {"p", "a", "t", "Tab", "s", "e", "c", "r", "e", "t", "Return"}));
  EXPECT_TRUE(program.gotThePoints(*loop)) << program.seen() << program.log();
  EXPECT_GE(proxy.count("forward"), 1u);
}

// The same through a stock squid on plain http that wants Basic credentials, read as a screen
// reader reads it and as drawn: the proxy's sheet is headed by the proxy's realm and warns that the
// password goes over the network in the clear, as it does; squid then takes what is typed.
TEST(AuthenticationSheetInputTest, APlainProxysSheetSaysThePasswordGoesInTheClear) {
  testing::TempDir dir;
  testing::PrivateXServer x(dir / "x");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  testing::AccessibilityBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no accessibility bus (dbus-daemon, at-spi2-core)";
  std::unique_ptr<platform::GlibRunLoop> loop = platform::GlibRunLoop::createForMainThread();
  // "secret", hashed as squid's password helper reads it.
  testing::Squid squid(
      dir / "squid", {"mall.test"},
      testing::Squid::Basic{"pat", "$apr1$portico$q9iI41iKj0Nyrpah68VmE0", "Office gateway"});
  if (!squid.ready(*loop)) GTEST_SKIP() << "no squid here (Debian's package squid)";
  std::optional<ProgramOnTheMall> program;
  program.emplace(dir.path(), x, "http://127.0.0.1:" + std::to_string(squid.port()));
  ASSERT_GT(program->pid(), 0);
  ASSERT_TRUE(program->showsTheSheet(*loop)) << program->log();

  constexpr const char* kClear = "Password will be sent in the clear.";
  std::vector<testing::AccessibleObject> tree;
  using namespace std::chrono_literals;
  testing::pollUntil(
      *loop,
      [&] {
        tree = testing::accessibleTree(bus, program->pid());
        return testing::findNamed(tree, kClear, "label") != nullptr;
      },
      30s);
  const testing::AccessibleObject* footer = testing::findNamed(tree, kClear, "label");
  ASSERT_NE(footer, nullptr) << testing::describe(tree);
  EXPECT_NE(testing::findNamed(tree, "Office gateway", "label"), nullptr)
      << testing::describe(tree);
  EXPECT_EQ(testing::findNamed(tree, "Password will be sent securely.", "label"), nullptr)
      << testing::describe(tree);

  // The warning is drawn where the screen reader finds it, inside the window.
  const std::vector<testing::PrivateXServer::WindowId> main = x.windowsTitled("Portico");
  ASSERT_EQ(main.size(), 1u) << program->log();
  const testing::PrivateXServer::Place place = x.placeOf(main.front());
  ASSERT_TRUE(footer->extents.has_value());
  const int left = footer->extents->x - place.x, top = footer->extents->y - place.y;
  const testing::WindowPicture shot = testing::screenshotOf(main.front(), x.name());
  ASSERT_GT(footer->extents->width, 0);
  ASSERT_GT(footer->extents->height, 0);
  EXPECT_GE(left, 0);
  EXPECT_GE(top, 0);
  EXPECT_LE(left + footer->extents->width, shot.width);
  EXPECT_LE(top + footer->extents->height, shot.height);
  EXPECT_FALSE(
      shot.all(left, top, footer->extents->width, footer->extents->height, shot.at(left, top)))
      << "nothing is drawn where the footer lies";

  ASSERT_TRUE(x.type(main.front(), {"p", "a", "t", "Tab", "s", "e", "c", "r", "e", "t", "Return"}));
  EXPECT_TRUE(program->gotThePoints(*loop)) << program->seen() << program->log();
}

}  // namespace
}  // namespace portico::app
