// Every native screen the application opens, as a screen reader names it: the screen has a title,
// each of its buttons a name (its title, else its accessibility label) and each of its fields a
// name (its placeholder). One table over the screens' classes, each opened as its opener does.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "barcode/ScanReaderViewController.h"
#include "base/Value.h"
#include "container/KWebViewController.h"
#include "platform/contacts/AddressBook.h"
#include "platform/contacts/ContactScreens.h"
#include "platform/media/ImagePicker.h"
#include "platform/media/fake/FakeCaptureSystem.h"
#include "platform/storage/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayList.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/webview/fake/FakeWebView.h"
#include "plugins/device/AudioRecorderViewController.h"
#include "plugins/utility/PelkMyBarCodeViewController.h"
#include "sdk/account/OpAccountAuthorizeViewController.h"
#include "tests/support/PlatformFixture.h"

namespace portico {
namespace {

namespace fs = std::filesystem;

// The capture plug-in's side of the recording screen, doing nothing.
class QuietCaptureHost : public plugins::AudioCaptureHost {
 public:
  // An empty dictionary rather than a null reference, so a caller always gets an object it can
  // read.
  base::DictionaryRef mediaDictionaryFromPath(const std::string&, const std::string&) override {
    return base::Dictionary::make();
  }
  void answerCapture(std::string_view, const container::PluginResult&,
                     container::AnswerKind) override {}
  std::shared_ptr<platform::ViewController> captureViewController() const override { return root; }
  void setInUse(bool) override {}

  std::shared_ptr<platform::ViewController> root;
};

// Prepares what the screens need before the test opens them: bundle files, a stand-alone web view
// factory, and a key window whose root controller presents each screen in turn.
class NativeScreensTest : public testing::PlatformFixture {
 protected:
  void SetUp() override {
    // The images come from the source tree, so this variable must be set. A failed assertion here
    // in SetUp makes GoogleTest skip the test body.
    const char* source = std::getenv("PORTICO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    // The folder must exist first, since the copies below do not create the parents of their
    // targets.
    fs::create_directories(platform().bundle->bundlePath());
    // The recursive option brings subfolders along; without it only the files directly inside
    // would be copied.
    fs::copy(fs::path(source) / "bundle" / "Capture.bundle",
             platform().bundle->bundlePath() / "Capture.bundle", fs::copy_options::recursive);
    // The spelling matters, including the upper-case PNG, because Linux file names are normally
    // case-sensitive.
    for (const char* image : {"nav_title_back_icon.9.png", "scanner_flash.9.PNG"}) {
      fs::copy(fs::path(source) / "bundle" / image, platform().bundle->bundlePath() / image);
    }
    // Replaced before any case runs, because the account login case passes this factory to its
    // screen, which then gets a fake web view.
    platform().browserWebViewFactory = []() -> std::shared_ptr<platform::WebView> {
      return std::make_shared<platform::FakeWebView>();
    };
    window->setRootViewController(root);
    window->makeKeyAndVisible(platform().application);
    // The host hands out the same controller that presents the screens, and is only complete after
    // this line.
    host.root = root;
  }

  std::shared_ptr<platform::Window> window =
      std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 480}});
  std::shared_ptr<platform::ViewController> root = std::make_shared<platform::ViewController>();
  // A fixture member, so it lives through the whole test in which the recording screen is made
  // with it.
  QuietCaptureHost host;
};

// Each case builds a screen, presents it over the root, reads it back through the UI driver,
// checks its names and dismisses it before the next one. The browser comes last, outside the
// table, because its own function presents it instead of returning a screen to present.
TEST_F(NativeScreensTest, EveryScreenAndEachOfItsControlsAndFieldsHasAName) {
  // One fake camera serves both the QR scanner and the barcode reader.
  auto camera = std::make_shared<platform::FakeCaptureSystem>(platform().mainRunLoop,
                                                              platform().notificationCenter);
  auto book = platform::contacts::AddressBook::create(*platform().sandbox);
  ASSERT_TRUE(book.ok());
  // Moved out of the result into shared ownership, since the three contact cases all use this one
  // book.
  std::shared_ptr<platform::contacts::AddressBook> addressBook = std::move(*book);
  // Puts a screen at the bottom of a navigation controller; the loop below unwraps it again to
  // reach the screen's own view.
  auto inNavigation = [](std::shared_ptr<platform::ViewController> screen) {
    return std::static_pointer_cast<platform::ViewController>(
        platform::NavigationController::make(std::move(screen)));
  };
  struct Case {
    std::string name;
    // A function rather than a finished screen, so that each screen is built only when its turn
    // comes. The functions capture the test's locals by reference and must not outlive it.
    std::function<std::shared_ptr<platform::ViewController>()> make;
    // Whether the screen is titled by itself (others take their titles from their pages).
    bool titled = true;
  };
  const std::vector<Case> cases = {
      {"the recording screen",
       [&] {
         return inNavigation(
             plugins::AudioRecorderViewController::make(host, std::nullopt, "cb", platform()));
       }},
      {"the QR scanner",
       [&] {
         plugins::PelkMyBarCodeServices services;
         services.mainLoop = platform().mainRunLoop;
         services.camera = camera;
         services.bundle = platform().bundle;
         // The temporary value lives until the end of the whole expression, so the dictionary
         // taken from it stays valid during the call to make.
         return std::static_pointer_cast<platform::ViewController>(
             plugins::PelkMyBarCodeViewController::make(
                 *base::makeDictionary({{"descText", "Hold a code"}}).asDictionary(), services));
       }},
      {"New Contact",
       [&] {
         auto screen = std::make_shared<platform::contacts::NewPersonViewController>();
         screen->setAddressBook(addressBook);
         return inNavigation(screen);
       }},
      {"a contact, editable",
       [&] {
         auto screen = std::make_shared<platform::contacts::PersonViewController>();
         // The person is given a first name but is not added to the book by this case.
         auto person = platform::contacts::Person::create();
         person->setValue(platform::contacts::kABPersonFirstNameProperty, std::string("Ada"));
         screen->setDisplayedPerson(person);
         screen->setAddressBook(addressBook);
         screen->setAllowsEditing(true);
         return inNavigation(screen);
       }},
      {"the contact picker",
       [&] {
         // Built in two steps: setUp needs the shared pointer, so it can only run once the picker
         // exists. The picker is presented as it is, without inNavigation.
         auto picker = std::make_shared<platform::contacts::PeoplePickerNavigationController>();
         platform::contacts::PeoplePickerNavigationController::setUp(picker, addressBook);
         return std::static_pointer_cast<platform::ViewController>(picker);
       }},
      {"the photo picker",
       [&] {
         return std::static_pointer_cast<platform::ViewController>(
             platform::ImagePicker::make(platform::ImagePickerSources::of(platform())));
       }},
      {"the barcode reader",
       [&] {
         barcode::ScanReaderScreenServices services;
         services.reader.mainLoop = platform().mainRunLoop;
         services.reader.notifications = platform().notificationCenter;
         services.reader.deviceProfile = platform().deviceProfile;
         services.reader.camera = camera;
         services.help.mainLoop = platform().mainRunLoop;
         services.help.bundle = platform().bundle;
         services.help.application = platform().application;
         services.help.appRouter = platform().appRouter;
         // This is the platform's general web view factory, not the browser factory replaced in
         // SetUp.
         services.help.webViewFactory = platform().webViewFactory;
         services.application = platform().application;
         return std::static_pointer_cast<platform::ViewController>(
             barcode::ScanReaderViewController::make(services));
       },
       false},
      {"the account login",
       [&] {
         // Host names under .test are reserved for testing, so neither address belongs to a real
         // service.
         return inNavigation(std::make_shared<sdk::account::OpAccountAuthorizeViewController>(
             base::Dictionary::make(), platform().browserWebViewFactory,
             "https://login.example.test/", "https://callback.example.test/"));
       },
       false},
  };
  platform::UIDriver driver(platform().application);
  for (const Case& c : cases) {
    // Adds the case's name to any failure below, which would otherwise not tell which screen it
    // concerns.
    SCOPED_TRACE(c.name);
    std::shared_ptr<platform::ViewController> screen = c.make();
    ASSERT_TRUE(screen);
    // Presented without animation, because the driver reads the screens straight afterwards.
    root->presentViewController(screen, false);
    std::vector<platform::UIDriver::Screen> screens = driver.screens();
    // The root and the presented screen make two. A screen left over from an earlier case would
    // make three, so this also checks the last dismissal.
    ASSERT_EQ(screens.size(), 2u);
    const platform::UIDriver::Screen& shown = screens.back();
    if (c.titled) {
      EXPECT_FALSE(shown.title.empty()) << shown.className;
    }
    // Without this check a screen reporting no buttons would pass the loop below unseen. Fields
    // have no such check, as a screen may have none.
    EXPECT_FALSE(shown.buttons.empty()) << shown.className;
    for (const std::string& button : shown.buttons) EXPECT_FALSE(button.empty()) << shown.className;
    for (const auto& field : shown.fields)
      EXPECT_FALSE(field.placeholder.empty()) << shown.className;
    // Each control the screen's view shows natively has an accessible name.
    std::shared_ptr<platform::ViewController> top = screen;
    // For a wrapped screen the view to examine is that of the controller on top of the stack; any
    // other screen is examined directly.
    if (auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(screen)) {
      top = navigation->topViewController();
    }
    // Stops a navigation controller with an empty stack before its missing top controller is used.
    ASSERT_TRUE(top);
    for (const auto& control : platform::DisplayList::build(top->view()).controls) {
      EXPECT_FALSE(control.name.empty()) << shown.className;
    }
    // Leaves the root alone on display for the next case. The checks on names let the loop go on
    // after a failure, so this still runs, while a failed ASSERT ends the whole test.
    root->dismissModalViewControllerAnimated(false);
  }
  // The web browser, opened as its openers open it.
  auto browser =
      container::KWebViewController::present(root, "https://example.test/", 1, platform());
  ASSERT_TRUE(browser);
  std::vector<platform::UIDriver::Screen> screens = driver.screens();
  ASSERT_EQ(screens.size(), 2u);
  // The whole list is compared, so an extra button or a different order fails too, and these names
  // must match exactly.
  EXPECT_EQ(screens.back().buttons, (std::vector<std::string>{"Goback", "Exit"}));
}

}  // namespace
}  // namespace portico
