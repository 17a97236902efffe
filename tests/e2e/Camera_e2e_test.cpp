// The camera plug-in on the real engine and the GTK shell: a page asks for a picture, the picker
// lists the camera folder's files as buttons, a click picks one and the page shows the scaled
// picture from the file URL it was answered with. Then the real program with a live camera: the
// picture is a frame of the camera's pipeline.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "container/PorticoViewController.h"
#include "platform/Platform.h"
#include "platform/media/Image.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ShellLaunch.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::app {
namespace {

constexpr const char* kCameraPage = R"(<html><head><script src="portico.js"></script></head><body>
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
      kCameraPage);
  delegate_ = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
  platform().webViewFactory = webViewFactoryFor(delegate_);
  ASSERT_NO_FATAL_FAILURE(testing::launchInShell(platform(), *delegate_, "camera-e2e", shell_));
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
        return (row = testing::findRow(gtk_widget_get_toplevel(page), "holiday.png")) != nullptr;
      },
      "the picker's row");
  gtk_widget_activate(row);
  evaluateUntil(*delegate_->webView(), "window.answer", "64x48");
  EXPECT_EQ(driver.screens().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(platform().sandbox->temporaryDirectory() / "photo_001.jpg"));
}

// The real program with a live camera named on its command line (a test pipeline of red frames):
// a page asks for a picture from the camera, "Take Photo" is pressed through the UI driver, and
// the page gets the camera's frame back: from the camera plug-in as PNG data scaled to the size it
// asked for, from the capture plug-in as a PNG file at the camera's own size.
TEST(LiveCameraE2ETest, APageGetsAPictureOfTheLiveCamera) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  // Both keep "picture <file>" or "data <width>x<height> <red> <green> <blue>" (the middle pixel),
  // or "error <what>".
  const struct {
    const char* call;
    const char* script;
  } cases[] = {
      {"camera.getPicture",
       "Portico.exec('com.portico.camera', 'getPicture', [],\n"
       "  { sourceType: 1, destinationType: 0, encodingType: 1, targetWidth: 64,\n"
       "    targetHeight: 48 },\n"
       "  function (data) {\n"
       "    var img = new Image();\n"
       "    img.onload = function () {\n"
       "      var canvas = document.createElement('canvas');\n"
       "      canvas.width = img.naturalWidth;\n"
       "      canvas.height = img.naturalHeight;\n"
       "      var context = canvas.getContext('2d');\n"
       "      context.drawImage(img, 0, 0);\n"
       "      var p = context.getImageData(img.naturalWidth / 2, img.naturalHeight / 2, 1, "
       "1).data;\n"
       "      keep('data ' + img.naturalWidth + 'x' + img.naturalHeight + ' ' + p[0] + ' ' + p[1] "
       "+\n"
       "           ' ' + p[2]);\n"
       "    };\n"
       "    img.onerror = function () { keep('error unreadable'); };\n"
       "    img.src = 'data:image/png;base64,' + data;\n"
       "  },\n"
       "  function (message) { keep('error ' + JSON.stringify(message)); });\n"},
      {"capture.captureImage",
       "Portico.exec('com.portico.capture', 'captureImage', [], { mode: 'image/png' },\n"
       "  function (files) { keep('picture ' + files[0].fullPath); },\n"
       "  function (error) { keep('error ' + JSON.stringify(error)); });\n"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.call);
    testing::TempDir dir;
    testing::ScopedChildEnv shared("PORTICO_SHARED", (dir.path() / "shared").string());
    auto loop = platform::GlibRunLoop::createForMainThread();
    const auto [home, bundle, seen] = testing::writeKeepingPage(
        dir.path(),
        std::string("window.addEventListener('load', function () {\n") + each.script + "});");
    const std::filesystem::path socket = dir.path() / "driver.sock";
    const std::filesystem::path log = dir.path() / "running.txt";
    pid_t running = testing::startPortico(
        {"--bundle", bundle.string(), "--home", home.string(), "--camera",
         "pipeline:videotestsrc pattern=red ! video/x-raw,width=320,height=240 ! identity",
         "--ui-driver", socket.string()},
        log);
    ASSERT_GT(running, 0);

    std::string screens = testing::screensOnceShown(socket, "Take Photo");
    std::string tapped;
    if (screens.find("Take Photo") != std::string::npos) {
      tapped = testing::askDriver(socket, {R"({"cmd":"tap","button":"Take Photo"})"});
    }
    std::string lines;
    testing::pollUntil(
        *loop, [&] { return !(lines = testing::readFile(seen)).empty(); },
        std::chrono::seconds(60));
    const std::string closed = testing::askDriver(socket, {R"({"cmd":"screens"})"});
    // The application empties its temporary folder when it ends.
    std::optional<base::Result<platform::Image>> picture;
    std::filesystem::path file;
    if (lines.rfind("picture ", 0) == 0) {
      file = lines.substr(8, lines.find('\n') - 8);
      picture = platform::Image::decodeFile(file);
    }
    kill(running, SIGTERM);
    testing::waitFor(running);
    const std::string output = testing::readFile(log);
    ASSERT_NE(screens.find("Take Photo"), std::string::npos) << screens << output;
    EXPECT_EQ(tapped, "{\"ok\":true}\n") << output;
    // The picker has gone.
    EXPECT_EQ(closed.find("Take Photo"), std::string::npos) << closed;

    unsigned width = 0, height = 0, red = 0, green = 0, blue = 0;
    if (picture) {
      EXPECT_EQ(file.extension(), ".png");
      ASSERT_TRUE(picture->ok()) << lines;
      const platform::Image& image = picture->value();
      width = image.pixelWidth();
      height = image.pixelHeight();
      const size_t middle = (size_t{height / 2} * width + width / 2) * 4;
      red = image.rgba()[middle];
      green = image.rgba()[middle + 1];
      blue = image.rgba()[middle + 2];
      EXPECT_EQ(width, 320u);
      EXPECT_EQ(height, 240u);
    } else {
      ASSERT_EQ(
          std::sscanf(lines.c_str(), "data %ux%u %u %u %u", &width, &height, &red, &green, &blue),
          5)
          << lines << output;
      EXPECT_EQ(width, 64u);
      EXPECT_EQ(height, 48u);
    }
    EXPECT_GT(red, 200u) << lines;
    EXPECT_LT(green, 60u) << lines;
    EXPECT_LT(blue, 60u) << lines;
  }
}

}  // namespace
}  // namespace portico::app
