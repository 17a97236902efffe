// The splash screen in the real shell: with "AutoHideSplashScreen" false the downloaded launch
// image and the gray spinner stay over the loaded page, drawn by the GTK shell (the image on its
// canvas, the spinner as a GTK spinner); the page's PTSplashScreen hide takes both away and show
// brings them back. Beside it, a presented screen's toolbar in the shell.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "container/PorticoViewController.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Button.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/ui/gtk/PangoTextMeasurer.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ShellLaunch.h"
#include "tests/e2e/XWindows.h"

namespace portico::app {
namespace {

constexpr const char* kSplashPage = R"(<html><head><script src="portico.js"></script></head><body>
<script>
  // The splash plug-in answers nothing: the page only asks.
  function splash(action) { Portico.exec('com.portico.splashscreen', action, [], {}); }
</script></body></html>)";

// The widgets of `type` below `widget` that are shown (their own flag and their parents').
void collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>& out) {
  if (!gtk_widget_get_visible(widget)) return;
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr; it = it->next) collect(GTK_WIDGET(it->data), type, out);
  g_list_free(children);
}

class SplashE2ETest : public testing::ShellAppFixture {
 protected:
  // Launches the application on the bundle written and shows its window in the shell.
  void launchApp() { ASSERT_NO_FATAL_FAILURE(ShellAppFixture::launchApp("shell-e2e")); }

  std::vector<GtkWidget*> shown(GType type) {
    std::vector<GtkWidget*> out;
    if (shell_ && shell_->widget()) collect(shell_->widget(), type, out);
    return out;
  }
};

TEST_F(SplashE2ETest, TheSplashStaysOverTheLoadedPageUntilThePageHidesIt) {
  // The launch image a start-up advertisement downloaded into Documents.
  const std::filesystem::path launch = home() / "Documents/launch/splash.png";
  std::filesystem::create_directories(launch.parent_path());
  std::filesystem::copy_file(testing::sourceDir() / "bundle/Default.png", launch);
  writeBundle(
      "<key>Plugins</key><dict><key>com.portico.splashscreen</key>"
      "<string>PTSplashScreen</string></dict><key>ExternalHosts</key><array/>"
      "<key>AutoHideSplashScreen</key><false/><key>SplashImageDynamic</key><true/>"
      "<key>TopActivityIndicator</key><string>gray</string>"
      "<key>launchImages</key><dict><key>launch6401136</key>"
      "<string>launch/splash.png</string></dict>",
      kSplashPage);
  platform().deviceProfile->setScreenSize(375, 667);  // screen code 6
  ASSERT_NO_FATAL_FAILURE(launchApp());
  // How the device is held becomes known on the first loop turn.
  platform().notificationCenter->post(platform::kDeviceOrientationDidChangeNotification, nullptr,
                                      nullptr);
  spinUntil([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
            "the page");
  evaluateUntil(*delegate_->webView(), "typeof splash", "function");

  platform::UIDriver driver(platform().application);
  auto splashViews = [&] {
    std::vector<platform::UIDriver::WindowView> found;
    for (const auto& view : driver.windowViews()) {
      if (view.kind == "image" || view.kind == "spinner") found.push_back(view);
    }
    return found;
  };
  std::vector<platform::UIDriver::WindowView> views = splashViews();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].image, launch.string());
  EXPECT_FALSE(views[0].hidden);
  EXPECT_EQ(views[0].frame, (platform::Rect{{0, 0}, {375, 667}}));
  EXPECT_EQ(views[1].style, 2);  // gray
  EXPECT_TRUE(views[1].animating);
  EXPECT_FALSE(views[1].hidden);
  // The shell shows the spinner as a turning GTK spinner over the page.
  spinUntil([&] { return shown(GTK_TYPE_SPINNER).size() == 1; }, "the spinner");
  gboolean active = FALSE;
  g_object_get(shown(GTK_TYPE_SPINNER).front(), "active", &active, nullptr);
  EXPECT_TRUE(active);
  // The canvases painting the image: beneath and over the advertisement's (hidden) web view.
  EXPECT_FALSE(shown(GTK_TYPE_DRAWING_AREA).empty());

  auto splashHidden = [&](bool hidden) {
    std::vector<platform::UIDriver::WindowView> now = splashViews();
    return now.size() == 2 && now[0].hidden == hidden && now[1].hidden == hidden;
  };
  (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString("splash('hide')");
  spinUntil([&] { return splashHidden(true); }, "the splash to hide");
  views = splashViews();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(views[0].hidden);
  EXPECT_TRUE(views[1].hidden);
  spinUntil([&] { return shown(GTK_TYPE_SPINNER).empty(); }, "the spinner to go");

  (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString("splash('show')");
  spinUntil([&] { return splashHidden(false); }, "the splash to show again");
  views = splashViews();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_FALSE(views[0].hidden);
  EXPECT_FALSE(views[1].hidden);
  spinUntil([&] { return shown(GTK_TYPE_SPINNER).size() == 1; }, "the spinner again");
}

// A screen presented over the page (a reader with its bar of Cancel, a space and an info button)
// shows its toolbar as GTK buttons pressing the model's items, and its views on a canvas.
TEST_F(SplashE2ETest, APresentedScreensToolbarIsMadeOfGtkButtons) {
  writeBundle("<key>Plugins</key><dict/><key>ExternalHosts</key><array/>", kSplashPage);
  ASSERT_NO_FATAL_FAILURE(launchApp());
  spinUntil([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
            "the page");

  std::vector<std::string> pressed;
  auto reader = std::make_shared<platform::ViewController>();
  reader->view()->setFrame(platform::Rect{{0, 0}, {320, 480}});
  auto bar = std::make_shared<platform::Toolbar>(platform::Rect{{0, 426}, {320, 54}});
  auto info = std::make_shared<platform::Button>("", [&] { pressed.push_back("info"); });
  info->setAccessibilityLabel("Info");
  bar->setItems({std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Cancel,
                                                           [&] { pressed.push_back("cancel"); }),
                 std::make_shared<platform::BarButtonItem>(
                     platform::BarButtonSystemItem::FlexibleSpace, nullptr),
                 platform::BarButtonItem::withCustomView(info)});
  reader->view()->addSubview(bar);
  delegate_->viewController()->presentViewController(reader, true);

  spinUntil([&] { return testing::findButton(shell_->widget(), "Cancel") != nullptr; },
            "the reader's bar");
  GtkWidget* cancel = testing::findButton(shell_->widget(), "Cancel");
  gtk_button_clicked(GTK_BUTTON(testing::findButton(shell_->widget(), "Info")));
  gtk_button_clicked(GTK_BUTTON(cancel));
  spinUntil([&] { return pressed.size() == 2; }, "the presses");
  EXPECT_EQ(pressed, (std::vector<std::string>{"info", "cancel"}));
  EXPECT_GE(shown(GTK_TYPE_DRAWING_AREA).size(), 2u);  // the window's canvas and the screen's

  // Dismissed, the screen and its buttons go.
  delegate_->viewController()->dismissModalViewControllerAnimated(false);
  spinUntil([&] { return testing::findButton(shell_->widget(), "Cancel") == nullptr; },
            "the bar to go");

  // A navigation bar with a background image and a title colour, then hidden.
  auto page = std::make_shared<platform::ViewController>();
  page->setTitle("Kit");
  auto navigation = platform::NavigationController::make(page);
  navigation->setNavigationBarBackgroundImage(
      (testing::sourceDir() / "bundle/Default.png").string());
  delegate_->viewController()->presentViewController(navigation, false);
  std::vector<GtkWidget*> bars;
  spinUntil(
      [&] {
        bars = shown(GTK_TYPE_HEADER_BAR);
        return bars.size() == 1;
      },
      "the bar");
  // The title is the bar's own once the bar has its width and the title fits in it.
  GtkWidget* title = gtk_header_bar_get_custom_title(GTK_HEADER_BAR(bars.front()));
  ASSERT_TRUE(GTK_IS_LABEL(title));
  spinUntil([&] { return std::string(gtk_label_get_text(GTK_LABEL(title))) == "Kit"; },
            "the bar's title");
  // Its title takes the colour given for it.
  navigation->setNavigationBarTitleTextColor(platform::Color{1, 0, 0, 1});
  GdkRGBA color{};
  spinUntil(
      [&] {
        gtk_style_context_get_color(gtk_widget_get_style_context(title), GTK_STATE_FLAG_NORMAL,
                                    &color);
        return color.red == 1 && color.green == 0 && color.blue == 0;
      },
      "the title's colour");
  navigation->setNavigationBarHidden(true, false);
  spinUntil([&] { return shown(GTK_TYPE_HEADER_BAR).empty(); }, "the bar to hide");
  delegate_->viewController()->dismissModalViewControllerAnimated(false);
}

// A device profile of a phone whose screen is `width` × `height` points.
std::string phoneProfile(int width, int height) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>screenWidth</key><integer>" +
         std::to_string(width) + "</integer><key>screenHeight</key><integer>" +
         std::to_string(height) + "</integer></dict></plist>\n";
}

// The launch image covers the whole window while the splash is up, as a launch image filled a
// phone's screen, whatever its own shape: a picture taller than the window is wide, and wider
// than a tall window is high, both reach every edge.
TEST_F(SplashE2ETest, TheLaunchImageCoversTheWholeWindowWhileTheSplashIsUp) {
  constexpr uint32_t kGreen = 0x20c040;
  struct Case {
    int width;
    int height;
  };
  for (const Case c : {Case{375, 667}, Case{320, 480}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    testing::TempDir dir;
    const std::filesystem::path bundle = dir.path() / "bundle";
    std::filesystem::copy(testing::sourceDir() / "bundle", bundle,
                          std::filesystem::copy_options::recursive);
    std::string settings = testing::readFile(bundle / "Portico.plist");
    const std::string autoHide = "<key>AutoHideSplashScreen</key>\n\t<true/>";
    const size_t at = settings.find(autoHide);
    ASSERT_NE(at, std::string::npos);
    settings.replace(at, autoHide.size(), "<key>AutoHideSplashScreen</key>\n\t<false/>");
    testing::writeFile(bundle / "Portico.plist", settings);
    // The launch image: 64 × 96, of another shape than either window.
    testing::writeFile(bundle / "Default.png", testing::solidPNG(64, 96, kGreen));
    testing::writeFile(dir.path() / "phone.plist", phoneProfile(c.width, c.height));
    const pid_t pid = testing::startPortico(
        {"--bundle", bundle.string(), "--home", (dir.path() / "home").string(), "--device-profile",
         (dir.path() / "phone.plist").string()},
        dir.path() / "app.log");
    ASSERT_GT(pid, 0);
    testing::WindowPicture shown;
    const bool covered = testing::pollUntil(
        loop(),
        [&] {
          shown = testing::screenshotOfProcess(pid);
          const int w = shown.width;
          const int h = shown.height;
          // Every edge, and the bands above and below the middle (the spinner turns there).
          return w == c.width && h == c.height && shown.all(0, 0, w, 40, kGreen) &&
                 shown.all(0, h - 40, w, 40, kGreen) && shown.all(0, 0, 4, h, kGreen) &&
                 shown.all(w - 4, 0, 4, h, kGreen) && shown.all(0, 40, w, h / 2 - 80, kGreen) &&
                 shown.all(0, h / 2 + 40, w, h / 2 - 80, kGreen);
        },
        kLimit);
    ::kill(pid, SIGTERM);
    testing::waitFor(pid);
    EXPECT_TRUE(covered) << shown.width << "x" << shown.height << std::hex << " top "
                         << shown.at(shown.width / 2, 2) << " bottom "
                         << shown.at(shown.width / 2, shown.height - 2) << "\n"
                         << testing::readFile(dir.path() / "app.log");
  }
}

TEST(PangoTextMeasurerTest, MeasuresWiderTextWiderAndBreaksLines) {
  platform::PangoTextMeasurer measurer;
  platform::Font font = platform::Font::boldSystemFont(14);
  platform::Size one = measurer.sizeOfText("设置成功", font, {});
  platform::Size two = measurer.sizeOfText("设置成功设置成功", font, {});
  EXPECT_GT(one.width, 0);
  EXPECT_GT(one.height, 0);
  EXPECT_GT(two.width, one.width * 1.5);
  platform::Size wrapped = measurer.sizeOfText("设置成功设置成功", font, {one.width + 1, 0});
  EXPECT_LE(wrapped.width, one.width + 1);
  EXPECT_GT(wrapped.height, one.height * 1.5);
  EXPECT_EQ(measurer.sizeOfText("", font, {}), (platform::Size{0, 0}));
}

}  // namespace
}  // namespace portico::app
