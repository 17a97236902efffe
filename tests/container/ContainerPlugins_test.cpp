/*
 * Calls the properties, console and splash plug-ins by service name, the way a page does, and
 * checks what each one leaves behind: the answer, the property-list file under the test's home,
 * the log lines or the splash views. A test fills in the services it needs, calls launch(), which
 * registers the three plug-ins and adds settings, and only then makes calls. The advertisement
 * doubles are shared with the container through AdFacade, so a test can steer them before a call
 * and read them after it.
 */
#include "container/ContainerPlugins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "container/SplashScreen.h"
#include "platform/device/DeviceProfile.h"
#include "platform/storage/PropertyList.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Window.h"
#include "platform/webview/fake/FakeWebView.h"
#include "services/startad/api/StartAdFacade.h"
#include "tests/container/BridgeFixture.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/InterruptedWrites.h"
#include "tests/support/SetAside.h"

namespace portico::container {
namespace {

using base::Value;
using testing::Answer;
using testing::isAnswer;

constexpr const char* kProperties = "com.portico.properties";
constexpr const char* kConsole = "com.portico.debugconsole";
constexpr const char* kSplash = "com.portico.splashscreen";

// An advertisement page delegate that records what it is asked to write, and may raise.
class RecordingAdPage : public services::startad::ZLoadStartAdWebViewDelegate {
 public:
  void setAdItem(const base::DictionaryRef&) override {}
  bool isWebViewLoaded() const override { return false; }
  void setIsAdLoaded(bool) override {}
  // The throw comes before the push_back, so a raising page records nothing; the "raising page"
  // case counts on an empty list.
  void writeJsWithDictionary(const base::DictionaryRef& dictionary, platform::WebView&) override {
    if (raise) throw base::Exception(base::kInternalInconsistencyException, "page gone");
    written.push_back(dictionary);
  }
  bool raise = false;
  std::vector<base::DictionaryRef> written;
};

// A manager whose answer the test sets.
class AnsweredAdManager : public services::startad::ZLoadStartAdManager {
 public:
  // Starts nothing: whether a request exists is decided solely by the fields the test sets, and by
  // default there is none.
  void loadAd() override {}
  bool isHasRequest() const override { return hasRequest; }
  base::DictionaryRef zLoadStartRequestItem() const override { return request; }
  bool hasRequest = false;
  base::DictionaryRef request;
};

// Hands out the same page and manager on each call and ignores the host and the item it is given.
// The test holds the facade too, so both doubles stay readable after the container has let go of
// its own references.
class AdFacade : public services::startad::StartAdFacade {
 public:
  std::shared_ptr<services::startad::ZLoadStartAdManager> makeLoadStartAdManager(
      std::weak_ptr<services::startad::StartAdHost>, base::DictionaryRef) override {
    return manager;
  }
  std::shared_ptr<services::startad::ZLoadStartAdWebViewDelegate> makeLoadStartAdWebViewDelegate(
      std::weak_ptr<services::startad::StartAdHost>) override {
    return page;
  }
  std::shared_ptr<RecordingAdPage> page = std::make_shared<RecordingAdPage>();
  std::shared_ptr<AnsweredAdManager> manager = std::make_shared<AnsweredAdManager>();
};

// Launches a container that has just the three plug-ins under test. What it stores goes under the
// fixture's home().
class ContainerPluginsTest : public testing::BridgeFixture {
 protected:
  // Entries in `extra` join the settings the container starts with; getConstantProperty reads them
  // back, as with "Greeting" below.
  void launch(std::initializer_list<std::pair<std::string_view, base::Value>> extra = {}) {
    launchWith(base::makeDictionary({{kProperties, "Properties"},
                                     {kConsole, "PTDebugConsole"},
                                     {kSplash, "PTSplashScreen"}}),
               registerContainerPlugins, extra);
  }

  // The Documents folder need not exist yet, so tests that write this file themselves create its
  // parent first.
  std::filesystem::path propertiesFile() const { return home() / "Documents" / "local.properties"; }
};

TEST_F(ContainerPluginsTest, PropertiesKeepValuesInLocalProperties) {
  launch({{"Greeting", "hello"}});
  // Nothing stored yet.
  EXPECT_TRUE(isAnswer(callOnce(kProperties, "getProperty", base::makeDictionary({{"name", "a"}})),
                       false, 9, Value("Error")));
  EXPECT_TRUE(isAnswer(
      callOnce(kProperties, "setProperty", base::makeDictionary({{"name", "a"}, {"value", "1"}})),
      true, 1, Value("OK")));
  // A second name shows that a store adds to the file: "a" must still read "1" afterwards.
  EXPECT_TRUE(isAnswer(
      callOnce(kProperties, "setProperty", base::makeDictionary({{"name", "b"}, {"value", "2"}})),
      true, 1, Value("OK")));
  EXPECT_TRUE(isAnswer(callOnce(kProperties, "getProperty", base::makeDictionary({{"name", "a"}})),
                       true, 1, Value("1")));
  // Once something is stored, an unknown name is answered 0 "No result"; the 9 "Error" above was
  // for a lookup with nothing stored at all.
  EXPECT_TRUE(isAnswer(callOnce(kProperties, "getProperty", base::makeDictionary({{"name", "c"}})),
                       false, 0, Value("No result")));
  // Without a value (or a name) nothing is stored.
  EXPECT_TRUE(isAnswer(callOnce(kProperties, "setProperty", base::makeDictionary({{"name", "a"}})),
                       false, 9, Value("Error")));
  EXPECT_TRUE(isAnswer(callOnce(kProperties, "setProperty", base::makeDictionary({{"value", "x"}})),
                       false, 9, Value("Error")));
  // Empty options: nothing to store, answered like a missing name.
  EXPECT_TRUE(isAnswer(callOnce(kProperties, "setProperty"), false, 9, Value("Error")));

  // The file is a property-list dictionary.
  base::Result<Value> stored = platform::PropertyList::readFile(propertiesFile());
  ASSERT_TRUE(stored.ok());
  // An exact comparison, so it also proves that the refused calls changed nothing: "a" is still
  // "1" and the nameless "x" is nowhere.
  EXPECT_EQ(stored.value(), base::makeDictionary({{"a", "1"}, {"b", "2"}}));

  // Settings constants.
  EXPECT_TRUE(isAnswer(
      callOnce(kProperties, "getConstantProperty", base::makeDictionary({{"name", "Greeting"}})),
      true, 1, Value("hello")));
  // A constant missing from the settings is still a success, with an empty value. Only a call that
  // gives no name gets "No result".
  EXPECT_TRUE(isAnswer(
      callOnce(kProperties, "getConstantProperty", base::makeDictionary({{"name", "Missing"}})),
      true, 1, Value()));
  EXPECT_TRUE(isAnswer(callOnce(kProperties, "getConstantProperty"), false, 0, Value("No result")));
}

// The launch of a user whose locale writes a decimal comma, as GTK leaves the process: the locale
// is entered after the bundle's settings were written (in the C form, as they ship).
class ContainerPluginsCommaLocaleTest : public ContainerPluginsTest {
 protected:
  // A fatal failure inside enter() marks the test failed and returns from this override.
  void beforeLaunch() override { ASSERT_NO_FATAL_FAILURE(comma_.enter()); }

 private:
  portico::testing::CommaLocale comma_;
};

// Numbers in the bundle's settings and in local.properties keep their value, and what a page
// stores is written in the C form: the file reads the same in every locale.
TEST_F(ContainerPluginsCommaLocaleTest, PropertiesKeepNumbersInTheCForm) {
  // The file has to be there before the plug-in first reads it, and it is written as literal text
  // so that no number formatting is involved.
  std::filesystem::create_directories(propertiesFile().parent_path());
  std::ofstream(propertiesFile()) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>old</key><real>2.25</real></dict></plist>
)";
  // Parsing "2.5" by the rules of a comma locale would stop at the point and give 2, so an exact
  // 2.5 shows that the locale is not followed.
  launch({{"Ratio", 2.5}});
  EXPECT_TRUE(isAnswer(
      callOnce(kProperties, "getConstantProperty", base::makeDictionary({{"name", "Ratio"}})), true,
      1, Value(2.5)));
  EXPECT_TRUE(
      isAnswer(callOnce(kProperties, "getProperty", base::makeDictionary({{"name", "old"}})), true,
               1, Value(2.25)));
  // Storing "b" writes the whole dictionary again, so "old" is both parsed and printed while the
  // comma locale is in force.
  EXPECT_TRUE(isAnswer(
      callOnce(kProperties, "setProperty", base::makeDictionary({{"name", "b"}, {"value", 1.5}})),
      true, 1, Value("OK")));
  // Read as raw text and not through PropertyList: a reader and a writer that both used a comma
  // would agree with each other and hide the error. "2,25" in the file fails here.
  std::ifstream in(propertiesFile());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\t<key>old</key>\n\t<real>2.25</real>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t<key>b</key>\n\t<real>1.5</real>\n"), std::string::npos) << text;
}

// A crash in the middle of a write leaves its temporary file beside local.properties in
// Documents, where the page would list it: the plug-in removes it, and only it, when it is made,
// and the properties are the ones last written.
TEST_F(ContainerPluginsTest, PropertiesRemoveWhatInterruptedWritesLeft) {
  launch();
  std::filesystem::create_directories(propertiesFile().parent_path());
  // Written directly, because a setProperty call would make the plug-in before the leftovers are
  // planted, and the sweep happens when it is made.
  ASSERT_TRUE(platform::PropertyList::writeFile(propertiesFile(),
                                                base::makeDictionary({{"a", "1"}}),
                                                platform::PropertyListFormat::XML)
                  .ok());
  portico::testing::InterruptedWrites left(propertiesFile());
  left.plant();
  // The first call to the service makes the plug-in, so this one call must both sweep the folder
  // and still find "a".
  EXPECT_TRUE(isAnswer(callOnce(kProperties, "getProperty", base::makeDictionary({{"name", "a"}})),
                       true, 1, Value("1")));
  left.expectSwept();
}

// Through the whole container: a hostile callback id is answered under that very id, and a value
// holding a noncharacter is stored and read back as it is.
TEST_F(ContainerPluginsTest, OddIdsAndValuesAreAnsweredAsThePageWroteThem) {
  launch();
  // UTF-8 for U+FFFE, a space and U+10FFFF, two code points that Unicode reserves as
  // noncharacters.
  const std::string value = "\xef\xbf\xbe \xf4\x8f\xbf\xbf";
  // The first id would end a single-quoted script string and begin a call; the second mixes both
  // kinds of quote, a backslash and U+2028, the line separator. Each must come back byte for byte.
  for (const std::string id : {"');__inj('CB1');('", "q'\"\\ \xe2\x80\xa8 x"}) {
    std::vector<testing::Answer> answers =
        call(kProperties, "setProperty", base::makeDictionary({{"name", "a"}, {"value", value}}),
             base::makeArray({Value(id)}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].callbackId, id);
    answers = call(kProperties, "getProperty", base::makeDictionary({{"name", "a"}}),
                   base::makeArray({Value(id)}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].callbackId, id);
    EXPECT_TRUE(isAnswer(answers[0], true, 1, Value(value)));
  }
}

// Takes one stored property through two failures, a folder that refuses new files and a file that
// does not parse, and checks each time which data survives.
TEST_F(ContainerPluginsTest, PropertiesReportFilesThatCannotBeReadOrWritten) {
  launch();
  ASSERT_TRUE(isAnswer(
      callOnce(kProperties, "setProperty", base::makeDictionary({{"name", "a"}, {"value", "1"}})),
      true, 1, Value("OK")));
  std::filesystem::path documents = propertiesFile().parent_path();
  // Root is not held back by permission bits, so the write would succeed and this part is left
  // out.
  if (::geteuid() != 0) {
    // A folder that takes no new files: the write fails and the previous file stays.
    std::filesystem::permissions(
        documents, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // The file itself stays writable; only creating entries in the folder is barred. An error here
    // therefore means that the new content goes to a new file first, which is why the old one
    // survives.
    EXPECT_TRUE(isAnswer(
        callOnce(kProperties, "setProperty", base::makeDictionary({{"name", "a"}, {"value", "2"}})),
        false, 6, Value("IO error")));
    // Permissions come back before the next steps, which need to write in this folder, and before
    // the temporary folder is cleaned up.
    std::filesystem::permissions(documents, std::filesystem::perms::owner_all);
    base::Result<Value> stored = platform::PropertyList::readFile(propertiesFile());
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value(), base::makeDictionary({{"a", "1"}}));
  }
  // A file that is not a property list.
  {
    // The inner scope closes the stream, so the text is on disk before the plug-in looks at the
    // file.
    std::ofstream out(propertiesFile(), std::ios::binary | std::ios::trunc);
    out << "not a plist";
  }
  // An unreadable file is not taken for an empty one: the store is refused and the 3 is not kept.
  EXPECT_TRUE(isAnswer(
      callOnce(kProperties, "setProperty", base::makeDictionary({{"name", "a"}, {"value", "3"}})),
      false, 6, Value("IO error")));
  // With the bad file moved away there is nothing stored, so the answer is the same 9 as before
  // any first store.
  EXPECT_TRUE(isAnswer(callOnce(kProperties, "getProperty", base::makeDictionary({{"name", "a"}})),
                       false, 9, Value("Error")));
  // It was kept aside as it was, not written over; the next property starts a new file.
  std::vector<std::filesystem::path> asides = portico::testing::setAsideCopies(propertiesFile());
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(asides[0]), std::string("not a plist").size());
  EXPECT_TRUE(isAnswer(
      callOnce(kProperties, "setProperty", base::makeDictionary({{"name", "b"}, {"value", "4"}})),
      true, 1, Value("OK")));
  base::Result<Value> stored = platform::PropertyList::readFile(propertiesFile());
  ASSERT_TRUE(stored.ok());
  // Only "b" is present: neither the original "a" nor the refused 3 has found its way into the new
  // file.
  EXPECT_EQ(stored.value(), base::makeDictionary({{"b", "4"}}));
}

TEST_F(ContainerPluginsTest, DebugConsoleLogsWithItsLevelWhileLoggingIsOn) {
  launch();
  // The first argument is the callback id and the second the message. The call gives no answer,
  // even though an id was passed.
  EXPECT_TRUE(
      call(kConsole, "log", base::makeDictionary({}), base::makeArray({"cb", "msg"})).empty());
  // Without a "logLevel" option the line is marked INFO.
  EXPECT_TRUE(logged("[INFO] msg"));
  call(kConsole, "log", base::makeDictionary({{"logLevel", "WARN"}}),
       base::makeArray({"cb", "line\nbreak"}));
  // The line break is logged as a backslash and an "n", so one message stays one log line.
  EXPECT_TRUE(logged("[WARN] line\\nbreak"));

  writeSettings(base::makeDictionary(
      {{"Plugins", base::makeDictionary({{kConsole, "PTDebugConsole"}})}, {"LogOutput", false}}));
  logLines.clear();
  call(kConsole, "log", base::makeDictionary({}), base::makeArray({"cb", "quiet"}));
  EXPECT_FALSE(logged("quiet"));
}

TEST_F(ContainerPluginsTest, SplashScreenShowsAndHides) {
  auto ads = std::make_shared<AdFacade>();
  // Set before launch(), so that the container starts with this facade.
  services.startAd = ads;
  launch();
  // Before the splash exists, show and hide do nothing.
  EXPECT_TRUE(call(kSplash, "hide").empty());
  // The orientation notification is what brings the splash views into being here; the hide before
  // it had nothing to act on.
  notifications().post(platform::kDeviceOrientationDidChangeNotification, nullptr, nullptr);
  ASSERT_TRUE(delegate->splashScreen()->imageView());
  EXPECT_TRUE(call(kSplash, "hide").empty());
  EXPECT_TRUE(delegate->splashScreen()->imageView()->isHidden());
  EXPECT_TRUE(delegate->splashScreen()->activityView()->isHidden());
  call(kSplash, "show");
  EXPECT_FALSE(delegate->splashScreen()->imageView()->isHidden());
  EXPECT_FALSE(delegate->splashScreen()->activityView()->isHidden());
  // No advertisement request was made: nothing is reported and the page stays.
  EXPECT_TRUE(ads->page->written.empty());
  EXPECT_TRUE(delegate->splashScreen()->webViewWithAd());
}

// Hiding the splash reports an error to the page when a request was made but the advertisement's
// web view is still hidden. The table varies one condition at a time around that rule.
TEST_F(ContainerPluginsTest, HidingReportsAnAdvertisementThatNeverCameUp) {
  struct Case {
    const char* name;
    bool adVisible;
    base::DictionaryRef request;
    bool raise;
    bool reported;
  };
  // The id with a quote and markup must reach the page unaltered, and a request without an item is
  // reported with an empty id. An advertisement already on screen is not an error, and a page that
  // raises leaves no report.
  const Case cases[] = {
      {"quote in the id", false, base::Dictionary::make({{"id", "a'b</script>"}}), false, true},
      {"no request item", false, nullptr, false, true},
      {"advertisement shown", true, base::Dictionary::make({{"id", "7"}}), false, false},
      {"raising page", false, base::Dictionary::make({{"id", "7"}}), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ads = std::make_shared<AdFacade>();
    ads->page->raise = c.raise;
    services.startAd = ads;
    launch();
    notifications().post(platform::kDeviceOrientationDidChangeNotification, nullptr, nullptr);
    ASSERT_TRUE(delegate->splashScreen()->webViewWithAd());
    ads->manager->hasRequest = true;
    ads->manager->request = c.request;
    // The view starts hidden; unhiding it is how this case says that the advertisement came up.
    if (c.adVisible) delegate->splashScreen()->webViewWithAd()->setHidden(false);
    // Earlier lines go, so the exception check below sees only what this hide logs.
    logLines.clear();
    call(kSplash, "hide");
    // Holds in every case: a page that raises must not keep the splash on screen.
    EXPECT_TRUE(delegate->splashScreen()->imageView()->isHidden());
    if (c.reported) {
      ASSERT_EQ(ads->page->written.size(), 1u);
      Value adId = c.request ? c.request->get("id") : Value("");
      EXPECT_EQ(Value(ads->page->written[0]),
                base::makeDictionary({{"ADOBJ_ID", adId}, {"id", "APP_BOOTAD_ERROR"}}));
      // After a successful report both the web view and its delegate are released; in the other
      // cases the web view stays.
      EXPECT_FALSE(delegate->splashScreen()->webViewWithAd());
      EXPECT_FALSE(delegate->splashScreen()->zLoadStartAdWebViewDelegate());
    } else {
      EXPECT_TRUE(ads->page->written.empty());
      EXPECT_TRUE(delegate->splashScreen()->webViewWithAd());
    }
    // Checks both ways: the exception is caught and logged when the page raises, and the line is
    // absent otherwise.
    EXPECT_EQ(logged("hide exception:page gone"), c.raise);
    // Drops this case's container and views before the next round launches its own.
    delegate.reset();
    webViews.clear();
  }
}

}  // namespace
}  // namespace portico::container
