/*
 * Checks the exchange between this application and the Koko and Plaza applications: requests go
 * out as a dictionary on a pasteboard plus an opened URL, and answers come back the same way. The
 * fixture plays both sides. A test starts a login or a command, reads what the peer would find,
 * then puts an answer on the pasteboard and delivers a reply URL through the router, which hands
 * it to handleOpenURL. Results land in the stub session and in the lists filled by the delegate
 * callbacks. A login answer is taken only while a login is waiting, so a login has to be started
 * before each one.
 */
#include "sdk/koko_openapi/messaging/OpenApi.h"

#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

// Ends in the app id "123" that the stub session and registerApp use. The URLs and the pasteboard
// type in the tests spell it out again, so all of them have to change together.
constexpr const char* kScheme = "zuzuriv123";

// The session object as the app-to-app layer sees it.
class StubSession : public ZuzurivOAuthSession {
 public:
  std::optional<std::string> appId() const override { return id; }
  std::optional<std::string> accessToken() const override { return token; }
  std::optional<platform::WallTime> expirationDate() const override { return expiry; }
  void setOpenId(const std::optional<std::string>& v) override { openId = v; }
  void setAccessToken(const std::optional<std::string>& v) override { token = v; }
  void setExpirationDate(const std::optional<platform::WallTime>& v) override { expiry = v; }
  void setPassData(base::DictionaryRef d) override { passData = d; }
  bool setEncryToken(const base::Value& v) override {
    encryToken = v;
    return true;
  }
  // Open to change, so that a test can blank the id and see the login refused.
  std::optional<std::string> id = "123";
  std::optional<std::string> openId, token;
  std::optional<platform::WallTime> expiry;
  base::DictionaryRef passData;
  base::Value encryToken;
};

// The application with its registered session, and fake Koko and Plaza applications installed
// beside it: they read what they are sent off the real pasteboard store and answer with reply
// URLs of the application's scheme.
class OpenApiTest : public KokoFixture {
 protected:
  OpenApiTest() {
    // The scheme must be declared in the bundle information as well as known to the router:
    // without the declaration a login does not start, as SingleSignOnRefusals shows.
    setInfo(base::Dictionary::make(
        {{"CFBundleIdentifier", "com.portico.demo"},
         {"CFBundleDisplayName", "Portico"},
         {"CFBundleURLTypes",
          base::Value(base::Array::make({base::Value(base::Dictionary::make(
              {{"CFBundleURLSchemes", base::Value(base::Array::make({kScheme}))}}))}))}}));
    router_->setOwnURLSchemes({kScheme});
    // Goes through api(), so the application is registered before its first URL is handled, even
    // in a test that has not touched it yet.
    router_->setIncomingURLHandler([this](const std::string& url, const std::string&) {
      handled_.push_back(api().handleOpenURL(url));
    });
    session_ = std::make_shared<StubSession>();
    delegate_ = std::make_shared<ZuzurivSessionDelegate>();
    delegate_->zuzurivDidLogin = [this] { logins_.push_back("login"); };
    // The flag separates a login the user cancelled from one that failed.
    delegate_->zuzurivDidNotLogin = [this](bool c) { logins_.push_back(c ? "cancel" : "fail"); };
    // Each callback records its name with the sequence number, which shows both the route an
    // answer took and that its content survived the archive.
    delegate_->getVipInfoResponse = [this](const APIResponseRef& r) {
      responses_.push_back("getVipInfoResponse " + std::to_string(r->seq));
    };
    delegate_->sendStoryResponse = [this](const APIResponseRef& r) {
      responses_.push_back("sendStoryResponse " + std::to_string(r->seq));
    };
    delegate_->responseDidReceived = [this](const APIResponseRef& r, const std::string& m) {
      responses_.push_back("responseDidReceived " + m + " " + std::to_string(r->seq));
    };
  }
  OpenApi& api() {
    // Registers once and keeps the pointer. It points into the context, so a test that resets
    // context_ must also set api_ to null; the next call then registers with the new context.
    if (!api_) {
      api_ = &context().openApi();
      api_->registerApp("123", delegate_, session_);
    }
    return *api_;
  }
  // A Koko application answering the given probe schemes; it records what it is opened with.
  void installKoko(std::vector<std::string> schemes) {
    // Installing again under the same identifier replaces the schemes answered before, which lets
    // a table of cases run in one test.
    router_->installApp(
        {"com.koko.app", std::move(schemes),
         [this](const std::string& url, const std::string&) { kokoOpened_.push_back(url); }});
  }
  void installPlaza(std::vector<std::string> schemes) {
    router_->installApp(
        {"com.plaza.app", std::move(schemes),
         [this](const std::string& url, const std::string&) { plazaOpened_.push_back(url); }});
  }
  // What a peer finds under `type` of the general pasteboard (or a named pasteboard).
  base::DictionaryRef peerReads(const std::string& type, const std::string& pasteboard = {}) {
    auto board = pasteboard.empty() ? pasteboards_->generalPasteboard()
                                    : pasteboards_->pasteboardWithName(pasteboard, false);
    // Null stands for a missing pasteboard as well as for a type without data, so callers assert
    // the result before they read from it.
    if (!board) return nullptr;
    auto data = board->dataForPasteboardType(type);
    return data ? OpenApi::dictionaryFromArchive(*data) : nullptr;
  }
  // A peer answers: its dictionary under `type`, then the reply URL.
  void peerAnswers(const base::DictionaryRef& answer, const std::string& url,
                   const std::string& type = "com.zuzuriv.zuzuriv123") {
    // A null answer leaves the pasteboard alone and delivers only the URL. Otherwise the data has
    // to be in place first, because handling the URL reads it.
    if (answer) {
      auto data = platform::KeyedArchiver::archivedDataWithRootObject(
          platform::ArchiveObject(base::Value(answer)));
      pasteboards_->generalPasteboard()->setData(*data, type);
    }
    router_->deliverIncomingURL(url, "com.koko.app");
    loop().runUntilIdle();
  }
  bool startLogin() {
    // The last argument marks the first call; with 0 the login is refused. The loop then runs
    // until idle, so that whatever the call posted is done before the test looks at the opened
    // URLs.
    bool started = api().authorizeWithPermission({"get_user_info", "add_share"}, delegate_, 1);
    loop().runUntilIdle();
    return started;
  }
  static base::Bytes archivedResponse(int32_t seq) {
    auto r = std::make_shared<APIResponse>();
    // The response is an object of the SDK's own class, so archiving it takes the coding registry;
    // the plain dictionary around it in peerAnswers does without.
    r->seq = seq;
    r->jsonResponse = base::Dictionary::make({{"ret", 0}});
    return *platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchiveObject(r),
                                                                kokoOpenApiCodingRegistry());
  }

  OpenApi* api_ = nullptr;  // the context's
  std::shared_ptr<StubSession> session_;
  std::shared_ptr<ZuzurivSessionDelegate> delegate_;
  std::vector<std::string> kokoOpened_, plazaOpened_, logins_, responses_;
  std::vector<bool> handled_;
};

TEST_F(OpenApiTest, VersionTables) {
  // The scheme of the highest version decides, wherever it stands in the list, and "mkoko" need
  // not be there: "mkokowpa" alone gives 4. The context stays the same through the loop, so the
  // version has to be worked out anew on each call.
  struct {
    std::vector<std::string> schemes;
    int32_t koko;
  } const koko[] = {
      {{}, 0},
      {{"mkoko"}, 1},
      {{"mkoko", "mkokoOpensdkSSoLogin"}, 2},
      {{"mkoko", "mkokoOpensdkSSoLogin", "mkokoopensdkapiV2"}, 3},
      {{"mkokowpa"}, 4},
      {{"mkokoopensdkapiV3", "mkoko"}, 5},
      {{"zzloginmkoko2", "mkoko"}, 6},
  };
  for (const auto& c : koko) {
    installKoko(c.schemes);
    EXPECT_EQ(api().kokoVersion(), c.koko);
  }
  // Being installed is not the same as having a version above 0: "mplaza" alone gives version 1
  // and "mplazaopensdkapi19" alone gives 4, yet both count as not installed.
  struct {
    std::vector<std::string> schemes;
    int32_t plaza;
    bool installed;
  } const plaza[] = {
      {{}, 0, false},
      {{"mplaza"}, 1, false},
      {{"mplazaopensdk"}, 2, true},
      {{"mplazaopensdkapi"}, 3, true},
      {{"mplazaopensdkapi19"}, 4, false},
      {{"mplazaopensdkapiV2", "mplazaopensdkapi"}, 5, true},
  };
  for (const auto& c : plaza) {
    installPlaza(c.schemes);
    EXPECT_EQ(api().plazaVersion(), c.plaza);
    EXPECT_EQ(api().isPlazaInstalled(), c.installed);
  }
  EXPECT_EQ(OpenApi::getApiVersion(), "1.1");
  EXPECT_EQ(OpenApi::getSupportingMaxApiVersion(), "10.0");
}

TEST_F(OpenApiTest, SingleSignOnOnTheGeneralPasteboard) {
  // These schemes make version 3, the one with which the login uses the general pasteboard on the
  // fixture's default system.
  installKoko({"mkoko", "mkokoOpensdkSSoLogin", "mkokoopensdkapiV2"});
  device_->setMachine("iPhone7,2");
  ASSERT_TRUE(startLogin());
  ASSERT_EQ(kokoOpened_, std::vector<std::string>{"mkokoOpensdkSSoLogin://SSoLogin/zuzuriv123/"
                                                  "com.zuzuriv.zuzuriv123?generalpastboard=1"});
  // The request lies under the same type that the opened URL names, which is where the peer looks
  // for it.
  auto request = peerReads("com.zuzuriv.zuzuriv123");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->get("scope"), base::Value("get_user_info,add_share"));
  EXPECT_EQ(request->get("app_id"), base::Value("123"));
  EXPECT_EQ(request->get("client_id"), base::Value("123"));
  EXPECT_EQ(request->get("app_name"), base::Value("Portico"));
  EXPECT_EQ(request->get("response_type"), base::Value("token"));
  EXPECT_EQ(request->get("sdkv"), base::Value("2.8"));
  EXPECT_EQ(request->get("status_machine"), base::Value("iPhone7,2"));

  // Koko answers with the token; the general item is read once.
  peerAnswers(base::Dictionary::make({{"openid", "OPEN"},
                                      {"access_token", "TOKEN"},
                                      {"expires_in", "7776000"},
                                      {"encrytoken", "E"},
                                      {"extra", "x"}}),
              "zuzuriv123://plapp/x/0?generalpastboard=1");
  EXPECT_EQ(handled_, std::vector<bool>{true});
  EXPECT_EQ(logins_, std::vector<std::string>{"login"});
  EXPECT_EQ(session_->openId, "OPEN");
  EXPECT_EQ(session_->token, "TOKEN");
  // The lifetime comes as text and is added to the present time: 7776000 seconds are 90 days.
  EXPECT_EQ(session_->expiry, clock_->now() + std::chrono::seconds(7776000));
  EXPECT_EQ(session_->encryToken, base::Value("E"));
  // Only keys the login did not use itself are passed on as extra data.
  EXPECT_EQ(session_->passData->keys(), std::vector<std::string>{"extra"});
  // Taking the answer removes it from the pasteboard and returns the state to idle; that is why
  // the next answer is refused.
  EXPECT_FALSE(pasteboards_->generalPasteboard()->dataForPasteboardType("com.zuzuriv.zuzuriv123"));
  EXPECT_EQ(api().zuzurivAuhorizeState(), kZuzurivAuthorizeIdle);

  // A second answer that nobody asked for is not taken.
  session_->token.reset();
  peerAnswers(base::Dictionary::make({{"openid", "EVIL"}, {"access_token", "EVIL"}}),
              "zuzuriv123://plapp/x/0?generalpastboard=1");
  EXPECT_EQ(handled_.back(), false);
  EXPECT_EQ(session_->openId, "OPEN");
  EXPECT_FALSE(session_->token);
  EXPECT_EQ(logins_.size(), 1u);
}

TEST_F(OpenApiTest, AnswerTable) {
  installKoko({"mkoko", "mkokoOpensdkSSoLogin", "mkokoopensdkapiV2"});
  const auto now = clock_->now();
  // Without a lifetime the token lasts 2592000 seconds, which is 30 days; 0 means no end, as a
  // number or as text. A missing openid makes the login fail although the expiry date has been
  // stored by then, while a cancelled login stores none.
  struct {
    base::DictionaryRef answer;
    std::string login;
    std::optional<platform::WallTime> expiry;
  } const cases[] = {
      {base::Dictionary::make({{"openid", "O"}, {"access_token", "T"}}), "login",
       now + std::chrono::seconds(2592000)},
      {base::Dictionary::make({{"openid", "O"}, {"access_token", "T"}, {"expires_in", 0}}), "login",
       platform::WallTime::max()},
      {base::Dictionary::make({{"openid", "O"}, {"access_token", "T"}, {"expires_in", "0"}}),
       "login", platform::WallTime::max()},
      {base::Dictionary::make({{"openid", "O"}, {"access_token", "T"}, {"expires_in", 60}}),
       "login", now + std::chrono::seconds(60)},
      {base::Dictionary::make({{"access_token", "T"}}), "fail",
       now + std::chrono::seconds(2592000)},
      {base::Dictionary::make({{"user_cancelled", "YES"}}), "cancel", std::nullopt},
  };
  for (const auto& c : cases) {
    logins_.clear();
    // Cleared for each case, or the cancelled one would find the date left by the case before.
    session_->expiry.reset();
    ASSERT_TRUE(startLogin());
    peerAnswers(c.answer, "zuzuriv123://plapp/x/0?generalpastboard=1");
    EXPECT_EQ(logins_, std::vector<std::string>{c.login}) << c.answer->keys().size();
    EXPECT_EQ(session_->expiry, c.expiry) << c.login;
  }
}

TEST_F(OpenApiTest, SingleSignOnBelowSevenUsesANamedPasteboard) {
  installKoko({"mkoko", "mkokoOpensdkSSoLogin"});  // version 2: no general pasteboard
  // Version 2 has only named pasteboards to offer, so the system version decides: 7.0 refuses and
  // opens nothing, 6.1 goes ahead.
  device_->setSystemVersion("7.0");
  EXPECT_FALSE(startLogin());
  EXPECT_TRUE(kokoOpened_.empty());
  device_->setSystemVersion("6.1");
  ASSERT_TRUE(startLogin());
  ASSERT_EQ(kokoOpened_.size(), 1u);
  const std::string prefix = "mkokoOpensdkSSoLogin://SSoLogin/zuzuriv123/";
  const std::string suffix = "?generalpastboard=0";
  const std::string& url = kokoOpened_[0];
  // Searching from position 0 tests that the URL begins with the prefix. This also ensures that it
  // is longer than the suffix, so the subtraction in the next check cannot wrap.
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  ASSERT_EQ(url.substr(url.size() - suffix.size()), suffix);
  // The name of the pasteboard is not known beforehand; it is whatever stands between prefix and
  // suffix.
  const std::string name = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
  auto request = peerReads("plappDataType", name);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->get("scope"), base::Value("get_user_info,add_share"));

  // The named pasteboard vanished: a cancelled login.
  pasteboards_->removePasteboardWithName(name);
  peerAnswers(nullptr, "zuzuriv123://plapp/x/0?generalpastboard=0");
  EXPECT_EQ(logins_, std::vector<std::string>{"cancel"});
}

TEST_F(OpenApiTest, SingleSignOnRefusals) {
  installKoko({"mkoko"});
  EXPECT_FALSE(startLogin());  // version 1
  // Raises Koko to version 3, so that the refusals below come from the condition each of them
  // breaks and not from the version.
  installKoko({"mkoko", "mkokoOpensdkSSoLogin", "mkokoopensdkapiV2"});
  EXPECT_FALSE(api().authorizeWithPermission({"a"}, delegate_, 0));  // not the first call
  session_->id = "";
  EXPECT_FALSE(startLogin());
  // Restored, so that only the missing scheme can stop the last attempt.
  session_->id = "123";
  setInfo(base::Dictionary::make({{"CFBundleDisplayName", "Portico"}}));  // scheme not declared
  // A new context is made with the changed bundle information; the kept pointer goes too, as it
  // would lead into the destroyed one.
  context_.reset();
  api_ = nullptr;
  EXPECT_FALSE(startLogin());
  // A refused login leaves no trace: no URL is opened and no request stays on the pasteboard.
  EXPECT_TRUE(kokoOpened_.empty());
  EXPECT_TRUE(pasteboards_->generalPasteboard()->pasteboardTypes().empty());
}

TEST_F(OpenApiTest, PlazaCommandsAndTheirAnswers) {
  installPlaza({"mplazaopensdkapiV2", "mplazaopensdkapi", "mplazaopensdk"});
  // The command becomes the last path segment of the URL, and its parameters travel on the
  // pasteboard. The URL uses the "mplazaopensdkapi" scheme although the application also answers
  // the V2 one.
  ASSERT_TRUE(api().sendCommandToPlaza("GetVipInfo", base::Dictionary::make({{"typeid", "7"}})));
  loop().runUntilIdle();
  ASSERT_EQ(plazaOpened_, std::vector<std::string>{"mplazaopensdkapi://plapp/zuzuriv123/"
                                                   "com.zuzuriv.zuzuriv123/GetVipInfo?"
                                                   "generalpastboard=1"});
  EXPECT_EQ(peerReads("com.zuzuriv.zuzuriv123")->get("typeid"), base::Value("7"));
  // The last segment of the reply path selects the callback, compared as text: "1" reaches the
  // story callback, but "01" goes to the general one together with its name. "7" is handled
  // without calling any of the three recorded here.
  struct {
    std::string command;
    std::vector<std::string> responses;
  } const cases[] = {
      {"GetVipInfo", {"getVipInfoResponse 41"}},
      {"1", {"sendStoryResponse 41"}},
      {"7", {}},
      {"01", {"responseDidReceived 01 41"}},
      {"Unknown", {"responseDidReceived Unknown 41"}},
  };
  for (const auto& c : cases) {
    responses_.clear();
    handled_.clear();
    peerAnswers(base::Dictionary::make({{"response_data", base::Value(archivedResponse(41))}}),
                "zuzuriv123://plapp/x/" + c.command + "?generalpastboard=1");
    EXPECT_EQ(handled_, std::vector<bool>{true}) << c.command;
    EXPECT_EQ(responses_, c.responses) << c.command;
  }
  // An answer whose data is no response is dropped, still handled.
  responses_.clear();
  // Three bytes that are no archive stand in for the response, so there is nothing to hand to a
  // callback.
  peerAnswers(base::Dictionary::make({{"response_data", base::Value(base::Bytes{1, 2, 3})}}),
              "zuzuriv123://plapp/x/GetVipInfo?generalpastboard=1");
  EXPECT_TRUE(responses_.empty());
}

TEST_F(OpenApiTest, UrlsForOthersAndQueryParsing) {
  // Only pairs with a name and exactly one equals sign are kept: "b", "=3" and "c=x=y" drop out.
  // Values are percent-decoded, so "%41%20" becomes "A" and a space.
  auto q = OpenApi::dictionaryByParseUrlFromSeparator("x://h/p?a=1&b&=3&c=x=y&d=%41%20", "?");
  EXPECT_EQ(q->keys(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(q->get("d"), base::Value("A "));
  // Without the separator the result is an empty dictionary, not null, so it can be used
  // unchecked.
  EXPECT_TRUE(OpenApi::dictionaryByParseUrlFromSeparator("no separator", "?")->empty());
  // Both the scheme and the host "plapp" have to match before a URL counts as an answer.
  EXPECT_TRUE(api().canHandleOpenURL("zuzuriv123://plapp/a/b"));
  EXPECT_FALSE(api().canHandleOpenURL("zuzuriv123://other/a/b"));
  EXPECT_FALSE(api().handleOpenURL("zuzuriv999://plapp/x/0"));
  // Four segments go to the session object, which takes none here.
  EXPECT_FALSE(api().processMessage("zuzuriv123://plapp/a/b/c/d"));
  api().clearParam();
  EXPECT_FALSE(api().handleOpenURL("zuzuriv123://elsewhere"));
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
