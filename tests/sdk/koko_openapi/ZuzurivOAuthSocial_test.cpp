/*
 * Drives a session's challenge, gift, invitation and story operations and checks what leaves the
 * application. The fixture starts each test with a session that has a token, an expiry and an open
 * id. With the peer application installed, a command is left as an archive on a named pasteboard
 * and the opened URL names that pasteboard. Without it, the operation turns to a local HTML page
 * shown in a web view, and stories use that page in any case. Result URLs from the page come back
 * through webViewKitShouldStartLoad, which closes the dialog and passes the outcome to the session
 * delegate.
 */
#include <fstream>

#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"
#include "sdk/koko_openapi/messaging/OpenApi.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "sdk/koko_openapi/ui/ZZUiKit.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

class ZuzurivOAuthSocialTest : public KokoFixture {
 protected:
  ZuzurivOAuthSocialTest() {
    // The declared scheme is "zuzuriv" followed by the app id given to initWithAppId below. The
    // same text comes back in the plapp URLs that plazaReads cuts up and in the result URLs of the
    // dialogs, so a change of id has to be made in all of these places.
    setInfo(base::Dictionary::make(
        {{"CFBundleIdentifier", "com.portico.demo"},
         {"CFBundleURLTypes",
          base::Value(base::Array::make({base::Value(base::Dictionary::make(
              {{"CFBundleURLSchemes", base::Value(base::Array::make({"zuzuriv222222"}))}}))}))}}));
    KokoOpenApiServices s = services();
    // The session gets the same application object that the tests inspect, so its alerts and key
    // window can be read back through platform().application.
    s.application = platform().application;
    context_ = std::make_unique<KokoOpenApiContext>(std::move(s), settingsForServer());
    delegate_ = std::make_shared<ZuzurivSessionDelegate>();
    session_ = ZuzurivOAuth::initWithAppId(*context_, "222222", delegate_);
    session_->setAccessToken("T");
    // The expiry is set from the fixture's clock, one hour ahead, so the session counts as valid
    // until a test removes the token.
    session_->setExpirationDate(clock_->now() + std::chrono::hours(1));
    session_->setOpenIdValue("O");
  }
  // Plaza of version 4: it reads the command off the named pasteboard the URL names.
  void installPlaza4() {
    // The handler stores the URLs in the order they are opened, which lets a test match
    // plazaOpened_[i] to the i-th command it sent.
    router_->installApp(
        {"com.plaza.app",
         {"mplazaopensdkapi19", "mplazaopensdkapi"},
         [this](const std::string& url, const std::string&) { plazaOpened_.push_back(url); }});
  }
  // Finds the archive that belongs to an opened URL. The prefix is cut off by length without being
  // compared, so the URL must start with it; the text up to the next '/' is the pasteboard name.
  // The result is null when there is no such pasteboard or it holds nothing under "plappDataType".
  base::DictionaryRef plazaReads(const std::string& url) {
    // mplazaopensdkapi://plapp/<scheme>/<pasteboard>/<command>?generalpastboard=0
    const std::string prefix = "mplazaopensdkapi://plapp/zuzuriv222222/";
    std::string rest = url.substr(prefix.size());
    auto board = pasteboards_->pasteboardWithName(rest.substr(0, rest.find('/')), false);
    if (!board) return nullptr;
    auto data = board->dataForPasteboardType("plappDataType");
    return data ? OpenApi::dictionaryFromArchive(*data) : nullptr;
  }
  // Joins the newest alert as "title|message" so that one comparison covers both, and gives an
  // empty string when there has been no alert.
  std::string lastAlert() {
    const auto& alerts = platform().application->alerts();
    return alerts.empty() ? "" : alerts.back()->title() + "|" + alerts.back()->message();
  }

  std::shared_ptr<ZuzurivSessionDelegate> delegate_;
  std::shared_ptr<ZuzurivOAuth> session_;
  std::vector<std::string> plazaOpened_;
};

TEST_F(ZuzurivOAuthSocialTest, PlazaReceivesTheCommands) {
  installPlaza4();
  // The spaces and the line break around the message are there to be trimmed: the command read
  // back below carries "hi".
  ASSERT_TRUE(session_->sendChallenge("R", "pk", std::nullopt, " hi\n", "src"));
  ASSERT_TRUE(session_->sendChallenge("R", "brag", "http://p", std::nullopt, std::nullopt));
  ZuzurivOAuth::GiftRequest gift;
  gift.type = "request";
  gift.only = true;
  ASSERT_TRUE(session_->sendGiftRequest(gift));
  gift.type = "freegift";
  ASSERT_TRUE(session_->sendGiftRequest(gift));
  ASSERT_TRUE(session_->sendAppInvitation(" d ", std::nullopt, std::nullopt));
  // The opened URLs are counted after the loop has run dry, so work the operations left on it is
  // finished by then.
  loop().runUntilIdle();
  ASSERT_EQ(plazaOpened_.size(), 5u);
  // The rows follow the order of the calls above: "pk" gives type 53, "brag" 52, "request" 50 and
  // "freegift" 1. A null typeId means that the type is not checked for that command.
  struct {
    const char* command;
    const char* typeId;
  } const expected[] = {{"AppChallenge", "53"},
                        {"AppChallenge", "52"},
                        {"AppGiftRequest", "50"},
                        {"AppGiftRequest", "1"},
                        {"AppInvitation", nullptr}};
  for (size_t i = 0; i < 5; ++i) {
    const std::string& url = plazaOpened_[i];
    EXPECT_NE(url.find(std::string("/") + expected[i].command + "?generalpastboard=0"),
              std::string::npos)
        << url;
    auto command = plazaReads(url);
    ASSERT_TRUE(command) << url;
    EXPECT_EQ(command->get("keytype"), base::Value("0x80"));
    EXPECT_EQ(command->get("keystr"), base::Value("T"));
    EXPECT_EQ(command->get("hopenid"), base::Value("O"));
    EXPECT_EQ(command->get("appid"), base::Value("222222"));
    EXPECT_EQ(command->get("platform"), base::Value("iospl"));
    if (expected[i].typeId) {
      EXPECT_EQ(command->get("typeid"), base::Value(expected[i].typeId));
    }
  }
  EXPECT_EQ(plazaReads(plazaOpened_[0])->get("sendmsg"), base::Value("hi"));
  EXPECT_EQ(plazaReads(plazaOpened_[2])->get("only"), base::Value("1"));
  EXPECT_EQ(plazaReads(plazaOpened_[4])->get("desc"), base::Value("d"));
}

TEST_F(ZuzurivOAuthSocialTest, BadParametersAlertAndNoSessionSendsNothing) {
  installPlaza4();
  EXPECT_FALSE(session_->sendChallenge("", "pk", std::nullopt, std::nullopt, std::nullopt));
  // rfind with position 0 tests whether the text starts with the prefix, so the detail after it is
  // left open.
  EXPECT_EQ(lastAlert().rfind("挑战炫耀|参数错误: ", 0), 0u);
  // "duel" is refused although the receiver is present: the type itself is checked, and the types
  // accepted in these tests are "pk" and "brag".
  EXPECT_FALSE(session_->sendChallenge("R", "duel", std::nullopt, std::nullopt, std::nullopt));
  ZuzurivOAuth::GiftRequest gift;
  gift.type = "loan";
  EXPECT_FALSE(session_->sendGiftRequest(gift));
  EXPECT_EQ(lastAlert().rfind("请求/赠送礼物|参数错误: ", 0), 0u);
  // A title made up of white space counts as empty.
  EXPECT_FALSE(session_->sendStory(base::Dictionary::make({{"title", " \n"}}), {}));
  EXPECT_EQ(lastAlert(), "分享失败|标题不能为空");
  // The count is taken before the token goes. The session is checked ahead of the parameters: the
  // challenge with an empty receiver and the type "x" is refused too, yet adds no alert.
  const size_t alerts = platform().application->alerts().size();
  session_->setAccessToken(std::nullopt);
  EXPECT_FALSE(session_->sendAppInvitation("d", std::nullopt, std::nullopt));
  EXPECT_FALSE(session_->sendChallenge("", "x", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(platform().application->alerts().size(), alerts);  // no alert without a session
  loop().runUntilIdle();
  EXPECT_TRUE(plazaOpened_.empty());
}

TEST_F(ZuzurivOAuthSocialTest, LocalPagesCarryTheirQueryAndTheEncryptedToken) {
  EXPECT_EQ(session_->localEncrytedToken(), "441e86444ad683f312a7bd1c079c6038");
  // Without the page nothing opens, and the operation still answers YES.
  EXPECT_TRUE(session_->sendAppInvitation("d", std::nullopt, std::nullopt));
  EXPECT_TRUE(session_->lastLocalPage().first.empty());
  // The page has to exist before the next challenge, since the local page is recorded once
  // local.html can be found in this folder.
  std::filesystem::create_directories(bundleFolder_.path() / "ZuzurivOpenApi_IOS_Bundle.bundle");
  std::ofstream(bundleFolder_.path() / "ZuzurivOpenApi_IOS_Bundle.bundle/local.html") << "<html/>";
  ASSERT_TRUE(session_->sendChallenge("R", "brag", std::nullopt, "m", std::nullopt));
  const auto& [url, title] = session_->lastLocalPage();
  EXPECT_EQ(title, "向TA炫耀");
  EXPECT_EQ(url.rfind("file://localhost/", 0), 0u) << url;
  EXPECT_NE(url.find("local.html?iface=AppChallenge&platform=iospl&oauth_consumer_key=222222&"
                     "openid=O&access_token=T&encrytoken=" +
                     session_->localEncrytedToken() + "&receiver=R&type=brag&img=&msg=m&source="),
            std::string::npos)
      << url;
  // A story always goes to the page; a friend list is reported.
  auto story = base::Dictionary::make({{"title", " T "}, {"source", "9"}, {"userData", "u"}});
  // The title is trimmed to "T", the caller's source "9" is replaced by 4, and the two friends are
  // joined by a comma, which appears escaped as %2C.
  ASSERT_TRUE(session_->sendStory(story, {"F1", "F2"}));
  const std::string storyURL = session_->lastLocalPage().first;
  EXPECT_NE(storyURL.find("?title=T&source=4&iface=SendStory&platform=iospl&access_token=T&"
                          "keytype=21&openid=O&oauth_consumer_key=222222&receiver=F1%2CF2"),
            std::string::npos)
      << storyURL;
  // The operation edits the dictionary it was handed, so the caller's own story has lost its
  // "userData" entry afterwards.
  EXPECT_FALSE(story->contains("userData"));
  // The page shows in the dialog kit's window, without bar, and its result URL closes it.
  auto kit = session_->tcUiKit()->webViewKit();
  ASSERT_TRUE(kit && kit->window());
  EXPECT_EQ(platform().application->keyWindow(), kit->window());
  EXPECT_TRUE(kit->navigationController()->isNavigationBarHidden());
  EXPECT_EQ(webViews_.back()->loads().back().html, "<html/>");
  // False means that the web view must not load the result URL. Closing starts at once, but the
  // window stays until the loop has advanced by 300 milliseconds.
  EXPECT_FALSE(webViews_.back()->navigate("zuzuriv222222://SendStory/cancel",
                                          platform::NavigationType::LinkClicked));
  EXPECT_TRUE(kit->isClosing());
  loop().advance(std::chrono::milliseconds(300));
  EXPECT_FALSE(kit->window());
  // Looks for a report whose target begins with this text. It reaches the server on its own time,
  // so the test polls for it instead of checking once.
  auto tagged = [&] {
    for (const auto& r : server_.requests()) {
      if (r.target.find(
              "/report/report?strValue=222222&nValue=10784&qver=ios.SDK.1.8&tag=0&elt=") == 0) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(spinUntil(tagged));
}

TEST_F(ZuzurivOAuthSocialTest, DialogResultsReachTheSessionDelegate) {
  std::vector<std::string> answers;
  // Writes a response as "retCode/detailRetCode count a", for example 1/2 1 "1" for a cancelled
  // dialog whose URL carried the single usable parameter a=1.
  auto describe = [](const APIResponseRef& r) {
    return std::to_string(r->retCode) + "/" + std::to_string(r->detailRetCode) + " " +
           std::to_string(r->jsonResponse->count()) + " " +
           r->jsonResponse->get("a").debugDescription();
  };
  // Without responseDidReceived the dialog ends with no answer.
  EXPECT_FALSE(session_->webViewKitShouldStartLoad("zuzuriv222222://SendStory/cancel"));
  delegate_->responseDidReceived = [&](const APIResponseRef& r, const std::string& m) {
    answers.push_back(m + " " + describe(r));
  };
  // A story result goes to this callback in place of the general one, which is why its answer
  // starts with "story" and not with the method name.
  delegate_->sendStoryResponse = [&](const APIResponseRef& r) {
    answers.push_back("story " + describe(r));
  };
  // URLs of another scheme may load; those of the session's own scheme are consumed. In the
  // queries, "b" without a value is dropped, "%20" is decoded to a space, and "a=1=2" with its two
  // equals signs is dropped whole, leaving a count of 0.
  struct {
    const char* url;
    bool load;
  } const cases[] = {
      {"https://web.koko.invalid/page", true},
      {"zuzuriv999://SendStory/success", true},
      {"zuzuriv222222://SendStory/cancel?a=1&b", false},
      {"zuzuriv222222://AppInvitation/success?a=x%20y", false},
      {"zuzuriv222222://AppChallenge/fail?a=1=2", false},
      {"zuzuriv222222://AppChallenge/other", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_->webViewKitShouldStartLoad(c.url), c.load) << c.url;
  // Four URLs were consumed but three answers arrive: the outcome "other" is swallowed without a
  // call. Cancel gives 1/2, success 0/0 and fail 1/12.
  EXPECT_EQ(answers, (std::vector<std::string>{"story 1/2 1 \"1\"", "AppInvitation 0/0 1 \"x y\"",
                                               "AppChallenge 1/12 0 null"}));
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
