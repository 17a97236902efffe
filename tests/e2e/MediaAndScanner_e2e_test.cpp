// The media plug-in and the QR scanner in the real application, as a hostile or careless page
// meets them: a recording aimed at a file outside the application's folders, a network sound
// whose server never answers, and a QR scan on a machine without a camera. The application stays
// responsive and ends on SIGTERM while the sound is still loading. Then the scanner as the GTK
// shell shows it, in windows of a phone's size and with large text, and as the desktop switches
// its animations off and on.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "platform/Platform.h"
#include "platform/media/Image.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "plugins/utility/PelkMyBarCodeViewController.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ShellLaunch.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;

TEST(MediaAndScannerE2ETest, AHostilePageNeitherWritesOutsideNorFreezesTheApp) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  TempDir dir;
  auto loop = platform::GlibRunLoop::createForMainThread();
  setChildEnv("PORTICO_SHARED", (dir.path() / "shared").string());
  LoopbackHttpServer server;
  server.route("/slow.wav", ScriptedResponse::stall());

  const fs::path victim = fs::weakly_canonical(dir.path()) / "victim.txt";
  writeFile(victim, "keep me");
  const auto [home, bundle, seen] = writeKeepingPage(
      dir.path(),
      "Portico.Media.onStatus = function (id, kind, value) {\n"
      "  keep(id + ' ' + kind + ' ' + JSON.stringify(value));\n"
      "};\n"
      "window.addEventListener('load', function () {\n"
      "  setTimeout(function () {\n"
      "    Portico.exec('com.portico.media', 'play', ['net', '" +
          server.url("/slow.wav") +
          "'], {});\n"
          "    Portico.exec('com.portico.media', 'startAudioRecord', ['rec', '" +
          victim.string() +
          "'], {});\n"
          "    Portico.exec('com.portico.media', 'stopAudioRecord', ['rec'], {});\n"
          "    Portico.exec('com.portico.qrscanner', 'openScanner', [], {},\n"
          "      function (text) { keep('qr=' + text); },\n"
          "      function (error) { keep('qr error=' + error); });\n"
          "  }, 500);\n"
          "});");
  // No --camera: the machine has none.
  pid_t running = startPortico({"--bundle", bundle.string(), "--home", home.string()},
                               dir.path() / "running.txt");
  ASSERT_GT(running, 0);
  const std::string expected =
      "rec 9 {\"code\":1,\"message\":\"Cannot use audio file from resource '" + victim.string() +
      "'\"}\n"
      "qr error=请连接摄像头，或允许本应用访问摄像头。\n";
  // Both answers arrive while the sound's server still holds its request.
  bool held = false;
  std::unique_ptr<platform::Timer> poll = loop->repeating(std::chrono::milliseconds(100), [&] {
    held = held || (readFile(seen) == expected && server.requestCount() == 1);
  });
  loop->runUntil([&] { return held; }, std::chrono::seconds(90));
  EXPECT_TRUE(held) << readFile(seen) << readFile(dir.path() / "running.txt");
  EXPECT_EQ(readFile(victim), "keep me");

  // The main loop is free, so the application ends on SIGTERM with the sound still loading.
  kill(running, SIGTERM);
  bool ended = false;
  int status = 0;
  std::unique_ptr<platform::Timer> reap = loop->repeating(std::chrono::milliseconds(50), [&] {
    ended = ended || waitpid(running, &status, WNOHANG) == running;
  });
  loop->runUntil([&] { return ended; }, std::chrono::seconds(20));
  EXPECT_TRUE(ended) << "SIGTERM was not honoured";
  if (ended) expectNoLeakReport(running, status);
  if (!ended) {
    kill(running, SIGKILL);
    waitFor(running);
  }
}

}  // namespace
}  // namespace portico::testing

namespace portico::app {
namespace {

using plugins::PelkMyBarCodeViewController;

// The page of the scanner tests: scan(text) opens the scanner with `text` under its window.
constexpr const char* kScannerPage = R"(<html><head><script src="portico.js"></script></head><body>
<script>
  function scan(text) { Portico.exec('com.portico.qrscanner', 'openScanner', [], {descText: text}); }
</script></body></html>)";

// A description longer than one line of a phone's width.
constexpr const char* kLongDescription =
    "Hold the QR code inside the frame: it is read by itself once it is sharp. 将二维码放入框内。";

// The real application in the GTK shell, its camera a folder whose one picture holds no code, so
// that a scanner stays up.
class ScannerE2ETest : public testing::E2EFixture {
 protected:
  void SetUp() override {
    E2EFixture::SetUp();
    if (IsSkipped()) return;
    settings_ = gtk_settings_get_default();
    g_object_get(settings_, "gtk-enable-animations", &animations_, "gtk-xft-dpi", &dpi_, nullptr);
  }

  void TearDown() override {
    shell_.reset();
    delegate_.reset();
    // The settings these tests change are the process's: they go back to what they were.
    if (settings_ != nullptr) {
      g_object_set(settings_, "gtk-enable-animations", animations_, "gtk-xft-dpi", dpi_, nullptr);
    }
    E2EFixture::TearDown();
  }

  void launch() {
    auto blank = platform::Image::fromRGBA(64, 48, base::Bytes(64 * 48 * 4, 0xff));
    ASSERT_TRUE(blank.ok());
    auto png = blank->PNGRepresentation();
    ASSERT_TRUE(png.ok());
    testing::writeFile(platform().cameraFolder / "frame1.png",
                       std::string(png->begin(), png->end()));
    writeBundle(
        "<key>Plugins</key><dict><key>com.portico.qrscanner</key>"
        "<string>PelkMyBarCodePlugin</string></dict><key>ExternalHosts</key><array/>",
        kScannerPage);
    delegate_ = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
    platform().webViewFactory = webViewFactoryFor(delegate_);
    ASSERT_NO_FATAL_FAILURE(testing::launchInShell(platform(), *delegate_, "scanner-e2e", shell_));
    evaluateUntil(*delegate_->webView(), "typeof scan", "function");
  }

  // Gives the shell's window the size `width` × `height` and waits until it has it.
  void resize(int width, int height) {
    GtkWidget* window = shell_->widget();
    gtk_window_resize(GTK_WINDOW(window), width, height);
    spinUntil(
        [&] {
          return gtk_widget_get_allocated_width(window) == width &&
                 gtk_widget_get_allocated_height(window) == height;
        },
        "the window's size");
  }

  // Opens the scanner with `text` and waits until the shell shows it: the screen, once its text
  // is a GTK label.
  std::shared_ptr<PelkMyBarCodeViewController> openScanner(const std::string& text) {
    delegate_->webView()->evaluateJavaScript("scan(" + quoted(text) + ")");
    std::shared_ptr<PelkMyBarCodeViewController> screen;
    spinUntil(
        [&] {
          screen = shown();
          return screen && labelShowing(text) != nullptr;
        },
        "the scanner");
    return screen;
  }

  // The scanner on the screen, or null.
  std::shared_ptr<PelkMyBarCodeViewController> shown() {
    std::shared_ptr<platform::Window> key = platform().application->keyWindow();
    if (!key || !key->rootViewController()) return nullptr;
    for (const auto& c : platform::UIDriver::presentedControllers(*key->rootViewController())) {
      if (auto scanner = std::dynamic_pointer_cast<PelkMyBarCodeViewController>(c)) return scanner;
    }
    return nullptr;
  }

  // The GTK label of the shell's window showing `text`, or null.
  GtkWidget* labelShowing(const std::string& text) {
    return testing::findWidget(shell_->widget(), [&](GtkWidget* w) {
      return GTK_IS_LABEL(w) && gtk_widget_get_mapped(w) &&
             text == gtk_label_get_text(GTK_LABEL(w));
    });
  }

  void closeScanner() {
    platform::UIDriver driver(platform().application);
    ASSERT_TRUE(driver.tap("Back").ok());
    spinUntil([&] { return shown() == nullptr; }, "the scanner gone");
  }

  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("\\'") : std::string(1, c);
    return out + "'";
  }

  GtkSettings* settings_ = nullptr;
  gboolean animations_ = TRUE;  // the settings as they were
  gint dpi_ = -1;
  std::shared_ptr<AppDelegate> delegate_;
  std::unique_ptr<platform::GtkShell> shell_;
};

// The scanner's description shows whole, wrapped within the band under its window, and its title
// is text (a label to a screen reader, in the bar's own colours), not a button that cannot be
// pressed: in windows of a phone's size and with the desktop's text at 1.5 times its size.
TEST_F(ScannerE2ETest, TheDescriptionShowsWholeInItsBandAndTheTitleIsALabel) {
  ASSERT_NO_FATAL_FAILURE(launch());
  struct Case {
    int width;
    int height;
    double textScale;
  };
  for (const Case& c :
       {Case{375, 667, 1}, Case{320, 480, 1}, Case{375, 667, 1.5}, Case{320, 480, 1.5}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " text x" +
                 std::to_string(c.textScale));
    g_object_set(settings_, "gtk-xft-dpi", static_cast<int>(96 * c.textScale * 1024), nullptr);
    resize(c.width, c.height);
    std::shared_ptr<PelkMyBarCodeViewController> screen = openScanner(kLongDescription);
    ASSERT_TRUE(screen);
    GtkWidget* text = labelShowing(kLongDescription);
    ASSERT_NE(text, nullptr);
    // Laid out as GTK shows it.
    spinUntil([&] { return gtk_widget_get_allocated_height(text) > 1; }, "the text laid out");
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(text));
    EXPECT_FALSE(pango_layout_is_ellipsized(layout));
    EXPECT_GT(pango_layout_get_line_count(layout), 1);
    int textWidth = 0;
    int textHeight = 0;
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    EXPECT_LE(textHeight, gtk_widget_get_allocated_height(text));
    EXPECT_LE(textWidth, gtk_widget_get_allocated_width(text));
    // Its place lies in the band under the scanner's window.
    const platform::Rect band = screen->layout().lowerVeil();
    int x = 0;
    int y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(text, shell_->widget(), 0, 0, &x, &y));
    EXPECT_GE(x, 0);
    EXPECT_LE(x + gtk_widget_get_allocated_width(text), c.width);
    EXPECT_GE(y, static_cast<int>(band.origin.y) - 1);
    EXPECT_LE(y + gtk_widget_get_allocated_height(text),
              static_cast<int>(band.origin.y + band.size.height) + 1);

    GtkWidget* title = labelShowing(PelkMyBarCodeViewController::kTitle);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(title)), ATK_ROLE_LABEL);
    EXPECT_FALSE(GTK_IS_BUTTON(gtk_widget_get_parent(title)));
    EXPECT_TRUE(gtk_widget_is_sensitive(title));
    EXPECT_EQ(testing::findButton(shell_->widget(), PelkMyBarCodeViewController::kTitle), nullptr);
    ASSERT_NO_FATAL_FAILURE(closeScanner());
  }
}

// The desktop switches its animations off while the scanner shows: its line stands still and its
// timer stops; switched on again, the line moves on.
TEST_F(ScannerE2ETest, TheScanLineStandsStillWhileTheDesktopsAnimationsAreOff) {
  ASSERT_NO_FATAL_FAILURE(launch());
  g_object_set(settings_, "gtk-enable-animations", TRUE, nullptr);
  std::shared_ptr<PelkMyBarCodeViewController> screen = openScanner("Hold a code");
  ASSERT_TRUE(screen);
  auto lineTop = [&] { return screen->scanView()->frame().origin.y; };
  const double start = lineTop();
  ASSERT_TRUE(spinUntil([&] { return lineTop() != start; }, "the line moving"));
  EXPECT_TRUE(screen->isTimerRunning());

  g_object_set(settings_, "gtk-enable-animations", FALSE, nullptr);
  EXPECT_FALSE(platform().application->animationsEnabled());
  EXPECT_FALSE(screen->isTimerRunning());
  // A step under way still ends; then the page's own timer of half a second goes off, and the
  // line stands where it stood.
  (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString(
      "window.later = false; setTimeout(function () { window.later = true; }, 100); ''");
  evaluateUntil(*delegate_->webView(), "String(window.later)", "true");
  const double still = lineTop();
  (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString(
      "window.later = false; setTimeout(function () { window.later = true; }, 500); ''");
  evaluateUntil(*delegate_->webView(), "String(window.later)", "true");
  EXPECT_EQ(lineTop(), still);
  EXPECT_FALSE(screen->isTimerRunning());

  g_object_set(settings_, "gtk-enable-animations", TRUE, nullptr);
  EXPECT_TRUE(screen->isTimerRunning());
  EXPECT_TRUE(spinUntil([&] { return lineTop() != still; }, "the line moving again"));
  ASSERT_NO_FATAL_FAILURE(closeScanner());
}

}  // namespace
}  // namespace portico::app
