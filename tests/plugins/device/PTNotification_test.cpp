#include "plugins/device/PTNotification.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "container/KWebViewController.h"
#include "container/PluginRegistry.h"
#include "container/PorticoDelegate.h"
#include "container/PorticoViewController.h"
#include "platform/device/SystemSound.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/UIDriver.h"
#include "plugins/device/DevicePlugins.h"
#include "tests/container/ContainerFixture.h"

namespace portico::plugins {
namespace {

using container::testing::call;
using container::testing::queueOf;
using Names = std::vector<std::string>;
using platform::NavigationType;

// A page on the fake web view, talking to the container's bridge; buttons are pressed with the
// UI driver.
class PTNotificationTest : public container::testing::ContainerFixture {
 protected:
  void SetUp() override {
    registerDevicePlugins(registry);
    writeText("www/index.html", "<html></html>");
    writeSettings(base::Value(base::Dictionary::make(
        {{"Plugins", base::makeDictionary({{"com.portico.notification", "PTNotification"}})}})));
    installPlatform();
    platform().systemSound = sounds;
    // Keeps the view made for the in-app browser within the tests' reach; browserView stays null
    // until a browser is presented.
    platform().browserWebViewFactory = [this]() -> std::shared_ptr<platform::WebView> {
      browserView = std::make_shared<platform::FakeWebView>();
      return browserView;
    };
    delegate = std::make_shared<container::PorticoDelegate>(registry);
    ASSERT_TRUE(delegate->applicationDidFinishLaunchingWithOptions(nullptr));
    // The next line takes front(), which is undefined on an empty vector, so the set-up stops here
    // if the launch made no web view.
    ASSERT_FALSE(webViews.empty());
    page = webViews.front();
    // Each read of the bridge's queue takes one batch, and an empty queue reads as "[]", so a
    // batch runs only once however often the bridge reads.
    page->onScript(container::kReadQueueScript, [this] {
      if (batches.empty()) return std::string("[]");
      std::string next = batches.front();
      batches.pop_front();
      return next;
    });
    page->finishLoad();
    // Drops scripts written during the load, so the first answers() of a test sees only what its
    // own calls caused.
    page->clearEvaluatedScripts();
    driver = platform::UIDriver(application);
  }

  // The page calls the notification service.
  void pageCalls(const std::string& action, const std::string& arguments,
                 const std::string& options = "{}") {
    // The batch has to be queued before the navigation, because the navigation is what makes the
    // bridge read the queue. It returns false since the ready address is only a signal and the
    // page must not leave its document for it.
    batches.push_back(queueOf({call("com.portico.notification", action, arguments, options)}));
    EXPECT_FALSE(page->navigate("portico://ready", NavigationType::LinkClicked));
  }

  // The success callbacks written to the page since the last call.
  Names answers() {
    Names out;
    for (const auto& script : page->evaluatedScripts()) {
      if (script.find("callbackSuccess") != std::string::npos) out.push_back(script);
    }
    page->clearEvaluatedScripts();
    return out;
  }

  // The exact script for a pressed button, whose message is the button's number counted from 1:
  // answer("cb1", 2) holds 'cb1' and "message":2. The doubled semicolon belongs to the expected
  // text.
  static std::string answer(const std::string& callbackId, int button) {
    return "setTimeout(function() { Portico.callbackSuccess('" + callbackId +
           "',{\"status\":1,\"message\":" + std::to_string(button) +
           ",\"keepCallback\":false});; }, 0);";
  }

  // The delegate is built on this registry. Declared first, it is destroyed after the fixture's
  // own reference to the delegate.
  container::PluginRegistry registry;
  std::shared_ptr<container::PorticoDelegate> delegate;
  std::shared_ptr<platform::FakeWebView> page;
  std::shared_ptr<platform::FakeWebView> browserView;
  std::shared_ptr<platform::SystemSound> sounds = std::make_shared<platform::SystemSound>();
  std::deque<std::string> batches;
  // Has no application until SetUp assigns a working driver.
  platform::UIDriver driver{nullptr};
};

TEST_F(PTNotificationTest, AlertTable) {
  struct Case {
    const char* action;
    const char* options;
    const char* title;
    Names buttons;
    const char* press;
    int answer;
  };
  // An alert's label is split at each comma with nothing trimmed or dropped: "a, b,,c" gives "a",
  // " b", "" and "c", so pressing "c" answers 4. A prompt keeps "A,B" as one button. Missing
  // options fall back to "Alert" and "OK", and markup is shown as plain text.
  const Case cases[] = {
      {"alert",
       R"({"title":"Q","buttonLabel":"Yes,No,Later"})",
       "Q",
       {"Yes", "No", "Later"},
       "No",
       2},
      {"alert", "{}", "Alert", {"OK"}, "OK", 1},
      {"alert", R"({"buttonLabel":"a, b,,c"})", "Alert", {"a", " b", "", "c"}, "c", 4},
      {"prompt", R"({"buttonLabel":"A,B"})", "Alert", {"A,B"}, "A,B", 1},
      {"alert", R"({"title":"<b>x</b>","buttonLabel":"<i>"})", "<b>x</b>", {"<i>"}, "<i>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    pageCalls(c.action, R"(["cb1","The message"])", c.options);
    EXPECT_TRUE(answers().empty());  // no answer before a button is pressed
    auto screens = driver.screens();
    // The container's page is screen 0 and the alert lies over it; after the tap only the page is
    // left.
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[1].kind, platform::UIDriver::Screen::Kind::Alert);
    EXPECT_EQ(screens[1].title, c.title);
    EXPECT_EQ(screens[1].message, "The message");
    EXPECT_EQ(screens[1].buttons, c.buttons);
    ASSERT_TRUE(driver.tap(c.press).ok());
    EXPECT_EQ(answers(), Names{answer("cb1", c.answer)});
    EXPECT_EQ(driver.screens().size(), 1u);
  }
  pageCalls("prompt", R"(["cb2","m"])", R"({"buttonLabel":"A,B"})");
  EXPECT_EQ(application->alerts().back()->cancelButtonIndex(), 0);
  EXPECT_EQ(application->alerts().back()->buttonTitles(), Names{"A,B"});
}

// A page asking for 20,000 buttons, or for a label of a megabyte, gets a dialog of the first
// buttons with their titles cut, and pressing one still answers its number.
TEST_F(PTNotificationTest, HugeButtonLabelsAreCapped) {
  const size_t max = platform::AlertView::kMaxButtons;
  const size_t length = platform::AlertView::kMaxButtonTitleLength;
  std::string many;
  // Builds "1,2,...,20000" without a leading comma, so each button's title equals its number.
  for (int i = 1; i <= 20000; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  const std::string huge(1 << 20, 'x');
  struct Case {
    const char* action;
    std::string labels;
    Names buttons;
  };
  Names first;
  for (size_t i = 1; i <= max; ++i) first.push_back(std::to_string(i));
  // The over-long title in the middle is cut without shifting its neighbours: "b" is still the
  // third button and answers 3.
  const Case cases[] = {
      {"alert", many, first},
      {"alert", "a," + huge + ",b", {"a", std::string(length, 'x'), "b"}},
      {"prompt", huge, {std::string(length, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    pageCalls(c.action, R"(["cb1","m"])", "{\"buttonLabel\":\"" + c.labels + "\"}");
    ASSERT_EQ(driver.screens().size(), 2u);
    EXPECT_EQ(driver.screens()[1].buttons, c.buttons);
    // Presses the last button by its index from 0, while the answer counts from 1: with three
    // buttons, index 2 answers 3.
    ASSERT_TRUE(
        application->pressAlertButton(*application->alerts().back(), int(c.buttons.size()) - 1));
    EXPECT_EQ(answers(), Names{answer("cb1", int(c.buttons.size()))});
  }
}

TEST_F(PTNotificationTest, TwoAlertsAnswerTheirOwnCallbacks) {
  pageCalls("alert", R"(["first","one"])", R"({"buttonLabel":"A,B"})");
  pageCalls("alert", R"(["second","two"])", R"({"buttonLabel":"C,D,E"})");
  ASSERT_EQ(driver.screens().size(), 3u);
  EXPECT_EQ(driver.screens().back().message, "two");
  // The first is pressed first although it lies below.
  ASSERT_TRUE(application->pressAlertButton(*application->alerts().front(), 1));
  EXPECT_EQ(answers(), Names{answer("first", 2)});
  ASSERT_TRUE(driver.tap("E").ok());
  EXPECT_EQ(answers(), Names{answer("second", 3)});
}

// Escape or the close of the dialog: an alert has no cancel button and answers the button number
// of none, 0, so the page's call still ends; a prompt's one button is its cancel.
TEST_F(PTNotificationTest, ADialogDismissedWithoutAButtonStillAnswers) {
  pageCalls("alert", R"(["cb6","m"])", R"({"buttonLabel":"Yes,No"})");
  pageCalls("prompt", R"(["cb7","m"])", R"({"buttonLabel":"Fine"})");
  ASSERT_EQ(application->alerts().size(), 2u);
  application->cancelAlerts();
  // The newest dialog is answered first, so the prompt's cb7 comes before cb6. The extra
  // parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(answers(), (Names{answer("cb7", 1), answer("cb6", 0)}));
  EXPECT_TRUE(application->alerts().empty());
}

// The page gets no callback for a vibration, so its script must not wait for one.
TEST_F(PTNotificationTest, VibratePlaysTheVibrationSoundAndAnswersNothing) {
  pageCalls("vibrate", R"(["cb3"])");
  EXPECT_EQ(sounds->played(), std::vector<uint32_t>{4095});
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(driver.screens().size(), 1u);
}

TEST_F(PTNotificationTest, AnAlertOverTheBrowserOutlivesItAndTheBridgeWorksAfterwards) {
  auto browser = container::KWebViewController::present(delegate->viewController(),
                                                        "https://x.test/", 1, platform());
  ASSERT_NE(browserView, nullptr);
  // A command queued inside the browser reaches no plug-in: nothing drains its queue.
  EXPECT_TRUE(browserView->navigate("portico://ready", NavigationType::LinkClicked));
  EXPECT_TRUE(browserView->evaluatedScripts().empty());
  EXPECT_TRUE(application->alerts().empty());

  // The call comes from the page beneath the browser, yet its alert lands on top of both.
  pageCalls("alert", R"(["cb4","over"])");
  auto screens = driver.screens();
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_EQ(screens[1].className, "KWebViewController");
  EXPECT_EQ(screens[2].kind, platform::UIDriver::Screen::Kind::Alert);
  browser->cancel();  // the browser goes; the alert stays
  screens = driver.screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[1].kind, platform::UIDriver::Screen::Kind::Alert);
  // Without a buttonLabel the only button is "OK", so index 0 answers 1.
  ASSERT_TRUE(driver.tap(0).ok());
  EXPECT_EQ(answers(), Names{answer("cb4", 1)});

  pageCalls("alert", R"(["cb5","again"])");
  ASSERT_TRUE(driver.tap("OK").ok());
  EXPECT_EQ(answers(), Names{answer("cb5", 1)});
}

}  // namespace
}  // namespace portico::plugins
