/*
 * Checks the delegate of the advertisement page's web view: how it shows a waiting item, builds
 * the picture's address and answers the LumoAD: commands the page sends as navigations. Each test
 * sets the fake host's state, calls the delegate directly and compares the scripts recorded by the
 * two fake web views, along with the visibility of the advertisement and the splash image. No page
 * is loaded and no script runs, so the script texts are compared character for character.
 */
#include "services/startad/LoadStartAdWebViewDelegate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/Text.h"
#include "container/json/JSON.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/webview/WebView.h"
#include "tests/services/startad/FakeStartAdHost.h"
#include "tests/support/LogCapture.h"

namespace portico::services::startad {
namespace {

using base::Value;
using testing::FakeStartAdHost;

// Serves only to build addresses; the tests create nothing under it.
constexpr const char* kCaches = "/home/u/Library/Caches";

class LoadStartAdWebViewDelegateTest : public ::testing::Test {
 protected:
  // Starts hidden, so a visible view later proves that the delegate revealed it.
  LoadStartAdWebViewDelegateTest() { host->adView->setHidden(true); }

  // Returns the delegate's verdict: true lets the page load the address, false means it was taken
  // as a command. The url must parse, as the request is built from it.
  bool navigate(const std::string& url) {
    std::optional<platform::net::URL> parsed = platform::net::URL::parse(url);
    EXPECT_TRUE(parsed) << url;
    return page.shouldStartLoadWithRequest(platform::net::URLRequest(*parsed),
                                           platform::NavigationType::Other);
  }

  // The blank in the id and the # in the image name need escaping in an address, becoming "ad%201"
  // and "pic%231.png"; unescaped, the # would begin a fragment.
  static base::DictionaryRef item() {
    return base::Dictionary::make({{"id", "ad 1"},
                                   {"imageName", "pic#1.png"},
                                   {"changeUrl", "#/promo"},
                                   {"cancelTimeout", "5"}});
  }

  std::shared_ptr<FakeStartAdHost> host = std::make_shared<FakeStartAdHost>();
  // Declared after host, which its initializer uses.
  LoadStartAdWebViewDelegate page{host, kCaches};
};

TEST_F(LoadStartAdWebViewDelegateTest, AWaitingItemIsShownWhenThePageHasLoaded) {
  page.setAdItem(item());
  page.webViewDidFinishLoad();  // not waiting: nothing shown
  EXPECT_TRUE(page.isWebViewLoaded());
  EXPECT_TRUE(host->adView->evaluatedScripts().empty());

  // This flag marks the item as waiting; without it, a finished load is only remembered, as the
  // first call showed.
  page.setIsAdLoaded(true);
  page.webViewDidFinishLoad();
  // Serialized with the same options as the delegate uses, because the layout of the JSON is part
  // of the compared text.
  std::string json = container::json::JSONStringWithOptions(
                         Value(item()), container::json::JCSerializeOptionPretty)
                         .value();
  ASSERT_EQ(host->adView->evaluatedScripts().size(), 1u);
  EXPECT_EQ(host->adView->evaluatedScripts()[0],
            "showAd(" + json + ",'file:///home/u/Library/Caches/ad%201/pic%231.png')");
  EXPECT_FALSE(host->adView->isHidden());

  // An item that points outside its folder is not shown.
  host->adView->clearEvaluatedScripts();
  host->adView->setHidden(true);
  // An id of ".." would turn the item's folder into the parent of the caches folder, so neither a
  // script nor a visible view may follow.
  page.setAdItem(base::Dictionary::make({{"id", ".."}, {"imageName", "TESSALYDB.db"}}));
  page.webViewDidFinishLoad();
  EXPECT_TRUE(host->adView->evaluatedScripts().empty());
  EXPECT_TRUE(host->adView->isHidden());
}

// The picture's address names an absolute path whatever the caches folder is called: a home
// named relative to the working folder ("--home home") gives no "file://home/..." (a host).
TEST(AdvertisementImageURLTest, NamesAnAbsolutePathWhateverTheCachesFolder) {
  // Escaped like the expected address, since the folder the tests run in may itself contain blanks
  // or other special characters.
  const std::string working = base::text::percentEscape(std::filesystem::current_path().string());
  struct Case {
    const char* caches;
    std::string url;
  };
  // A relative folder is placed under the working folder, and the leading "./" and trailing slash
  // vanish, so the last two rows give the same address.
  const Case cases[] = {
      {"/home/u/Library/Caches", "file:///home/u/Library/Caches/ad%201/pic%231.png"},
      {"home/Library/Caches", "file://" + working + "/home/Library/Caches/ad%201/pic%231.png"},
      {"./home/Library/Caches/", "file://" + working + "/home/Library/Caches/ad%201/pic%231.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(advertisementImageURL(c.caches, "ad 1", "pic#1.png"), c.url) << c.caches;
  }
}

TEST_F(LoadStartAdWebViewDelegateTest, CommandsActAndReportAsTheTableSays) {
  const std::string show = "try{showAdPage();}catch(eeeex){}";
  const std::string change = "try{APP.main.executeJsCode('#/promo')}catch(eex){}";
  // The event carries the item's id as it stands, "ad 1", without the escaping used in addresses.
  auto event = [](const char* code) {
    return "try{APP.underly.insertCode('" + std::string(code) + "','ad 1');}catch(eee){}";
  };
  // The first four fields set up the state and the command; the rest are what must hold
  // afterwards, with scripts in the order they were run.
  struct Case {
    const char* url;
    bool appJSLoaded;
    bool splashVisible;
    bool adVisible;
    std::vector<std::string> adScripts;
    std::vector<std::string> mainScripts;
    bool splashAfter;
    bool adVisibleAfter;
  };
  // Commands match in any letter case. SHOW acts only while the main page's script is loaded and
  // the splash is up, and then hides the splash. CLOSE, CLOSE_AUTO and CHANGE hide the
  // advertisement and report two events, success first, but only if it was visible; CHANGE passes
  // on its address even when hidden. An unknown command does nothing.
  const Case cases[] = {
      {"LumoAD:SHOW", true, true, true, {show}, {}, false, true},
      {"lumoad:show", true, true, true, {show}, {}, false, true},
      {"LumoAD:SHOW", false, true, true, {}, {}, true, true},   // before appInited
      {"LumoAD:SHOW", true, false, true, {}, {}, false, true},  // the splash has gone
      {"LumoAD://SHOW", true, true, true, {}, {}, true, true},  // matches no command
      {"LumoAD:CLOSE",
       true,
       true,
       true,
       {},
       {event("APP_BOOTAD_SUCCESS"), event("APP_BOOTAD_CLOSE")},
       true,
       false},
      {"LumoAD:close", true, true, false, {}, {}, true, false},  // hidden: no event
      {"LumoAD:CLOSE_AUTO",
       true,
       true,
       true,
       {},
       {event("APP_BOOTAD_SUCCESS"), event("APP_BOOTAD_AUTOCLOSE")},
       true,
       false},
      {"LumoAD:CHANGE", true, true, false, {}, {change}, true, false},
      {"LumoAD:Change",
       true,
       true,
       true,
       {},
       {change, event("APP_BOOTAD_SUCCESS"), event("APP_BOOTAD_CHANGE")},
       true,
       false},
      {"LumoAD:OTHER", true, true, true, {}, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + (c.adVisible ? " visible" : " hidden"));
    // Host and delegate are shared by all rows, so the state is set and the recorded scripts are
    // cleared each time; otherwise one row's scripts would show up in the next.
    host->appJSLoaded = c.appJSLoaded;
    host->splashVisible = c.splashVisible;
    host->adView->setHidden(!c.adVisible);
    host->adView->clearEvaluatedScripts();
    host->mainView->clearEvaluatedScripts();
    page.setAdItem(item());
    // Every address of this scheme is kept from loading, even one that matches no command.
    EXPECT_FALSE(navigate(c.url));
    EXPECT_EQ(host->adView->evaluatedScripts(), c.adScripts);
    EXPECT_EQ(host->mainView->evaluatedScripts(), c.mainScripts);
    EXPECT_EQ(host->splashVisible, c.splashAfter);
    EXPECT_EQ(!host->adView->isHidden(), c.adVisibleAfter);
  }
  // Other schemes load.
  EXPECT_TRUE(navigate("file:///app/www/pages/main/loadStartAd.html"));
  EXPECT_TRUE(navigate("https://ads.example.com/x"));
}

TEST_F(LoadStartAdWebViewDelegateTest, EventsWithoutAnItemCarryAnEmptyIdAndTextsAreEscaped) {
  // No item has been set, and the view must be visible for CLOSE to report events at all.
  host->adView->setHidden(false);
  EXPECT_FALSE(navigate("LumoAD:CLOSE"));
  EXPECT_EQ(host->mainView->evaluatedScripts(),
            (std::vector<std::string>{
                "try{APP.underly.insertCode('APP_BOOTAD_SUCCESS','');}catch(eee){}",
                "try{APP.underly.insertCode('APP_BOOTAD_CLOSE','');}catch(eee){}"}));

  host->mainView->clearEvaluatedScripts();
  // The entry "id" becomes the event code and ADOBJ_ID the second argument.
  page.writeJsWithDictionary(base::Dictionary::make({{"id", "APP_BOOTAD_ERROR"},
                                                     {"ADOBJ_ID", "x');alert(1);//</script>"}}),
                             *host->mainView);
  // The quote gains a backslash and "</" becomes "<\/", so the text stays inside its string
  // literal and cannot close a script element.
  EXPECT_EQ(host->mainView->evaluatedScripts(),
            std::vector<std::string>{"try{APP.underly.insertCode('APP_BOOTAD_ERROR','x\\');"
                                     "alert(1);//<\\/script>');}catch(eee){}"});
}

}  // namespace
}  // namespace portico::services::startad
