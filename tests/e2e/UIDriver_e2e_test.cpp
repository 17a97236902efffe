// The UI driver in the real GTK shell tells what the window shows, not what the model holds: a
// web view beyond the window's edge, or one a presented screen or another web view covers, is not
// shown; a button drawn outside the window or under a presented screen is neither listed nor
// pressed; a label's frame is where GTK laid it out. Once in the shell's process, and over the
// driver's socket, where the test also plays another program and the window manager on an X
// server of its own: a window the desktop does not show (covered, minimised, withdrawn, on
// another workspace, off the screen) shows and presses nothing, and texts are told as drawn.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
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
#include "tests/e2e/PrivateXServer.h"
#include "tests/e2e/ShellLaunch.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnv.h"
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

// What the driver tells of the top screen and the key window.
struct Told {
  std::vector<std::string> buttons;  // the top screen's
  bool fields = false;               // whether the top screen lists a field
  bool windowHidden = false;         // the key window's "hidden"
  bool operator==(const Told&) const = default;
};

std::string toldText(const Told& told) {
  std::string out = "buttons [";
  for (const std::string& button : told.buttons) out += button + ";";
  return out + "] fields " + (told.fields ? "listed" : "none") + ", window " +
         (told.windowHidden ? "hidden" : "shown");
}

// The screens and the windows as the driver at `socket` tells them; none when an answer does not
// parse. `answers` keeps what it said.
std::optional<Told> tell(const std::filesystem::path& socket, std::string& answers) {
  answers = testing::askDriver(socket, {R"({"cmd":"screens"})", R"({"cmd":"windows"})"});
  const size_t end = answers.find('\n');
  if (end == std::string::npos) return std::nullopt;
  auto screens = platform::JSONSerialization::JSONObjectWithData(answers.substr(0, end));
  auto windows = platform::JSONSerialization::JSONObjectWithData(answers.substr(end + 1));
  if (!screens.ok() || !windows.ok() || !screens->asDictionary() || !windows->asDictionary()) {
    return std::nullopt;
  }
  const base::Value* stack = screens->asDictionary()->find("screens");
  const base::Value* all = windows->asDictionary()->find("windows");
  if (stack == nullptr || all == nullptr || !stack->asArray() || !all->asArray() ||
      stack->asArray()->count() == 0) {
    return std::nullopt;
  }
  Told told;
  base::DictionaryRef top = stack->asArray()->at(stack->asArray()->count() - 1).asDictionary();
  if (!top || top->find("buttons") == nullptr) return std::nullopt;
  for (const base::Value& button : *top->find("buttons")->asArray()) {
    told.buttons.push_back(std::string(button.asString().value_or("")));
  }
  told.fields = top->find("fields") != nullptr;
  bool keyFound = false;
  for (const base::Value& window : *all->asArray()) {
    base::DictionaryRef d = window.asDictionary();
    if (!d || d->find("key") == nullptr || d->find("key")->asBool() != std::optional(true)) {
      continue;
    }
    told.windowHidden = d->find("hidden")->asBool().value_or(false);
    keyFound = true;
  }
  if (!keyFound) return std::nullopt;
  return told;
}

// The application over the driver's socket on an X server of the test's own, where the test is
// another program and the window manager. The server runs no window manager: the test does what
// one does (maps, unmaps and moves the window, sets its WM_STATE, _NET_WM_STATE and
// _NET_WM_DESKTOP and the root's _NET_CURRENT_DESKTOP), as no window manager is installed here.
class UIDriverDesktopTest : public testing::E2EFixture {
 protected:
  using PrivateXServer = testing::PrivateXServer;

  // Starts the X server of the test's own (x()); false when there is none.
  bool startX() {
    x_ = std::make_unique<PrivateXServer>(dir_.path() / "x");
    return x_->ok();
  }
  PrivateXServer& x() { return *x_; }

  // Starts the program on x() over a page running `script`, with the driver at socket() and
  // `more` arguments; false when it cannot be started.
  bool start(const std::string& script, const std::vector<std::string>& more = {}) {
    const testing::KeepingPage page = testing::writeKeepingPage(dir_.path(), script);
    testing::ScopedChildEnv display("DISPLAY", x_->name());
    testing::ScopedChildEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    testing::ScopedChildEnv backend("GDK_BACKEND", "x11");
    std::vector<std::string> arguments{"--bundle",         page.bundle.string(), "--home",
                                       page.home.string(), "--ui-driver",        socket().string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    pid_ = testing::startPortico(arguments, log());
    return pid_ > 0;
  }

  // The program ends before its X server does.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      testing::waitFor(pid_);
    }
    x_.reset();
    E2EFixture::TearDown();
  }

  std::filesystem::path socket() const { return dir_.path() / "driver.sock"; }
  std::filesystem::path log() const { return dir_.path() / "app.log"; }

  // The application's main window on x() (titled with the bundle's name), waited for; 0 when
  // none shows.
  PrivateXServer::WindowId mainWindow() {
    PrivateXServer::WindowId found = 0;
    testing::pollUntil(
        loop(),
        [&] {
          std::vector<PrivateXServer::WindowId> shown = x_->windowsTitled("Portico");
          found = shown.size() == 1 ? shown.front() : 0;
          return found != 0;
        },
        kLimit);
    return found;
  }

  // The driver's answers once they are `expected`, or the last ones after a while; `answers`
  // keeps what it said last.
  std::optional<Told> toldOnce(const Told& expected, std::string& answers) {
    std::optional<Told> told;
    testing::pollUntil(
        loop(),
        [&] {
          told = tell(socket(), answers);
          return told == expected;
        },
        std::chrono::seconds(20));
    return told;
  }

  testing::TempDir dir_;
  std::unique_ptr<PrivateXServer> x_;
  pid_t pid_ = -1;
};

// Over the New Contact form, presented in the window, the test does what another program and
// the window manager do: with the window wholly out of sight (another program's window over it,
// unmapped, minimised as one window manager or another marks it, on another workspace, off the
// screen) the driver lists none of the form's buttons and fields, calls the window hidden, and
// "tap" presses nothing; with part of it out of sight, only what shows is listed; a window above
// that is itself out of sight, or whose shadow alone lies over the window, hides nothing. Each
// time the window comes back as it was, it shows everything again, a presented screen and all.
TEST_F(UIDriverDesktopTest, AWindowTheDesktopDoesNotShowShowsAndPressesNothing) {
  if (!startX()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  PrivateXServer& x = this->x();
  // A window manager that follows the desktop's standard is running: GDK takes the window's
  // being unmapped for what it is, not for its being minimised.
  ASSERT_TRUE(x.announceWindowManager(
      {"_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP"}));
  ASSERT_TRUE(start("Portico.exec('com.portico.contacts', 'newContact', [], {});"));
  const std::string form = testing::screensOnceShown(socket(), "\"Done\"");
  ASSERT_NE(form.find("ABNewPersonViewController"), std::string::npos)
      << form << testing::readFile(log());
  const PrivateXServer::WindowId main = mainWindow();
  ASSERT_NE(main, 0u) << testing::readFile(log());
  const PrivateXServer::Place at = x.placeOf(main);
  const PrivateXServer::Place screen = x.screenSize();
  ASSERT_GT(at.width, 200);
  ASSERT_LE(at.x + at.width, screen.width);

  const Told everything{{"Cancel", "Done"}, true, false};
  const Told nothing{{}, false, true};
  std::string answers;
  // The presented form is the window's own: the window shows while it does.
  ASSERT_EQ(toldOnce(everything, answers), everything) << answers;

  const unsigned long kIconic = 3;
  const unsigned long kNormal = 1;
  const PrivateXServer::WindowId root = x.root();
  PrivateXServer::WindowId other = 0;
  auto cover = [&](const PrivateXServer::Place& place) { other = x.openWindow(place); };
  auto uncover = [&] { x.closeWindow(other); };
  const PrivateXServer::Place whole{at.x - 10, at.y - 10, at.width + 20, at.height + 20};
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> undo;
    Told expected;
  };
  const Case cases[] = {
      {"another program's window over the whole window", [&] { cover(whole); }, uncover, nothing},
      {"another program's window over all but the bar's top edge",
       [&] {
         cover({at.x, at.y + 20, at.width, at.height});
       },
       uncover,
       {{"Cancel", "Done"}, false, false}},
      {"a minimised window of another program over it",
       [&] {
         cover(whole);
         x.setProperty(other, "_NET_WM_STATE", "ATOM", {x.atom("_NET_WM_STATE_HIDDEN")});
       },
       uncover, everything},
      {"another program's window whose shadow alone lies over it",
       [&] {
         cover({at.x - 10, at.y, at.width + 300, at.height});
         x.setProperty(other, "_GTK_FRAME_EXTENTS", "CARDINAL",
                       {static_cast<unsigned long>(at.width + 20), 0, 0, 0});
       },
       uncover, everything},
      {"unmapped", [&] { x.setMapped(main, false); }, [&] { x.setMapped(main, true); }, nothing},
      {"minimised, as a window manager that unmaps it marks it (WM_STATE)",
       [&] {
         x.setProperty(main, "WM_STATE", "WM_STATE", {kIconic, 0});
       },
       [&] {
         x.setProperty(main, "WM_STATE", "WM_STATE", {kNormal, 0});
       },
       nothing},
      {"minimised, as a window manager that keeps it mapped marks it (_NET_WM_STATE)",
       [&] { x.setProperty(main, "_NET_WM_STATE", "ATOM", {x.atom("_NET_WM_STATE_HIDDEN")}); },
       [&] { x.setProperty(main, "_NET_WM_STATE", "ATOM", {}); }, nothing},
      {"on another workspace",
       [&] {
         x.setProperty(root, "_NET_CURRENT_DESKTOP", "CARDINAL", {0});
         x.setProperty(main, "_NET_WM_DESKTOP", "CARDINAL", {1});
       },
       [&] { x.setProperty(main, "_NET_WM_DESKTOP", "CARDINAL", {0}); }, nothing},
      {"on every workspace",
       [&] {
         x.setProperty(root, "_NET_CURRENT_DESKTOP", "CARDINAL", {1});
         x.setProperty(main, "_NET_WM_DESKTOP", "CARDINAL", {0xFFFFFFFF});
       },
       [&] { x.setProperty(main, "_NET_WM_DESKTOP", "CARDINAL", {}); }, everything},
      {"off the screen", [&] { x.move(main, screen.width + 10, at.y); },
       [&] { x.move(main, at.x, at.y); }, nothing},
      {"its left half off the screen",
       [&] { x.move(main, -at.width / 2, at.y); },
       [&] { x.move(main, at.x, at.y); },
       {{"Done"}, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(toldOnce(c.expected, answers), c.expected)
        << answers << "\nexpected " << toldText(c.expected);
    const bool cancelShown = std::find(c.expected.buttons.begin(), c.expected.buttons.end(),
                                       "Cancel") != c.expected.buttons.end();
    if (!cancelShown) {
      EXPECT_NE(
          testing::askDriver(socket(), {R"({"cmd":"tap","button":"Cancel"})"}).find("\"ok\":false"),
          std::string::npos);
    }
    c.undo();
    ASSERT_EQ(toldOnce(everything, answers), everything) << answers << testing::readFile(log());
  }
  // The form took no tap meanwhile: Cancel, now shown, takes it away.
  EXPECT_EQ(testing::askDriver(socket(), {R"({"cmd":"tap","button":"Cancel"})"}),
            "{\"ok\":true}\n");
}

// An alert's dialog is a window of its own: while another program's window lies over it, the
// alert offers no button, though the main window shows around it.
TEST_F(UIDriverDesktopTest, AnAlertWhoseDialogIsCoveredOffersNothing) {
  if (!startX()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  ASSERT_TRUE(start("alert('Hello');"));
  const std::string shown = testing::screensOnceShown(socket(), "[\"OK\"]");
  ASSERT_NE(shown.find("\"kind\":\"alert\""), std::string::npos)
      << shown << testing::readFile(log());
  PrivateXServer::WindowId dialog = 0;
  testing::pollUntil(
      loop(),
      [&] {
        std::vector<PrivateXServer::WindowId> titled = x().windowsTitled("This Page");
        dialog = titled.size() == 1 ? titled.front() : 0;
        return dialog != 0;
      },
      kLimit);
  ASSERT_NE(dialog, 0u);
  const PrivateXServer::Place at = x().placeOf(dialog);
  std::string answers;
  const PrivateXServer::WindowId other =
      x().openWindow({at.x - 5, at.y - 5, at.width + 10, at.height + 10});
  const Told covered{{}, false, false};
  EXPECT_EQ(toldOnce(covered, answers), covered) << answers;
  EXPECT_NE(testing::askDriver(socket(), {R"({"cmd":"tap","button":"OK"})"}).find("\"ok\":false"),
            std::string::npos);
  x().closeWindow(other);
  const Told uncovered{{"OK"}, false, false};
  EXPECT_EQ(toldOnce(uncovered, answers), uncovered) << answers;
  EXPECT_EQ(testing::askDriver(socket(), {R"({"cmd":"tap","button":"OK"})"}), "{\"ok\":true}\n");
}

// The composer's prompt for 500 recipients is 7,002 characters long; its bar shows the first
// 4,096 and "…", and so does the driver.
TEST_F(UIDriverDesktopTest, TheComposersPromptIsToldAsItsBarShowsIt) {
  if (!startX()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  std::string numbers;         // as the page gives them
  std::string whole = "To: ";  // as the composer's bar holds them
  for (int i = 0; i < 500; ++i) {
    const std::string number = std::to_string(100000000000 + i);
    numbers += (i > 0 ? "," : "") + number;
    whole += (i > 0 ? ", " : "") + number;
  }
  ASSERT_EQ(whole.size(), 7002u);
  const std::filesystem::path profile = dir_.path() / "profile.plist";
  testing::writeFile(profile,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>canSendText</key><true/></dict></plist>\n");
  ASSERT_TRUE(start("Portico.exec('com.portico.message', 'sendSMS', [], {phoneNumber: '" + numbers +
                        "', messageContent: 'hello'});",
                    {"--device-profile", profile.string()}));
  const std::string screens = testing::screensOnceShown(socket(), "\"Send\"");
  auto parsed = platform::JSONSerialization::JSONObjectWithData(screens);
  ASSERT_TRUE(parsed.ok() && parsed->asDictionary()) << screens << testing::readFile(log());
  const base::ArrayRef stack = parsed->asDictionary()->find("screens")->asArray();
  ASSERT_TRUE(stack && stack->count() == 2) << screens;
  const base::DictionaryRef composer = stack->at(1).asDictionary();
  ASSERT_TRUE(composer && composer->find("prompt")) << screens;
  const std::string told(composer->find("prompt")->asString().value_or(""));
  EXPECT_EQ(told, whole.substr(0, 4096) + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace portico::app
