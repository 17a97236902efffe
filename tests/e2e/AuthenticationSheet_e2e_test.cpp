// The HTTP engine's login sheet in the real GTK shell: a request through a proxy that wants Basic
// credentials puts up the sheet over the page; typing into its GTK entries and clicking Login
// completes the request, and so do real keys ending in Return in its last field.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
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
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/e2e/ShellLaunch.h"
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

// The program on an X server of the test's own, its HTTP engine going through a proxy that wants
// Basic credentials (the desktop's proxy setting), asked by the page for the mall's points: the
// sheet comes up with the keyboard in its user field; real keys type the user name, Tab goes to
// the password, and Return there logs in as Login does. The request then goes through.
TEST(AuthenticationSheetInputTest, ReturnInThePasswordFieldLogsIn) {
  testing::TempDir dir;
  testing::PrivateXServer x(dir / "x");
  if (!x.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  std::unique_ptr<platform::GlibRunLoop> loop = platform::GlibRunLoop::createForMainThread();
  services::mall::testing::LoopbackMallServer mall;
  mall.setHandler([](const services::mall::testing::MallCall&) {
    services::mall::testing::MallReply reply;
    reply.content = base::makeDictionary({{"points", 42}});
    return reply;
  });
  testing::LoopbackProxy proxy;
  proxy.requireBasic("pat", "secret");
  // The mall by a name only the proxy knows: a loopback address never goes through a proxy.
  proxy.resolveToLoopback("mall.test");
  std::string base = mall.baseURL();
  base.replace(base.find("127.0.0.1"), std::string("127.0.0.1").size(), "mall.test");
  const testing::KeepingPage page = testing::writeKeepingPage(
      dir / "app",
      "Portico.exec('com.portico.shop', 'getVELKGetUserPoint', [], {v1: 'u-7', v2: 'north', v3: "
      "'1'},\n"
      "  function (text) { keep('points ' + JSON.parse(text).points); },\n"
      "  function (e) { keep('error ' + JSON.stringify(e)); });");
  const std::filesystem::path settings = page.bundle / "Portico.plist";
  std::string plist = testing::readFile(settings);
  const std::string entry = "<key>PelkUesManager</key>\n\t<dict>";
  ASSERT_NE(plist.find(entry), std::string::npos);
  plist.replace(plist.find(entry), entry.size(),
                entry + "<key>ServiceBaseURL</key><string>" + base + "</string>");
  testing::writeFile(settings, plist);

  const std::filesystem::path driver = dir / "driver.sock";
  const std::filesystem::path log = dir / "portico.txt";
  pid_t running = -1;
  {
    testing::ScopedChildEnv display("DISPLAY", x.name());
    testing::ScopedChildEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    testing::ScopedChildEnv backend("GDK_BACKEND", "x11");
    testing::ScopedChildEnv http("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    running = testing::startPortico({"--bundle", page.bundle.string(), "--home", page.home.string(),
                                     "--ui-driver", driver.string()},
                                    log);
  }
  ASSERT_GT(running, 0);
  struct Ending {
    pid_t pid;
    ~Ending() {
      ::kill(pid, SIGTERM);
      testing::waitFor(pid);
    }
  } ending{running};
  using namespace std::chrono_literals;
  ASSERT_TRUE(testing::pollUntil(
      *loop,
      [&] {
        return testing::askDriver(driver, {R"({"cmd":"screens"})"})
                   .find("WireAuthenticationDialog") != std::string::npos;
      },
      120s))
      << testing::readFile(log);
  const std::vector<testing::PrivateXServer::WindowId> main = x.windowsTitled("Portico");
  ASSERT_EQ(main.size(), 1u) << testing::readFile(log);
  ASSERT_TRUE(x.type(main.front(), {"p", "a", "t", "Tab", "s", "e", "c", "r", "e", "t", "Return"}));
  EXPECT_TRUE(testing::pollUntil(
      *loop, [&] { return testing::readFile(page.seen) == "points 42\n"; }, 30s))
      << testing::readFile(page.seen) << testing::readFile(log);
  EXPECT_GE(proxy.count("forward"), 1u);
}

}  // namespace
}  // namespace portico::app
