#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "container/PorticoViewController.h"
#include "platform/contacts/ContactScreens.h"
#include "platform/media/ImagePicker.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "tests/plugins/device/DevicePage.h"

namespace portico::plugins {
namespace {

// What a plug-in showed: the alert on top, or else the screen presented last.
struct Shown {
  std::shared_ptr<platform::AlertView> alert;
  std::shared_ptr<platform::ViewController> screen;
};

// A plug-in that opens a screen, and the way that screen answers its delegate.
struct ScreenCase {
  const char* name;
  const char* service;
  const char* pluginClass;
  const char* action;
  const char* arguments;
  std::function<void(const Shown&)> answer;
};

void PrintTo(const ScreenCase& c, std::ostream* out) { *out << c.name; }

// A person picks the picker's first picture.
void pickFirst(const Shown& shown) {
  auto picker = std::dynamic_pointer_cast<platform::ImagePicker>(shown.screen);
  ASSERT_TRUE(picker);
  picker->pick(0);
}

class ScreensOutlivePluginsTest : public testing::DevicePageFixture,
                                  public ::testing::WithParamInterface<ScreenCase> {
 protected:
  void SetUp() override {
    startPage(base::Dictionary::make({{GetParam().service, GetParam().pluginClass}}));
    putPictureInCameraFolder();
  }

  Shown shown() {
    Shown out;
    if (!platform().application->alerts().empty()) {
      out.alert = platform().application->alerts().back();
    }
    for (auto next = delegate->viewController()->presentedViewController(); next;
         next = next->presentedViewController()) {
      out.screen = next;
    }
    return out;
  }
};

// A screen keeps its delegate, and may answer it, after the container and its plug-ins are gone:
// the answer then reaches no plug-in and tells the page nothing.
TEST_P(ScreensOutlivePluginsTest, AnAnswerAfterThePluginIsGoneTellsNobody) {
  const ScreenCase& c = GetParam();
  pageCalls(c.service, c.action, c.arguments);
  Shown screen = shown();
  ASSERT_TRUE(screen.alert || screen.screen);
  std::weak_ptr<container::PTPlugin> plugin = delegate->getCommandInstance(c.service);
  ASSERT_FALSE(plugin.expired());

  delegate.reset();
  ASSERT_TRUE(plugin.expired());
  page->clearEvaluatedScripts();
  c.answer(screen);
  EXPECT_TRUE(page->evaluatedScripts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, ScreensOutlivePluginsTest,
    ::testing::Values(
        ScreenCase{"notification", "com.portico.notification", "PTNotification", "alert",
                   R"(["Al1","hello"])",
                   [](const Shown& shown) {
                     ASSERT_TRUE(shown.alert);
                     shown.alert->delegate().clickedButtonAtIndex(*shown.alert, 0);
                   }},
        ScreenCase{
            "contacts", "com.portico.contacts", "PTContacts", "chooseContact", R"(["Pick1"])",
            [](const Shown& shown) {
              auto picker =
                  std::dynamic_pointer_cast<platform::contacts::PeoplePickerNavigationController>(
                      shown.screen);
              ASSERT_TRUE(picker);
              picker->peoplePickerDelegate().didCancel(*picker);
            }},
        ScreenCase{"camera", "com.portico.camera", "PTCamera", "getPicture", R"(["Cam1"])",
                   &pickFirst},
        ScreenCase{"capture", "com.portico.capture", "PTCapture", "captureImage", R"(["Cap1"])",
                   &pickFirst}),
    [](const ::testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace portico::plugins
