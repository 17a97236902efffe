#include "plugins/utility/CommonFunctions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/contacts/AddressBook.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/SystemSound.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/Window.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/plugins/utility/UtilityFixture.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/TempDir.h"
#include "tests/support/WavFile.h"

namespace portico::plugins {
namespace {

using base::Value;
using testing::Answer;
using testing::isAnswer;

constexpr const char* kService = "com.portico.commonfunctions";
const Value kOK(std::string("OK"));

// Launches the application with a device, a sound player, defaults and a dialler that the tests
// can alter or inspect. Platform and fixture share the same device and sound objects, so a change
// made through a member here is seen by the next plug-in call.
class CommonFunctionsTest : public testing::UtilityFixture {
 protected:
  // Info.plist has to be in place before launch(); its short version, 2.3.1, is what getAppVersion
  // is expected to answer.
  CommonFunctionsTest() {
    writeText("Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.portico.test</string>
<key>CFBundleShortVersionString</key><string>2.3.1</string>
</dict></plist>
)");
    launch();
    platform().deviceProfile = device;
    platform().systemSound = sound;
    platform().userDefaults = std::make_shared<platform::UserDefaults>(home() / "defaults.plist");
    // A dialler: the peer application that declares "telprompt".
    platform().appRouter->installApp(platform::InstalledApp{
        "com.portico.dialler", {"telprompt"}, [this](const std::string& url, const std::string&) {
          // Records the whole URL, scheme included, so a test sees exactly what the dialler was
          // handed.
          dialled.push_back(url);
        }});
  }

  // Sets one of three states: nullopt removes the carrier altogether, an empty text gives a
  // carrier without a network code, and other texts become its code. The first two differ for
  // isCarrovia, which answers "unknow" for the one and "false" for the other.
  void setCarrier(std::optional<std::string> code) {
    if (!code) {
      device->setCarrier(std::nullopt);
      return;
    }
    platform::CarrierInfo carrier;
    if (!code->empty()) carrier.mobileNetworkCode = *code;
    device->setCarrier(carrier);
  }

  std::shared_ptr<platform::DeviceProfile> device = std::make_shared<platform::DeviceProfile>();
  std::shared_ptr<platform::SystemSound> sound = std::make_shared<platform::SystemSound>();
  std::vector<std::string> dialled;
};

// One callback can be answered twice: "started" at once, and "closed" after Exit if the page asked
// for it. The cases share one application, so each must end with the browser closed for the next
// to count two screens again.
TEST_F(CommonFunctionsTest, BrowserAnswersStartedAndClosedOnlyWhenAsked) {
  platform().browserWebViewFactory = [] { return std::make_shared<platform::FakeWebView>(); };
  platform::UIDriver driver(application);
  struct Case {
    Value flag;
    bool closedAnswer;
  };
  // The text "true" alone asks for the closing answer; the boolean true does not, and neither does
  // a missing key.
  const Case cases[] = {{"true", true}, {true, false}, {"false", false}, {Value(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag.debugDescription());
    base::DictionaryRef options =
        base::Dictionary::make({{"url", "https://example.test/a b"}, {"title", "Help"}});
    if (!c.flag.isNull()) options->set("needCloseCallback", c.flag);
    Answer started = callOnce(kService, "openBrowser", Value(options));
    EXPECT_TRUE(isAnswer(started, true, 1, Value("started")));
    // The callback is kept in every case, even where no "closed" will follow.
    EXPECT_TRUE(started.keepCallback);
    std::vector<platform::UIDriver::Screen> screens = driver.screens();
    // The page's own screen and the browser on top of it.
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens.back().className, "KWebViewController");
    EXPECT_EQ(screens.back().title, "Help");
    ASSERT_TRUE(driver.tap("Exit").ok());
    EXPECT_EQ(driver.screens().size(), 1u);
    std::vector<Answer> closed = takeAnswers();
    if (c.closedAnswer) {
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_TRUE(isAnswer(closed.front(), true, 1, Value("closed")));
      EXPECT_EQ(closed.front().callbackId, "cb");
      // The closing answer is the last one, so it releases the callback that "started" kept.
      EXPECT_FALSE(closed.front().keepCallback);
    } else {
      EXPECT_TRUE(closed.empty());
    }
  }
}

// A browser lets go of its page once closed, by its Exit or with the page that opened it: its
// web view goes (its page runs on for nobody otherwise, and a page that keeps dying there raises
// errors for a browser the user closed).
TEST_F(CommonFunctionsTest, AClosedBrowserKeepsNoPage) {
  // Weak pointers, so that this list does not itself keep a view alive and spoil the expiry check.
  std::vector<std::weak_ptr<platform::FakeWebView>> made;
  platform().browserWebViewFactory = [&made] {
    auto view = std::make_shared<platform::FakeWebView>();
    made.push_back(view);
    return view;
  };
  platform::UIDriver driver(application);
  for (const bool byExit : {true, false}) {
    SCOPED_TRACE(byExit ? "Exit" : "the page went");
    callOnce(kService, "openBrowser",
             Value(base::makeDictionary({{"url", "https://example.test/"}})));
    ASSERT_EQ(driver.screens().size(), 2u);
    ASSERT_FALSE(made.empty());
    // Shows that the view lives while the browser is up; without this, the check after closing
    // would also pass for a view that was dropped at once.
    ASSERT_FALSE(made.back().expired());
    if (byExit) {
      ASSERT_TRUE(driver.tap("Exit").ok());
    } else {
      // Leaves the opening page for another page of the bundle, with no tap on Exit, so the
      // browser has to be closed by the change of page.
      webView->navigate(bundlePage("other.html"), platform::NavigationType::LinkClicked);
      webView->finishLoad();
    }
    EXPECT_EQ(driver.screens().size(), 1u);
    EXPECT_TRUE(made.back().expired());
    auto plugin =
        std::dynamic_pointer_cast<CommonFunctions>(delegate->getCommandInstance(kService));
    // The plug-in must drop its own reference to the controller too, or it would hold on to a
    // browser that is no longer on screen.
    EXPECT_EQ(plugin->nvgController(), nullptr);
  }
}

// A browser belongs to the document that opened it: a frame's browser closes when the frame ends
// (removed, or with its page), and the page's stays up when one of its frames ends.
TEST_F(CommonFunctionsTest, ABrowserClosesWithTheDocumentThatOpenedIt) {
  platform().browserWebViewFactory = [] { return std::make_shared<platform::FakeWebView>(); };
  platform::UIDriver driver(application);
  // Held across the cases, so the state is checked on the very instance that opened each browser.
  auto plugin = std::dynamic_pointer_cast<CommonFunctions>(delegate->getCommandInstance(kService));
  ASSERT_TRUE(plugin);
  struct Case {
    const char* name;
    bool byFrame;
    bool leavePage;  // else the frame is removed
    bool staysOpen;
  };
  const Case cases[] = {{"a frame's browser, the frame removed", true, false, false},
                        {"a frame's browser, the page left", true, true, false},
                        {"the page's browser, a frame removed", false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read afresh on each turn, because the second case leaves the page and the third needs the
    // document that is current then.
    const uint64_t page = webView->pageDocument();
    const uint64_t frame = commitFrame();
    // Calls in the name of a given document, which is what ties the browser to the frame or to the
    // page.
    callAs(
        *plugin, "openBrowser", c.byFrame ? frame : page, "b",
        base::Dictionary::make({{"url", "https://example.test/"}, {"needCloseCallback", "true"}}));
    ASSERT_EQ(driver.screens().size(), 2u);
    // Discards the "started" answer, so that the emptiness check below sees nothing but what the
    // document's end caused.
    takeAnswers();
    if (c.leavePage) {
      leavePage();
    } else {
      webView->removeFrameDocument(frame);
    }
    EXPECT_EQ(driver.screens().size(), c.staysOpen ? 2u : 1u);
    EXPECT_EQ(plugin->nvgController() != nullptr, c.staysOpen);
    // The page hears of no browser but its own, when it closes.
    EXPECT_TRUE(takeAnswers().empty());
    if (c.staysOpen) {
      // Closing the surviving browser shows that the page's callback still works after the frame
      // went, and clears the screen.
      ASSERT_TRUE(driver.tap("Exit").ok());
      std::vector<Answer> closed = takeAnswers();
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_TRUE(isAnswer(closed.front(), true, 1, Value("closed")));
    }
  }
}

// All three queries depend on the network code alone: "03" and "05" count as carrovia, and a code
// outside the known ones, such as "04", gives the name "unknow". getIMSI answers the bare network
// code, and fails with "Null" when there is none.
TEST_F(CommonFunctionsTest, CarrierQueries) {
  struct Case {
    std::optional<std::string> code;  // nullopt: no carrier information; "": no network code
    const char* carrovia;
    const char* name;
    Answer imsi;
  };
  // The second member of each expected answer is left empty, since the comparison below takes just
  // its success and message; the status is 1 throughout, even for the failures.
  const Case cases[] = {
      {"03", "true", "carrovia", {true, "", 1, "03"}},
      {"05", "true", "carrovia", {true, "", 1, "05"}},
      {"01", "false", "brasselo", {true, "", 1, "01"}},
      {"07", "false", "quennet", {true, "", 1, "07"}},
      {"20", "false", "tavrine", {true, "", 1, "20"}},
      {"04", "false", "unknow", {true, "", 1, "04"}},
      {"", "false", "unknow", {false, "", 1, "Null"}},
      {std::nullopt, "unknow", "unknow", {false, "", 1, "Null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.value_or("none"));
    setCarrier(c.code);
    EXPECT_TRUE(isAnswer(callOnce(kService, "isCarrovia"), true, 1, Value(c.carrovia)));
    EXPECT_TRUE(isAnswer(callOnce(kService, "getCarrierName"), true, 1, Value(c.name)));
    EXPECT_TRUE(isAnswer(callOnce(kService, "getIMSI"), c.imsi.success, 1, c.imsi.message));
  }
}

// A number is opened as a telprompt address; for anything else the answer is an error with status
// 9, and nothing is dialled.
TEST_F(CommonFunctionsTest, DialOpensTelpromptOnlyForANumber) {
  EXPECT_TRUE(isAnswer(callOnce(kService, "dial", base::makeDictionary({{"number", "12345"}})),
                       true, 1, kOK));
  // The dialler is reached from the loop, so the list is filled only once the loop has run.
  loop().runUntilIdle();
  EXPECT_EQ(dialled, std::vector<std::string>{"telprompt://12345"});
  // The null value stands for options without a "number" key; it must fail like a malformed
  // number.
  for (const Value& bad : {Value("12-3"), Value("abc"), Value(""), Value("1 2"), Value()}) {
    SCOPED_TRACE(bad.debugDescription());
    base::DictionaryRef options = base::Dictionary::make();
    if (!bad.isNull()) options->set("number", bad);
    EXPECT_TRUE(
        isAnswer(callOnce(kService, "dial", Value(options)), false, 9, Value("number error")));
  }
  // Without a dialler the call is refused, not reported as dialled.
  platform().appRouter->removeApp("com.portico.dialler");
  EXPECT_TRUE(isAnswer(callOnce(kService, "dial", base::makeDictionary({{"number", "110"}})), false,
                       9, Value("Error")));
  loop().runUntilIdle();
  // Still the single call from the start of the test: neither the malformed numbers nor the
  // refused 110 were added.
  EXPECT_EQ(dialled.size(), 1u);
}

TEST_F(CommonFunctionsTest, NumberCheckTable) {
  // Spaces around the number and a leading sign are accepted. The last entry is far beyond 64
  // bits, so a check that rejected overflow would fail here.
  for (const char* good : {"0", "12345", " 42 ", "-7", "+7", "99999999999999999999999"}) {
    EXPECT_TRUE(CommonFunctions::isDialableNumber(good)) << good;
  }
  // At least one digit is needed, and nothing but digits may follow the sign: "12-3" and "1 2"
  // begin as numbers but do not end as such, and "0x10" is not read as hexadecimal.
  for (const char* bad : {"", " ", "+", "12-3", "abc", "1.5", "1 2", "0x10"}) {
    EXPECT_FALSE(CommonFunctions::isDialableNumber(bad)) << bad;
  }
}

// Fixed strings are part of what the page relies on, odd spellings included: an unrecognised
// machine fails with "unKnown", and getDeviceID succeeds with the text "null".
TEST_F(CommonFunctionsTest, DeviceVersionAndScreen) {
  device->setMachine("iPhone3,2");
  EXPECT_TRUE(isAnswer(callOnce(kService, "getDeviceType"), true, 1, Value("Verizon iPhone 4")));
  device->setMachine("x86_64");
  EXPECT_TRUE(isAnswer(callOnce(kService, "getDeviceType"), false, 1, Value("unKnown")));
  EXPECT_TRUE(isAnswer(callOnce(kService, "getAppVersion"), true, 1, Value("2.3.1")));
  EXPECT_TRUE(isAnswer(callOnce(kService, "getDeviceID"), true, 1, Value("null")));

  struct Screen {
    double height, scale;
    Answer answer;
  };
  // The answer is the width and height in pixels, joined without a separator: 320 by 568 points at
  // scale 2 gives 640 and 1136, hence "6401136". Heights of 667 and 736 points have no entry and
  // fail with status 0, unlike the other failures here.
  const Screen screens[] = {
      {480, 1, {true, "", 1, "320480"}},     {480, 2, {true, "", 1, "640960"}},
      {568, 2, {true, "", 1, "6401136"}},    {667, 2, {false, "", 0, "No result"}},
      {736, 3, {false, "", 0, "No result"}},
  };
  for (const Screen& s : screens) {
    SCOPED_TRACE(s.height);
    device->setScreenSize(320, s.height);
    device->setScreenScale(s.scale);
    EXPECT_TRUE(isAnswer(callOnce(kService, "getScreenResolution"), s.answer.success,
                         s.answer.status, s.answer.message));
  }
}

// The two opening methods answer nothing on success and status 9 on failure, so an empty result
// means the address was passed on. isAppInstalled always succeeds in these cases and puts its
// finding in the message; a missing appid counts as not installed.
TEST_F(CommonFunctionsTest, ApplicationsAndWebAddresses) {
  EXPECT_TRUE(isAnswer(
      callOnce(kService, "isAppInstalled", base::makeDictionary({{"appid", "com.peer.app"}})), true,
      1, Value("YES")));
  EXPECT_TRUE(
      isAnswer(callOnce(kService, "isAppInstalled", base::makeDictionary({{"appid", "com.none"}})),
               true, 1, Value("NO")));
  EXPECT_TRUE(isAnswer(callOnce(kService, "isAppInstalled"), true, 1, Value("NO")));

  // A web address goes to the desktop opener as one argument, escaped.
  EXPECT_TRUE(call(kService, "openHttpUrl",
                   base::makeDictionary({{"url", "http://example.test/a b?q=1;rm -rf"}}))
                  .empty());
  // A single list element shows that the address was not split at its spaces or at the semicolon;
  // the spaces became %20 and the semicolon stayed as it was.
  EXPECT_EQ(desktop->opened, std::vector<std::string>{"http://example.test/a%20b?q=1;rm%20-rf"});
  EXPECT_TRUE(isAnswer(callOnce(kService, "openHttpUrl"), false, 9, Value("Error")));
  EXPECT_TRUE(isAnswer(
      callOnce(kService, "openHttpUrl", base::makeDictionary({{"url", "nosuchscheme://x"}})), false,
      9, Value("Error")));

  EXPECT_TRUE(call(kService, "openInstalledApp", base::makeDictionary({{"url", "peer://open?x=1"}}))
                  .empty());
  // The peer application is opened from the loop, as the dialler is.
  loop().runUntilIdle();
  EXPECT_EQ(peerOpened, std::vector<std::string>{"peer://open?x=1"});
  for (const Value& bad : {Value(""), Value("nosuchscheme://x"), Value()}) {
    base::DictionaryRef options = base::Dictionary::make();
    if (!bad.isNull()) options->set("url", bad);
    EXPECT_TRUE(isAnswer(callOnce(kService, "openInstalledApp", Value(options)), false, 9,
                         Value("URL error")));
  }
}

// The same input must give the same result twice, which a converter carrying state over from the
// first call could break. Each call also mixes a number with a text, as both forms are accepted,
// and the result is text with six decimals.
TEST_F(CommonFunctionsTest, ConvertLocationUsesANewConverterEachTime) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(isAnswer(
        callOnce(kService, "convertLocation",
                 base::makeDictionary({{"longitude", 116.397}, {"latitude", "39.908"}})),
        true, 1, base::makeDictionary({{"longitude", "116.403249"}, {"latitude", "39.909410"}})));
  }
  // A latitude of 60 cannot be converted, yet the answer is a success with both values zero;
  // options that are missing altogether end the same way.
  EXPECT_TRUE(isAnswer(
      callOnce(kService, "convertLocation",
               base::makeDictionary({{"longitude", 116.0}, {"latitude", 60}})),
      true, 1, base::makeDictionary({{"longitude", "0.000000"}, {"latitude", "0.000000"}})));
  EXPECT_TRUE(
      isAnswer(callOnce(kService, "convertLocation"), true, 1,
               base::makeDictionary({{"longitude", "0.000000"}, {"latitude", "0.000000"}})));
}

// Under a locale with a decimal comma (as GTK leaves the process for a German user) the page's
// coordinates, given as numbers or as texts, are read and answered in the C form.
TEST_F(CommonFunctionsTest, ConvertLocationReadsAndAnswersTheCFormUnderACommaLocale) {
  // With a decimal comma in force, C library parsing would stop at the point and read "116.397128"
  // as 116, and formatting would write "116,403378".
  portico::testing::CommaLocale comma;
  // A fatal failure inside enter() would return from that function alone; this wrapper ends the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(comma.enter());
  const base::Value expected =
      base::makeDictionary({{"longitude", "116.403378"}, {"latitude", "39.917938"}});
  EXPECT_TRUE(
      isAnswer(callOnce(kService, "convertLocation",
                        base::makeDictionary({{"longitude", 116.397128}, {"latitude", 39.916527}})),
               true, 1, expected));
  EXPECT_TRUE(isAnswer(
      callOnce(kService, "convertLocation",
               base::makeDictionary({{"longitude", "116.397128"}, {"latitude", "39.916527"}})),
      true, 1, expected));
}

// The length of a sound file is read on a worker from a file opened confined to the web,
// Documents and tmp folders without following links: a sound outside (or reached through a
// link), a FIFO and a missing file all answer 0, the FIFO without holding anything up.
TEST_F(CommonFunctionsTest, SoundFileLengthsAreReadConfinedAndOffTheMainLoop) {
  const std::filesystem::path documents = platform().sandbox->documentsDirectory();
  std::filesystem::create_directories(documents);
  portico::testing::TempDir outside;
  // 12000 frames at 8000 per second last 1.5 seconds, hence "1.500". The file outside has 4000
  // frames, so reading it by mistake would show as "0.500" and not pass for a refusal.
  ASSERT_TRUE(portico::testing::writeWavFile(documents / "a.wav", 8000, 12000));
  ASSERT_TRUE(portico::testing::writeWavFile(outside.path() / "secret.wav", 8000, 4000));
  std::filesystem::create_symlink(outside.path() / "secret.wav", documents / "link.wav");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here; a
  // plain open would hang the read.
  ASSERT_EQ(mkfifo((documents / "pipe.wav").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    const char* length;
  };
  const Case cases[] = {
      {documents / "a.wav", "1.500"},
      {outside.path() / "secret.wav", "0.000"},
      {documents / "link.wav", "0.000"},
      {documents / ".." / ".." / outside.path().relative_path() / "secret.wav", "0.000"},
      {documents / "pipe.wav", "0.000"},
      {documents / "no.wav", "0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Nothing is answered during the call itself, because the length comes later from the worker;
    // awaitAnswers below waits for it.
    EXPECT_TRUE(call(kService, "getAudioFileDuration",
                     Value(base::makeDictionary({{"audiofile", c.path.string()}})))
                    .empty());
    std::vector<Answer> got = awaitAnswers(1);
    ASSERT_EQ(got.size(), 1u);
    // A refused file is still a success with status 1; only the length "0.000" tells it apart.
    EXPECT_TRUE(isAnswer(got[0], true, 1, Value(c.length)));
  }
}

// Covers small methods whose effects show in different places: the sound player, the key window,
// the scripts run in a document, and the log.
TEST_F(CommonFunctionsTest, SoundsKeyboardAndSelection) {
  EXPECT_TRUE(isAnswer(callOnce(kService, "beep"), true, 1, kOK));
  EXPECT_EQ(sound->played(), std::vector<uint32_t>{1106});

  std::shared_ptr<platform::Window> window = application->keyWindow();
  ASSERT_NE(window, nullptr);
  int ended = 0;
  // Counts how often editing is ended, so that "success" without any effect on the window would be
  // noticed.
  window->setEndEditingHandler([&ended] { ++ended; });
  EXPECT_TRUE(isAnswer(callOnce(kService, "exitKeyboard"), true, 1, Value("success")));
  EXPECT_EQ(ended, 1);

  struct Case {
    Value flag;
    const char* style;
  };
  // Just the text "true" turns selection on; the boolean true gives "none", the same as a missing
  // flag.
  const Case cases[] = {{"true", "auto"}, {"false", "none"}, {true, "none"}, {Value(), "none"}};
  for (const Case& c : cases) {
    base::DictionaryRef options = base::Dictionary::make();
    if (!c.flag.isNull()) options->set("openflag", c.flag);
    EXPECT_TRUE(call(kService, "toggleSelectFunction", Value(options)).empty());
  }
  // The scripts were taken with the answers; run them again to see what was written.
  for (const Case& c : cases) {
    base::DictionaryRef options = base::Dictionary::make();
    if (!c.flag.isNull()) options->set("openflag", c.flag);
    queue(kService, "toggleSelectFunction", Value(options), base::makeArray({"cb"}));
    EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));
    EXPECT_EQ(otherScripts(),
              std::vector<std::string>{std::string("document.body.style.webkitUserSelect='") +
                                       c.style + "';"});
    // Each turn expects exactly one script, so those of this turn must not carry over into the
    // next.
    webView->clearEvaluatedScripts();
  }
  // A frame's call changes the frame's selection, not the page's.
  const uint64_t frame = commitFrame();
  callAs(*delegate->getCommandInstance(kService), "toggleSelectFunction", frame, "cb",
         base::Dictionary::make({{"openflag", "true"}}));
  EXPECT_EQ(webView->scriptsOfDocument(frame),
            std::vector<std::string>{"document.body.style.webkitUserSelect='auto';"});
  EXPECT_TRUE(otherScripts().empty());

  // Emptied first so that the match below can come from this call alone; closeApp sends no answer,
  // and the log line is its visible effect here.
  logLines.clear();
  EXPECT_TRUE(call(kService, "closeApp").empty());
  EXPECT_TRUE(logged("closeApp called"));
}

// The message tells whether anything changed: "OK" when there was nothing to do, "modify
// successed" when a key was rewritten. A missing key must stay missing, even when the other one
// exists and is changed.
TEST_F(CommonFunctionsTest, ModifyDatabasePathChangesOnlyKeysThatExist) {
  platform::UserDefaults& defaults = *platform().userDefaults;
  EXPECT_TRUE(isAnswer(callOnce(kService, "modifyDatabasePath"), true, 1, kOK));
  EXPECT_TRUE(defaults.objectForKey("WebDatabaseDirectory").isNull());
  EXPECT_TRUE(defaults.objectForKey("WebKitLocalStorageDatabasePathPreferenceKey").isNull());

  defaults.setObject("WebDatabaseDirectory", Value("/old/place"));
  EXPECT_TRUE(
      isAnswer(callOnce(kService, "modifyDatabasePath"), true, 1, Value("modify successed")));
  const std::string caches = (home() / "Library" / "Caches").string();
  EXPECT_EQ(defaults.objectForKey("WebDatabaseDirectory"), Value(caches));
  EXPECT_TRUE(defaults.objectForKey("WebKitLocalStorageDatabasePathPreferenceKey").isNull());
  // The stored path is already the caches folder, so a repeated call finds nothing to change and
  // is back to "OK".
  EXPECT_TRUE(isAnswer(callOnce(kService, "modifyDatabasePath"), true, 1, kOK));
  // Written to disk.
  platform::UserDefaults reread(home() / "defaults.plist");
  // A second object loaded from the same file shows that the value was saved and not just held in
  // memory.
  EXPECT_EQ(reread.objectForKey("WebDatabaseDirectory"), Value(caches));
}

}  // namespace
}  // namespace portico::plugins

namespace portico::plugins {
namespace {

class InsertSingleContactTest : public testing::UtilityFixture {
 protected:
  InsertSingleContactTest() { launch(); }
  // Returns the plug-in's one answer: "OK" for an added contact, "Existed" for one already there,
  // both with success.
  testing::Answer insert(const char* name, const char* number) {
    return callOnce("com.portico.commonfunctions", "insertSingleContact",
                    base::makeDictionary({{"name", name}, {"phonenumber", number}}));
  }
};

// A contact counts as existing when the number text matches exactly, so "138 0000 0000" and
// "13800000000" make two people, both named Ann.
TEST_F(InsertSingleContactTest, AddsOnceAndComparesNumbersExactly) {
  EXPECT_TRUE(testing::isAnswer(insert("Ann", "138 0000 0000"), true, 1, base::Value("OK")));
  EXPECT_TRUE(testing::isAnswer(insert("Ann", "138 0000 0000"), true, 1, base::Value("Existed")));
  // The same digits without spaces are another number.
  EXPECT_TRUE(testing::isAnswer(insert("Ann", "13800000000"), true, 1, base::Value("OK")));
  // Opens the address book anew over the same home folder, so the checks read what was stored and
  // not the plug-in's own view of it.
  auto book = platform::contacts::AddressBook::create(platform::Sandbox(home()));
  ASSERT_TRUE(book.ok());
  auto people = (*book)->allPeople();
  ASSERT_EQ(people.size(), 2u);
  // std::get throws if the property holds another type, so this also checks that the phone was
  // stored as a multi-value.
  auto phones = std::get<platform::contacts::MultiValue>(
      people[0]->value(platform::contacts::kABPersonPhoneProperty));
  EXPECT_EQ(phones.count(), 1);
  EXPECT_EQ(phones.labelAtIndex(0), platform::contacts::kABPersonPhoneMobileLabel);
  EXPECT_EQ(people[0]->compositeName(), "Ann");
}

TEST_F(InsertSingleContactTest, DeniedAccessFailsTheAdd) {
  auto profile = base::Dictionary::make({{"contactsAccess", "denied"}});
  // The profile is replaced after launch() has run in the constructor, so the denial has to be
  // noticed when the contact is inserted.
  platform().deviceProfile = platform::DeviceProfile::fromDictionary(*profile, "com.portico.test");
  EXPECT_TRUE(testing::isAnswer(insert("Ann", "1"), false, 9, base::Value("Error")));
}

}  // namespace
}  // namespace portico::plugins
