// The UI driver in the real GTK shell tells what the window shows, not what the model holds: a
// web view beyond the window's edge, or one a presented screen or another web view covers, is not
// shown; a button drawn outside the window or under a presented screen is neither listed nor
// pressed; a label's frame is where GTK laid it out. Once in the shell's process, once over the
// driver's socket.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "base/Value.h"
#include "container/PorticoViewController.h"
#include "platform/Platform.h"
#include "platform/json/JSONSerialization.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ShellLaunch.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TempDir.h"

namespace portico::app {
namespace {

using platform::Rect;
using platform::UIDriver;

constexpr const char* kPage = "<html><body>the page</body></html>";

// Where GTK laid `widget` out in its top-level window.
Rect allocatedIn(GtkWidget* widget, GtkWidget* top) {
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  return {{double(x), double(y)},
          {double(gtk_widget_get_allocated_width(widget)),
           double(gtk_widget_get_allocated_height(widget))}};
}

std::optional<UIDriver::WindowView> viewTagged(const std::vector<UIDriver::WindowView>& views,
                                               int tag) {
  for (const auto& view : views) {
    if (view.tag == tag) return view;
  }
  return std::nullopt;
}

bool lists(const std::vector<std::string>& buttons, const std::string& title) {
  return std::find(buttons.begin(), buttons.end(), title) != buttons.end();
}

class UIDriverShellTest : public testing::ShellAppFixture {
 protected:
  // Launches the application on a plain page and shows its window in the shell.
  void launchApp() {
    writeBundle("<key>Plugins</key><dict/><key>ExternalHosts</key><array/>", kPage);
    ASSERT_NO_FATAL_FAILURE(ShellAppFixture::launchApp("ui-driver-e2e"));
    spinUntil([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
              "the page");
  }

  GtkWidget* top() const { return shell_->widget(); }
  UIDriver driver() { return UIDriver(platform().application); }
  std::shared_ptr<platform::Window> window() { return platform().application->keyWindow(); }

  // The window's view showing the main page.
  std::optional<UIDriver::WindowView> mainPage() {
    for (const auto& view : driver().windowViews()) {
      if (view.kind == "webview" && view.tag == 0) return view;
    }
    return std::nullopt;
  }

  // A controller whose view holds `views`, presented over the main page.
  std::shared_ptr<platform::ViewController> present(
      const std::vector<std::shared_ptr<platform::View>>& views) {
    auto screen = std::make_shared<platform::ViewController>();
    for (const auto& view : views) screen->view()->addSubview(view);
    delegate_->viewController()->presentViewController(screen, false);
    return screen;
  }
};

// The main page is shown where its widget fills the window, and not while a presented screen
// covers it; a web view of the window is not shown beyond the window's edge, and where it shows
// over the whole window the page and a picture beneath it are not shown.
TEST_F(UIDriverShellTest, AWebViewIsShownOnlyWhereGtkDrawsIt) {
  ASSERT_NO_FATAL_FAILURE(launchApp());
  std::optional<UIDriver::WindowView> page = mainPage();
  ASSERT_TRUE(page.has_value());
  EXPECT_FALSE(page->hidden);
  GtkWidget* pageWidget = platform::WebKitGtkWebView::widgetOf(*delegate_->webView());
  EXPECT_EQ(page->frame, allocatedIn(pageWidget, top()));
  EXPECT_EQ(page->frame.size.width, gtk_widget_get_allocated_width(top()));

  // A picture, and over it a web view placed beyond the window's right edge.
  auto picture =
      std::make_shared<platform::ImageView>((testing::sourceDir() / "bundle/Default.png").string());
  picture->setFrame({{0, 0}, {100, 100}});
  picture->setTag(8);
  window()->addSubview(picture);
  auto host = std::make_shared<platform::View>(Rect{{4000, 0}, {200, 100}});
  host->setTag(7);
  std::shared_ptr<platform::WebView> other = platform().webViewFactory();
  ASSERT_TRUE(other);
  other->setFrame(host->bounds());
  other->setHidden(false);
  host->addWebView(other);
  window()->addSubview(host);
  std::vector<UIDriver::WindowView> views = driver().windowViews();
  ASSERT_TRUE(viewTagged(views, 7).has_value());
  EXPECT_EQ(viewTagged(views, 7)->kind, "webview");
  EXPECT_TRUE(viewTagged(views, 7)->hidden);
  EXPECT_FALSE(viewTagged(views, 8)->hidden);

  // Over the whole window it is the one shown.
  host->setFrame(page->frame);
  other->setFrame(host->bounds());
  views = driver().windowViews();
  EXPECT_FALSE(viewTagged(views, 7)->hidden);
  EXPECT_EQ(viewTagged(views, 7)->frame,
            allocatedIn(platform::WebKitGtkWebView::widgetOf(*other), top()));
  EXPECT_TRUE(viewTagged(views, 8)->hidden);
  EXPECT_TRUE(mainPage()->hidden);
  host->removeFromSuperview();
  EXPECT_FALSE(mainPage()->hidden);

  // Covered by a screen, shown again once it goes.
  auto screen = present({});
  ASSERT_TRUE(mainPage().has_value());
  EXPECT_TRUE(mainPage()->hidden);
  delegate_->viewController()->dismissModalViewControllerAnimated(false);
  ASSERT_TRUE(mainPage().has_value());
  EXPECT_FALSE(mainPage()->hidden);
  EXPECT_EQ(mainPage()->frame, allocatedIn(pageWidget, top()));
}

// Only the buttons GTK draws where a person sees them are listed and pressed: not one beyond the
// window's edge, nor the main screen's under a presented screen, which come back with it gone.
TEST_F(UIDriverShellTest, AButtonIsListedAndPressedOnlyWhereGtkDrawsIt) {
  ASSERT_NO_FATAL_FAILURE(launchApp());
  std::vector<std::string> pressed;
  auto button = [&](const std::string& title, Rect frame) {
    auto made =
        std::make_shared<platform::Button>(title, [&pressed, title] { pressed.push_back(title); });
    made->setFrame(frame);
    return made;
  };
  delegate_->viewController()->view()->addSubview(button("Beneath", {{10, 60}, {120, 40}}));
  ASSERT_FALSE(driver().screens().empty());
  EXPECT_TRUE(lists(driver().screens().front().buttons, "Beneath"));

  auto screen = present(
      {button("Inside", {{10, 60}, {120, 40}}), button("Outside", {{4000, 60}, {120, 40}})});
  std::vector<UIDriver::Screen> screens = driver().screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_FALSE(lists(screens.front().buttons, "Beneath"));
  EXPECT_EQ(screens.back().buttons, std::vector<std::string>{"Inside"});
  EXPECT_FALSE(driver().tap("Outside").ok());
  EXPECT_FALSE(driver().tap(1).ok());
  EXPECT_TRUE(driver().tap("Inside").ok());
  EXPECT_EQ(pressed, std::vector<std::string>{"Inside"});

  delegate_->viewController()->dismissModalViewControllerAnimated(false);
  EXPECT_TRUE(driver().tap("Beneath").ok());
  EXPECT_EQ(pressed, (std::vector<std::string>{"Inside", "Beneath"}));
}

// A label laid out in a frame too low for its line is told at the place GTK gave it.
TEST_F(UIDriverShellTest, ALabelsFrameIsWhereGtkLaidItOut) {
  ASSERT_NO_FATAL_FAILURE(launchApp());
  auto label = std::make_shared<platform::Label>("Drawn here");
  label->setFrame({{20, 200}, {150, 2}});
  label->setTag(9);
  window()->addSubview(label);
  GtkWidget* drawn = nullptr;
  spinUntil(
      [&] {
        drawn = testing::findWidget(top(), [](GtkWidget* w) {
          return GTK_IS_LABEL(w) && gtk_widget_get_mapped(w) &&
                 std::string(gtk_label_get_text(GTK_LABEL(w))) == "Drawn here";
        });
        return drawn != nullptr;
      },
      "the label");
  ASSERT_NE(drawn, nullptr);
  std::optional<UIDriver::WindowView> told = viewTagged(driver().windowViews(), 9);
  ASSERT_TRUE(told.has_value());
  EXPECT_FALSE(told->hidden);
  EXPECT_EQ(told->frame, allocatedIn(drawn, top()));
  EXPECT_GT(told->frame.size.height, 2);
}

class UIDriverProgramTest : public testing::E2EFixture {};

// Over the driver's socket: while the new contact's form covers the window, the main page is
// not shown; once the form is cancelled it is, over the whole window.
TEST_F(UIDriverProgramTest, TheMainPageIsNotShownWhileTheContactFormCoversIt) {
  testing::TempDir dir;
  const testing::KeepingPage page = testing::writeKeepingPage(
      dir.path(), "Portico.exec('com.portico.contacts', 'newContact', [], {});");
  const std::filesystem::path socket = dir.path() / "driver.sock";
  pid_t pid = testing::startPortico({"--bundle", page.bundle.string(), "--home", page.home.string(),
                                     "--ui-driver", socket.string()},
                                    dir.path() / "app.log");
  ASSERT_GT(pid, 0);
  // The window's page as the driver tells it, and the window's frame.
  auto mainPage = [&](base::DictionaryRef& view, base::Value& windowFrame) {
    std::string answers = testing::askDriver(socket, {R"({"cmd":"windows"})"});
    auto parsed = platform::JSONSerialization::JSONObjectWithData(answers);
    if (!parsed.ok() || !parsed->asDictionary()) return false;
    const base::Value* windows = parsed->asDictionary()->find("windows");
    if (windows == nullptr || !windows->asArray() || windows->asArray()->count() == 0) return false;
    base::DictionaryRef key = windows->asArray()->at(0).asDictionary();
    if (!key || key->find("views") == nullptr || key->find("frame") == nullptr) return false;
    windowFrame = *key->find("frame");
    for (const base::Value& v : *key->find("views")->asArray()) {
      base::DictionaryRef d = v.asDictionary();
      if (d && d->find("kind") && d->find("kind")->asString() == "webview") {
        view = d;
        return true;
      }
    }
    return false;
  };
  const std::string form = testing::screensOnceShown(socket, "ABNewPersonViewController");
  base::DictionaryRef covered;
  base::Value frame;
  const bool toldCovered = mainPage(covered, frame);
  const std::string cancelled = testing::askDriver(socket, {R"({"cmd":"tap","button":"Cancel"})"});
  base::DictionaryRef shown;
  const bool toldShown = testing::pollUntil(
      loop(),
      [&] {
        return mainPage(shown, frame) && shown->find("hidden")->asBool() == std::optional(false);
      },
      kLimit);
  kill(pid, SIGTERM);
  testing::waitFor(pid);
  const std::string log = testing::readFile(dir.path() / "app.log");
  ASSERT_NE(form.find("ABNewPersonViewController"), std::string::npos) << form << log;
  ASSERT_TRUE(toldCovered) << log;
  EXPECT_EQ(covered->find("hidden")->asBool(), std::optional(true));
  EXPECT_EQ(cancelled, "{\"ok\":true}\n") << form;
  ASSERT_TRUE(toldShown) << log;
  // The page fills the window shown at the window's size.
  const base::ArrayRef shownFrame = shown->find("frame")->asArray();
  const base::ArrayRef windowFrame = frame.asArray();
  ASSERT_TRUE(shownFrame && windowFrame);
  EXPECT_EQ(shownFrame->at(0).doubleValue(), 0);
  EXPECT_EQ(shownFrame->at(1).doubleValue(), 0);
  EXPECT_EQ(shownFrame->at(2).doubleValue(), windowFrame->at(2).doubleValue());
  EXPECT_EQ(shownFrame->at(3).doubleValue(), windowFrame->at(3).doubleValue());
}

}  // namespace
}  // namespace portico::app
