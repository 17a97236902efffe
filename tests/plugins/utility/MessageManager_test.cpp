#include "plugins/utility/MessageManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/device/fake/FakeTelephony.h"
#include "platform/ui/Application.h"
#include "platform/ui/MessageComposeViewController.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/Window.h"
#include "tests/plugins/utility/UtilityFixture.h"

namespace portico::plugins {
namespace {

using base::Value;
using testing::Answer;
using testing::isAnswer;
using Names = std::vector<std::string>;

constexpr const char* kMessageService = "com.portico.message";

class MessageManagerTest : public testing::UtilityFixture {
 protected:
  MessageManagerTest() {
    modem->setMessaging(true);
    platform().telephony = modem;
    launch();
    driver = platform::UIDriver(application);
  }

  // Taps Send and lets the modem answer.
  void send() {
    ASSERT_TRUE(driver.tap("Send").ok());
    loop().runUntilIdle();
  }

  // Opens the composer; the page has no answer yet.
  std::shared_ptr<platform::MessageComposeViewController> compose(const std::string& recipients,
                                                                  const std::string& body) {
    EXPECT_TRUE(call(kMessageService, "sendSMS",
                     base::makeDictionary({{"phoneNumber", recipients}, {"messageContent", body}}))
                    .empty());
    auto root = application->keyWindow()->rootViewController();
    auto stack =
        std::dynamic_pointer_cast<platform::NavigationController>(root->presentedViewController());
    if (!stack) return nullptr;
    return std::dynamic_pointer_cast<platform::MessageComposeViewController>(
        stack->topViewController());
  }

  std::shared_ptr<platform::FakeTelephony> modem =
      std::make_shared<platform::FakeTelephony>(platform().mainRunLoop);
  platform::UIDriver driver{nullptr};
};

TEST_F(MessageManagerTest, RecipientsAreSplitAtEveryComma) {
  struct Case {
    const char* text;
    Names recipients;
  };
  const Case cases[] = {{"a,b", {"a", "b"}},
                        {"a, b", {"a", " b"}},
                        {"a,,b", {"a", "", "b"}},
                        {"10086", {"10086"}},
                        {"", {""}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto composer = compose(c.text, "hi");
    ASSERT_NE(composer, nullptr);
    EXPECT_EQ(composer->recipients(), c.recipients);
    ASSERT_TRUE(driver.tap("Cancel").ok());
    std::vector<Answer> answers = takeAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(isAnswer(answers.front(), true, 1, Value("canceled")));
  }
}

// Send hands the modem one message per recipient with the body as the user left it; Cancel sends
// nothing.
TEST_F(MessageManagerTest, SendHandsTheModemOneMessagePerRecipient) {
  auto composer = compose("10086,10010", "balance?");
  ASSERT_NE(composer, nullptr);
  std::vector<platform::UIDriver::Screen> screens = driver.screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens.back().className, "MFMessageComposeViewController");
  EXPECT_EQ(screens.back().buttons, (Names{"Cancel", "Send"}));
  EXPECT_EQ(screens.back().title, "New Message");
  EXPECT_EQ(screens.back().prompt, "To: 10086, 10010");
  EXPECT_EQ(composer->body(), "balance?");
  EXPECT_FALSE(
      application->keyWindow()->rootViewController()->lastTransitionAnimated());  // no animation
  ASSERT_TRUE(driver.type("Message", "balance, please").ok());  // the user edits the body
  ASSERT_TRUE(driver.tap("Send").ok());
  // Until the modem answers the composer stays, and neither button does anything.
  EXPECT_TRUE(composer->isSending());
  ASSERT_TRUE(driver.tap("Cancel").ok());
  ASSERT_TRUE(driver.tap("Send").ok());
  EXPECT_TRUE(takeAnswers().empty());
  EXPECT_EQ(driver.screens().size(), 2u);
  loop().runUntilIdle();
  EXPECT_EQ(driver.screens().size(), 1u);
  std::vector<Answer> answers = takeAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(isAnswer(answers.front(), true, 1, Value("sent")));
  using Message = platform::FakeTelephony::Message;
  auto texts = [&] {
    std::vector<std::string> out;
    for (const Message& m : modem->messages()) out.push_back(m.recipient + ": " + m.body);
    return out;
  };
  EXPECT_EQ(texts(), (Names{"10086: balance, please", "10010: balance, please"}));

  ASSERT_NE(compose("1", "x"), nullptr);
  ASSERT_TRUE(driver.tap("Cancel").ok());
  EXPECT_TRUE(isAnswer(takeAnswers().front(), true, 1, Value("canceled")));
  ASSERT_NE(compose("2", "y"), nullptr);
  send();
  EXPECT_TRUE(isAnswer(takeAnswers().front(), true, 1, Value("sent")));
  EXPECT_EQ(texts().size(), 3u);
}

TEST_F(MessageManagerTest, AFailedSendStillAnswersOnTheSuccessCallback) {
  modem->setSendSucceeds(false);
  ASSERT_NE(compose("1", "x"), nullptr);
  send();
  EXPECT_TRUE(isAnswer(takeAnswers().front(), true, 1, Value("failed")));
  EXPECT_EQ(driver.screens().size(), 1u);
}

// A modem without messaging, no modem, or a profile that says so: the page hears "error" at once.
TEST_F(MessageManagerTest, WithoutMessagingThereIsNoComposer) {
  struct Case {
    const char* name;
    bool messaging;
    std::optional<bool> profile;  // the profile's "canSendText"
    bool composes;
  };
  const Case cases[] = {{"no messaging", false, std::nullopt, false},
                        {"the profile says no", true, false, false},
                        {"the profile says yes", false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modem->setMessaging(c.messaging);
    base::DictionaryRef profile = base::Dictionary::make();
    if (c.profile) profile->set("canSendText", *c.profile);
    *platform().deviceProfile =
        *platform::DeviceProfile::fromDictionary(*profile, "com.portico.test");
    if (c.composes) {
      ASSERT_NE(compose("1", "x"), nullptr);
      // The modem cannot send what the profile allowed: the send fails.
      send();
      EXPECT_TRUE(isAnswer(takeAnswers().front(), true, 1, Value("failed")));
    } else {
      EXPECT_TRUE(
          isAnswer(callOnce(kMessageService, "sendSMS",
                            base::makeDictionary({{"phoneNumber", "1"}, {"messageContent", "x"}})),
                   false, 9, Value("error")));
    }
    EXPECT_EQ(driver.screens().size(), 1u);
  }
}

// The composer's result is the pending call's final answer, given once: a later call replaces
// the pending one (which then stays unanswered), a refused call is answered at once without
// disturbing a composer that is open, and a composer that finishes again answers nobody.
TEST_F(MessageManagerTest, EachCallGetsAtMostOneFinalAnswer) {
  // The plug-in keeps the device it was made with; a case changes that device in place.
  auto device = std::make_shared<platform::DeviceProfile>("com.portico.test");
  platform().deviceProfile = device;
  auto sms = [&](const std::string& id) {
    return call(kMessageService, "sendSMS",
                base::makeDictionary({{"phoneNumber", "1"}, {"messageContent", "x"}}),
                base::makeArray({id}));
  };
  auto composer = [&] {
    auto root = application->keyWindow()->rootViewController();
    auto stack =
        std::dynamic_pointer_cast<platform::NavigationController>(root->presentedViewController());
    return stack ? std::dynamic_pointer_cast<platform::MessageComposeViewController>(
                       stack->topViewController())
                 : nullptr;
  };
  struct Case {
    const char* name;
    std::function<std::vector<Answer>()> run;
    // The answers in order, as "id status message".
    Names answers;
  };
  const Case cases[] = {
      {"a second call while the composer is open replaces the first",
       [&] {
         std::vector<Answer> answers = sms("s1");
         for (Answer& a : sms("s2")) answers.push_back(a);
         EXPECT_TRUE(driver.tap("Cancel").ok());
         return answers;
       },
       {"s2 1 canceled"}},
      {"a composer that finishes again after its answer",
       [&] {
         std::vector<Answer> answers = sms("a1");
         auto open = composer();
         EXPECT_NE(open, nullptr);
         send();
         if (open) open->cancel();
         return answers;
       },
       {"a1 1 sent"}},
      {"a refused call leaves the open composer's call waiting",
       [&] {
         std::vector<Answer> answers = sms("w");
         *device = *platform::DeviceProfile::fromDictionary(
             *base::Dictionary::make({{"canSendText", false}}), "com.portico.test");
         for (Answer& a : sms("r")) answers.push_back(a);
         *device = platform::DeviceProfile("com.portico.test");
         send();
         return answers;
       },
       {"r 9 error", "w 1 sent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Answer> answers = c.run();
    for (Answer& a : takeAnswers()) answers.push_back(a);
    Names got;
    for (const Answer& a : answers) {
      std::optional<std::string_view> text = a.message.asString();
      got.push_back(a.callbackId + " " + std::to_string(a.status) + " " +
                    std::string(text.value_or("")));
    }
    EXPECT_EQ(got, c.answers);
    EXPECT_EQ(driver.screens().size(), 1u);  // no composer left open
  }
}

// The composer serves the pending call and closes with that call's document, as its Cancel would
// (nobody is answered, nothing is sent); the end of a document whose call is not the pending one
// (a frame's, when the page's call took the composer over) leaves the composer alone.
TEST_F(MessageManagerTest, TheComposerClosesWithTheDocumentOfThePendingCall) {
  auto plugin =
      std::dynamic_pointer_cast<MessageManager>(delegate->getCommandInstance(kMessageService));
  ASSERT_TRUE(plugin);
  struct Case {
    const char* name;
    std::vector<bool> callers;  // who calls, in order: true for the frame, false for the page
    bool leavePage;             // else the frame is removed
    bool staysOpen;
  };
  const Case cases[] = {
      {"the frame's call, the frame removed", {true}, false, false},
      {"the page's call, a frame removed", {false}, false, true},
      {"the page's call after the frame's, the frame removed", {true, false}, false, true},
      {"the frame's call, the page left", {true}, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t page = webView->pageDocument();
    const uint64_t frame = commitFrame();
    for (bool byFrame : c.callers) {
      callAs(*plugin, "sendSMS", byFrame ? frame : page, byFrame ? "f" : "p",
             base::Dictionary::make({{"phoneNumber", "10086"}, {"messageContent", "hi"}}));
      loop().runUntilIdle();
    }
    ASSERT_EQ(driver.screens().size(), 2u);
    if (c.leavePage) {
      leavePage();
    } else {
      webView->removeFrameDocument(frame);
    }
    EXPECT_EQ(driver.screens().size(), c.staysOpen ? 2u : 1u);
    EXPECT_TRUE(takeAnswers().empty());
    if (c.staysOpen) {
      send();
      std::vector<Answer> answers = takeAnswers();
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].callbackId, "p");
      EXPECT_TRUE(isAnswer(answers[0], true, 1, Value("sent")));
    }
    EXPECT_EQ(driver.screens().size(), 1u);
  }
  EXPECT_EQ(modem->messages().size(), 2u);  // the page's two sends only
}

// A composer that closes takes only itself away: a screen another owner showed over it (another
// document's scanner, say) stays up.
TEST_F(MessageManagerTest, AClosingComposerLeavesTheScreensOverIt) {
  auto plugin =
      std::dynamic_pointer_cast<MessageManager>(delegate->getCommandInstance(kMessageService));
  ASSERT_TRUE(plugin);
  for (const bool byCancel : {true, false}) {
    SCOPED_TRACE(byCancel ? "Cancel" : "its frame's end");
    const uint64_t frame = commitFrame();
    callAs(*plugin, "sendSMS", frame, "f",
           base::Dictionary::make({{"phoneNumber", "10086"}, {"messageContent", "hi"}}));
    loop().runUntilIdle();
    auto root = application->keyWindow()->rootViewController();
    auto stack = root->presentedViewController();
    ASSERT_TRUE(stack);
    auto over = std::make_shared<platform::ViewController>();
    stack->presentViewController(over, false);
    if (byCancel) {
      auto composer = std::dynamic_pointer_cast<platform::MessageComposeViewController>(
          std::dynamic_pointer_cast<platform::NavigationController>(stack)->topViewController());
      ASSERT_TRUE(composer);
      composer->cancel();
    } else {
      webView->removeFrameDocument(frame);
    }
    EXPECT_EQ(root->presentedViewController(), over);
    EXPECT_EQ(stack->presentingViewController(), nullptr);
    root->dismissModalViewControllerAnimated(false);
    webView->removeFrameDocument(frame);
  }
}

}  // namespace
}  // namespace portico::plugins
