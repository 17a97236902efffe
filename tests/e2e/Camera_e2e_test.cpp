// The camera plug-in on the real engine and the GTK shell: a page asks for a picture, the picker
// lists the camera folder's files as buttons, a click picks one and the page shows the scaled
// picture from the file URL it was answered with.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "container/PorticoViewController.h"
#include "platform/Platform.h"
#include "platform/media/Image.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/e2e/E2EFixture.h"

namespace portico::app {
namespace {

constexpr const char* kPage = R"(<html><head><script src="portico.js"></script></head><body>
<img id="shot">
<script>
  window.answer = 'none';
  function take() {
    Portico.exec('com.portico.camera', 'getPicture', [],
                 { destinationType: 1, targetWidth: 64, targetHeight: 48 },
                 function (url) {
                   var img = document.getElementById('shot');
                   img.onload = function () { window.answer = img.naturalWidth + 'x' +
                                                              img.naturalHeight; };
                   img.onerror = function () { window.answer = 'unreadable ' + url; };
                   img.src = url;
                 },
                 function (message) { window.answer = 'error ' + message; });
  }
</script></body></html>)";

class CameraE2ETest : public testing::E2EFixture {
 protected:
  void TearDown() override {
    shell_.reset();
    delegate_.reset();
    E2EFixture::TearDown();
  }

  std::shared_ptr<AppDelegate> delegate_;
  std::unique_ptr<platform::GtkShell> shell_;
};

TEST_F(CameraE2ETest, APickedCameraPictureReachesThePageScaled) {
  // The camera's folder holds one 400 × 300 picture.
  base::Bytes pixels(400 * 300 * 4, 200);
  auto picture = platform::Image::fromRGBA(400, 300, std::move(pixels));
  ASSERT_TRUE(picture.ok());
  auto png = picture->PNGRepresentation();
  ASSERT_TRUE(png.ok());
  testing::writeFile(platform().cameraFolder / "holiday.png",
                     std::string(png->begin(), png->end()));

  writeBundle(
      "<key>Plugins</key><dict><key>com.portico.camera</key><string>PTCamera</string></dict>"
      "<key>ExternalHosts</key><array/>",
      kPage);
  delegate_ = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
  platform().webViewFactory = webViewFactoryFor(delegate_);
  ASSERT_TRUE(delegate_->applicationDidFinishLaunchingWithOptions(nullptr));
  auto shell =
      platform::GtkShell::create(platform().application, &platform::WebKitGtkWebView::widgetOf);
  ASSERT_TRUE(shell.ok());
  shell_ = std::move(*shell);
  ASSERT_TRUE(shell_->show(platform().application->keyWindow(), "camera-e2e").ok());
  spinUntil([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
            "the page");
  evaluateUntil(*delegate_->webView(), "typeof take", "function");

  (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString("take()");
  platform::UIDriver driver(platform().application);
  spinUntil([&] { return driver.screens().size() == 2; }, "the picker");
  EXPECT_EQ(driver.screens().back().rows, std::vector<std::string>{"holiday.png"});
  GtkWidget* page = platform::WebKitGtkWebView::widgetOf(*delegate_->webView());
  GtkWidget* row = nullptr;
  spinUntil(
      [&] {
        return (row = testing::findButton(gtk_widget_get_toplevel(page), "holiday.png")) != nullptr;
      },
      "the picker's row");
  gtk_button_clicked(GTK_BUTTON(row));
  evaluateUntil(*delegate_->webView(), "window.answer", "64x48");
  EXPECT_EQ(driver.screens().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(platform().sandbox->temporaryDirectory() / "photo_001.jpg"));
}

}  // namespace
}  // namespace portico::app
