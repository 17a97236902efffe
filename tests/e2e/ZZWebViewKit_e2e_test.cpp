// The Koko Open API SDK's web window on the real engine and the GTK shell: a kit window over the
// running page takes the page's kit commands and gives the key window back when it closes.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "platform/Platform.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ShellLaunch.h"

namespace portico::app {
namespace {

using sdk::koko_openapi::ZZWebViewKit;
using sdk::koko_openapi::ZZWebViewKitEnvironment;

constexpr const char* kKitPage = R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.answer = 'none';
  function ask() {
    Portico.exec('com.portico.notification', 'alert', ['Sure?'], { buttonLabel: 'Yes,No' },
                 function (button) { window.answer = String(button); });
  }
</script></body></html>)";

class ZZWebViewKitE2ETest : public testing::E2EFixture {
 protected:
  void TearDown() override {
    kit_.reset();
    shell_.reset();
    delegate_.reset();
    E2EFixture::TearDown();
  }

  void launch() {
    writeBundle(
        "<key>Plugins</key><dict><key>com.portico.notification</key>"
        "<string>PTNotification</string></dict><key>ExternalHosts</key><array/>",
        kKitPage);
    delegate_ = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
    platform().webViewFactory = webViewFactoryFor(delegate_);
    platform().browserWebViewFactory = []() -> std::shared_ptr<platform::WebView> {
      return platform::WebKitGtkWebView::createUnprivileged();
    };
    ASSERT_NO_FATAL_FAILURE(testing::launchInShell(platform(), *delegate_, "koko-kit-e2e", shell_));
    spinUntil([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
              "the page");
    evaluateUntil(*delegate_->webView(), "typeof ask", "function");
  }

  ZZWebViewKitEnvironment environment() {
    return {platform().mainRunLoop, platform().application,   platform().browserWebViewFactory,
            platform().bundle,      platform().deviceProfile, ""};
  }

  // Navigates the kit's page to a kit command, as the page's own script would.
  void command(const std::string& url) {
    kit_->webViewController()->webview()->evaluateJavaScript("location.href = '" + url + "';");
  }

  std::shared_ptr<AppDelegate> delegate_;
  std::unique_ptr<platform::GtkShell> shell_;
  std::shared_ptr<ZZWebViewKit> kit_;
};

TEST_F(ZZWebViewKitE2ETest, AKitWindowOverThePageTakesCommandsAndGivesTheKeyWindowBack) {
  launch();
  const std::shared_ptr<platform::Window> mainWindow = platform().application->keyWindow();
  testing::writeFile(home() / "Documents/kit.html",
                     "<html><head><title>From the page</title></head><body>"
                     "<script>window.tapped = 'no';</script></body></html>");
  kit_ = ZZWebViewKit::initWithUrl(
      environment(), "file://" + (home() / "Documents/kit.html").string(), "Kit", nullptr);
  ASSERT_TRUE(kit_->open());
  ASSERT_TRUE(kit_->window());
  EXPECT_EQ(platform().application->keyWindow(), kit_->window());
  // Slid in from the left onto the screen, above the application's window.
  EXPECT_EQ(kit_->window()->frame(),
            platform::Screen::mainScreen(*platform().deviceProfile).bounds);
  auto web = kit_->webViewController()->webview();
  ASSERT_TRUE(web);
  evaluateUntil(*web, "window.tapped", "no");
  // The shell shows the kit's page in the application's window, over the main page.
  GtkWidget* kitWidget = platform::WebKitGtkWebView::widgetOf(*web);
  ASSERT_NE(kitWidget, nullptr);
  spinUntil([&] { return gtk_widget_get_mapped(kitWidget); }, "the kit's page on screen");
  EXPECT_EQ(gtk_widget_get_toplevel(kitWidget),
            gtk_widget_get_toplevel(platform::WebKitGtkWebView::widgetOf(*delegate_->webView())));

  command("ZZWebViewKit://setNavigationTitle-/Hello%20World");
  spinUntil([&] { return kit_->webViewController()->title() == "Hello World"; }, "the title");
  command(
      "ZZWebViewKit://setRightNavigationBarButton-bindingJS-/Go/window.tapped%20%3D%20%27yes%27");
  spinUntil(
      [&] { return kit_->webViewController()->navigationItem().rightBarButtonItem != nullptr; },
      "the bound button");
  // The bound button, clicked in the shell's bar, runs its script in the page.
  GtkWidget* go = nullptr;
  spinUntil([&] { return (go = testing::findButton(gtk_widget_get_toplevel(kitWidget), "Go")); },
            "the Go button in the bar");
  gtk_button_clicked(GTK_BUTTON(go));
  evaluateUntil(*web, "window.tapped", "yes");
  platform::UIDriver driver(platform().application);
  // The page is still the kit's: the commands did not navigate it.
  EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("document.title"), "From the page");

  command("zzwebviewkit://onClickClose");
  spinUntil([&] { return kit_->window() == nullptr; }, "the window to slide out");
  EXPECT_EQ(platform().application->keyWindow(), mainWindow);
  // The main page still answers the bridge.
  (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString("ask()");
  spinUntil([&] { return !platform().application->alerts().empty(); }, "the alert");
  ASSERT_TRUE(driver.tap("No").ok());
  evaluateUntil(*delegate_->webView(), "window.answer", "2");
}

}  // namespace
}  // namespace portico::app
