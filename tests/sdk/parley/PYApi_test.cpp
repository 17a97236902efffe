/*
 * Drives the SDK's link to a fake Parley application from both ends: requests go out as URLs, some
 * with a record on a pasteboard, and replies come back as URLs, again with or without a record.
 * The fixture joins the real API object to a router and turns each typed reply into a short text,
 * so a test compares whole sequences of replies at once. A record has to be on the pasteboard
 * before its URL is delivered, because handling the URL is what reads and removes it. The last
 * tests go through the facade and its plainer types, and check how settings fall back to defaults.
 */
#include "sdk/parley/PYApi.h"

#include "base/Text.h"
#include "platform/ipc/AppRouter.h"
#include "platform/json/JSONSerialization.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "sdk/parley/AppCommunicate.h"
#include "sdk/parley/ParleyApiUtil.h"
#include "tests/sdk/stats/StatsFixture.h"

namespace portico::sdk::parley {
namespace {

namespace m = message;

// Plays three parts: the id given to registerApp, the URL scheme that replies arrive on, and the
// key of our record in the dictionary on the pasteboard.
constexpr const char* kId = "py1";

// The application with its Parley SDK, and a fake Parley application installed beside it: it
// records the URLs it is opened with and reads the records off the real pasteboard store.
class PYApiTest : public stats::StatsFixture {
 protected:
  // Handlers are set up before any API object exists; the incoming one reaches it through api(),
  // so a delivered URL builds it when the test has not done so yet.
  PYApiTest() {
    router_ = std::make_shared<platform::AppRouter>(platform().mainRunLoop, "com.portico.demo");
    router_->setOwnURLSchemes({kId});
    router_->installApp(
        {"com.parley.app", {"parley"}, [this](const std::string& url, const std::string&) {
           parleyOpened_.push_back(url);
         }});
    router_->setIncomingURLHandler([this](const std::string& url, const std::string&) {
      handled_.push_back(api().handleOpenURL(url, &delegate_));
    });
    // Each reply becomes one line of text made of its kind, its error code and its optional
    // values, with "-" for a value that is absent. That keeps an absent value apart from an empty
    // string, which would leave nothing between the spaces.
    delegate_.onResp = [this](const m::BaseResp& r) {
      if (auto* share = dynamic_cast<const m::SendMessageToPYResp*>(&r)) {
        replies_.push_back("share " + std::to_string(r.errCode) + " " + share->lang.value_or("-") +
                           " " + share->country.value_or("-"));
      } else if (auto* auth = dynamic_cast<const m::SendAuthResp*>(&r)) {
        replies_.push_back("auth " + std::to_string(r.errCode) + " " + auth->code.value_or("-") +
                           " " + auth->state.value_or("-"));
      } else if (auto* pay = dynamic_cast<const m::PayResp*>(&r)) {
        replies_.push_back("pay " + std::to_string(r.errCode) + " " + pay->returnKey.value_or("-") +
                           " " + r.errStr.value_or("-"));
      } else if (auto* cards = dynamic_cast<const m::AddCardToPYCardPackageResp*>(&r)) {
        // Cards are appended as id/state after the error code, so a reply with an empty list is
        // just "cards 1".
        std::string text = "cards " + std::to_string(r.errCode);
        for (auto& c : *cards->cardAry) text += " " + *c.cardId + "/" + std::to_string(c.cardState);
        replies_.push_back(text);
      }
    };
    // Requests from Parley are kept as type names; the tests rely on how many there are, not on
    // the text, which differs between compilers.
    delegate_.onReq = [this](const m::BaseReq& r) { requests_.push_back(typeid(r).name()); };
  }

  // Builds and registers the API object on the first call and returns the same one afterwards.
  // State it keeps between calls, such as an account waiting for the next response, therefore
  // lasts for the whole test.
  PYApi& api() {
    if (!api_) {
      api_ = std::make_unique<PYApi>(ParleyServices{
          pasteboards_, bundle_, platform().notificationCenter, clock_, device_, router_, nullptr});
      EXPECT_TRUE(api_->registerApp(kId));
    }
    return *api_;
  }
  // The record Parley finds for us: from the general pasteboard (iOS 7 on) or "parley_data".
  base::DictionaryRef recordOnPasteboard(const char* name = nullptr) {
    // A named pasteboard may not exist yet, hence the null check below; a test then sees a missing
    // record instead of a crash.
    auto pasteboard =
        name ? pasteboards_->pasteboardWithName(name, false) : pasteboards_->generalPasteboard();
    if (!pasteboard) return nullptr;
    base::Value all =
        ParleyApiUtil::propertyListFromData(pasteboard->dataForPasteboardType("content"));
    // Null covers two cases: content that is no dictionary, and a dictionary without a record
    // under our id. EXPECT_FALSE on the result thus means that nothing is left for us.
    return all.asDictionary() ? all.asDictionary()->get(kId).asDictionary() : nullptr;
  }
  // Parley answers: its record for us on the general pasteboard, then our reply URL.
  void parleyAnswers(base::DictionaryRef record,
                     const std::string& url = std::string(kId) + "://") {
    // The new dictionary replaces the whole content, so an entry for another application would be
    // lost here. Tests that need such an entry write the pasteboard themselves.
    auto all = base::Dictionary::make({{kId, base::Value(record)}});
    pasteboards_->generalPasteboard()->setData(
        *ParleyApiUtil::dataFromPropertyList(base::Value(all)), "content");
    open(url);
  }
  // Runs the loop after the delivery so that the handler's result and the replies are recorded
  // before the test goes on.
  void open(const std::string& url) {
    router_->deliverIncomingURL(url, "com.parley.app");
    loop().runUntilIdle();
  }
  // Returns the answer of sendReq itself, and drains the loop first so that an accepted request
  // has reached parleyOpened_ by the time the caller looks.
  bool send(const m::BaseReq& request) {
    bool sent = api().sendReq(&request);
    loop().runUntilIdle();
    return sent;
  }

  std::shared_ptr<platform::AppRouter> router_;
  std::unique_ptr<PYApi> api_;
  PYApiInternalDelegate delegate_;
  // URLs the fake Parley was opened with, in order. A refused request adds nothing, so positions
  // count accepted requests only.
  std::vector<std::string> parleyOpened_;
  // One result of handleOpenURL per URL delivered through the router; direct calls to
  // handleOpenURL do not appear here.
  std::vector<bool> handled_;
  std::vector<std::string> replies_;
  std::vector<std::string> requests_;
};

TEST_F(PYApiTest, AShareRoundTripOnTheGeneralPasteboard) {
  m::SendMessageToPYReq req;
  req.bText = true;
  req.text = "hello";
  req.scene = 1;
  ASSERT_TRUE(send(req));
  // The URL carries no content of the message; the text is found in the record that was written to
  // the pasteboard.
  EXPECT_EQ(parleyOpened_, std::vector<std::string>{"parley://app/py1/sendreq/?"});
  base::DictionaryRef record = recordOnPasteboard();
  ASSERT_TRUE(record);
  // A text share is command 1020, while the share with a media message further down is 1010.
  // Numbers are written as strings, so scene 1 is read back as "1".
  EXPECT_EQ(record->get("command"), base::Value("1020"));
  EXPECT_EQ(record->get("title"), base::Value("hello"));
  EXPECT_EQ(record->get("scene"), base::Value("1"));
  EXPECT_EQ(record->get("sdkver"), base::Value("1.5"));

  // The first answer is a refusal with language and country, the second a success without them.
  // Both must give a reply, the absent values showing as "-".
  parleyAnswers(base::Dictionary::make({{"command", base::Value("2010")},
                                        {"result", base::Value("-2")},
                                        {"language", base::Value("de")},
                                        {"country", base::Value("AT")}}));
  parleyAnswers(
      base::Dictionary::make({{"command", base::Value("2020")}, {"result", base::Value("0")}}));
  EXPECT_EQ(replies_, (std::vector<std::string>{"share -2 de AT", "share 0 - -"}));
  // A record is read once.
  open(std::string(kId) + "://");
  // The third URL finds no record, since the second reply took it away, so it is reported as not
  // handled and adds no reply.
  EXPECT_EQ(handled_, (std::vector<bool>{true, true, false}));
}

TEST_F(PYApiTest, BeforeIOS7RecordsTravelOnNamedPasteboardsAndOthersStay) {
  // Any version below 7 selects the named pasteboards, so this has to come before the request is
  // sent.
  device_->setSystemVersion("6.1");
  // Parley's pasteboard is shared between applications. It starts with an entry under another key,
  // so that sending and reading can both be checked against a dictionary that is not ours alone.
  auto data = pasteboards_->pasteboardWithName("parley_data", true);
  auto other = base::Dictionary::make({{"command", base::Value("2020")}});
  data->setData(*ParleyApiUtil::dataFromPropertyList(
                    base::Value(base::Dictionary::make({{"other", base::Value(other)}}))),
                "content");
  m::SendMessageToPYReq req;
  req.message = m::PYMediaMessage::message();
  auto file = m::PYFileObject::object();
  file->fileExtension = "txt";
  file->fileData = base::Bytes{'f', 'i', 'l', 'e'};
  req.message->mediaObject = file;
  ASSERT_TRUE(send(req));
  base::DictionaryRef record = recordOnPasteboard("parley_data");
  ASSERT_TRUE(record);
  // File bytes travel on a pasteboard of their own, "parley_file", and must not be repeated inside
  // the record.
  EXPECT_FALSE(record->contains("fileData"));
  auto bytes =
      pasteboards_->pasteboardWithName("parley_file", false)->dataForPasteboardType("content");
  EXPECT_EQ(bytes, (base::Bytes{'f', 'i', 'l', 'e'}));

  // Parley's reply for us; the entry Parley left for the other application survives our read.
  auto reply =
      base::Dictionary::make({{"command", base::Value("2020")}, {"result", base::Value("0")}});
  // setData replaces the content, so the other application's entry is written again next to our
  // reply.
  data->setData(*ParleyApiUtil::dataFromPropertyList(base::Value(base::Dictionary::make(
                    {{kId, base::Value(reply)}, {"other", base::Value(other)}}))),
                "content");
  open(std::string(kId) + "://");
  EXPECT_EQ(replies_, std::vector<std::string>{"share 0 - -"});
  // Reading takes out our key and writes the rest back. Clearing the whole pasteboard would pass
  // the reply check above but destroy the other application's record.
  base::Value left = ParleyApiUtil::propertyListFromData(data->dataForPasteboardType("content"));
  ASSERT_TRUE(left.asDictionary());
  EXPECT_TRUE(left.asDictionary()->contains("other"));
  EXPECT_FALSE(left.asDictionary()->contains(kId));
}

TEST_F(PYApiTest, RequestURLs) {
  // Accepted and refused requests alternate here. The refusals each differ from a valid request in
  // one field, so the field that caused the refusal is known.
  m::SendAuthReq auth;
  auth.scope = "";
  EXPECT_FALSE(send(auth));
  // The comma, the space and the ampersand must be escaped: a bare "&" would end the scope value
  // and start another parameter. The state is not set and still appears, as an empty "state=".
  auth.scope = "snsapi_userinfo,a b&c";
  ASSERT_TRUE(send(auth));
  m::PayReq pay;
  pay.package = "Sign=PY";
  pay.partnerId = "p";
  pay.prepayId = "pre";
  // Slash and plus are common in Base64 signatures; they have to leave as %2F and %2B, since many
  // readers take a bare plus for a space.
  pay.sign = "s/+";
  pay.nonceStr = "n";
  // Larger than 2147483647, the greatest signed 32-bit value, so a signed conversion anywhere on
  // the way would show as a negative number in the URL.
  pay.timeStamp = 4000000000u;
  ASSERT_TRUE(send(pay));
  pay.sign = "";
  EXPECT_FALSE(send(pay));
  m::JumpToBizProfileReq profile;
  // The longest name that is accepted; one character more is refused below. The empty extMsg does
  // not stop the request and is left out of the URL.
  profile.username = std::string(1024, 'u');
  profile.extMsg = "";
  ASSERT_TRUE(send(profile));
  profile.username = std::string(1025, 'u');
  EXPECT_FALSE(send(profile));
  m::JumpToBizWebviewReq webview;
  webview.tousrname = "t";
  webview.extMsg = "x";
  ASSERT_TRUE(send(webview));
  // Everything else stays as in the accepted request, so the refusal comes from the web type
  // alone.
  webview.webType = 1;
  EXPECT_FALSE(send(webview));
  m::AddCardToPYCardPackageReq cards;
  // 41 cards are too many. Cutting the same list down to one makes it valid, which shows that the
  // cards themselves were fine.
  cards.cardAry.resize(41, m::PYCardItem{0, "c", std::nullopt});
  EXPECT_FALSE(send(cards));
  cards.cardAry.resize(1);
  ASSERT_TRUE(send(cards));
  // Five requests were accepted and five refused; this count proves that no refused request opened
  // Parley. ASSERT is needed because the lines below index up to 4.
  ASSERT_EQ(parleyOpened_.size(), 5u);
  EXPECT_EQ(parleyOpened_[0], "parley://app/py1/auth/?scope=snsapi_userinfo%2Ca%20b%26c&state=");
  EXPECT_EQ(parleyOpened_[1],
            "parley://app/py1/pay/?nonceStr=n&package=Sign%3DPY&partnerId=p&prepayId=pre&"
            "timeStamp=4000000000&sign=s%2F%2B&signType=SHA1");
  EXPECT_EQ(parleyOpened_[2],
            "parley://app/py1/openprofile/?username=" + std::string(1024, 'u') + "&profiletype=0");
  EXPECT_EQ(parleyOpened_[3], "parley://app/py1/jumptobizwebview/?webtype=0&tousername=t&extmsg=x");
  // The card text decodes back to the JSON object Parley reads.
  std::string cardURL = parleyOpened_[4];
  ASSERT_TRUE(cardURL.starts_with("parley://app/py1/cardpackage/?"));
  // The prefix is cut off before unescaping, so what remains is the JSON text alone.
  auto text = base::text::percentUnescape(
      cardURL.substr(std::string("parley://app/py1/cardpackage/?").size()));
  ASSERT_TRUE(text);
  auto json = platform::JSONSerialization::JSONObjectWithData(*text);
  ASSERT_TRUE(json.ok()) << *text;
  // Keys carry the index of the card, so the first card is id0 and ext0. Its missing extension is
  // written as an empty string and not left out.
  EXPECT_EQ(json->asDictionary()->get("id0"), base::Value("c"));
  EXPECT_EQ(json->asDictionary()->get("ext0"), base::Value(""));
}

// These replies carry their whole content in the URL, so no record is placed on the pasteboard.
TEST_F(PYApiTest, ReplyURLs) {
  api();
  const char* urls[] = {
      "py1://oauth?code=c1&state=s",
      "py1://oauth?code=authdeny&state=s",
      "py1://oauth?state=s",
      "py1://oauthx?code=c",
      "py1://pay/?returnKey=k",
      "py1://pay/?returnKey=k&ret=-2&notifyStr=a%20b",
      "py1://cardPackage/"
      "?errCode=3&addCardInfo=%5B%7B%22card_id%22%3A%22x%22%2C%22is_succ%22%3A1%7D%2C%7B%22card_id%"
      "22%3A%22%22%7D%5D",
      "py1://cardPackage/?errCode=1",
      "py1://cardPackage/?addCardInfo=%ZZ",
  };
  for (const char* url : urls) open(url);
  // "authdeny" becomes -4 without a code, and no code at all becomes -1. "oauthx" still counts as
  // an auth reply. A payment without ret is a success, and notifyStr is passed on still escaped.
  // The card list decodes to two objects, of which the one with an empty card_id is dropped. A
  // list that cannot be unescaped gives no cards, and the missing errCode counts as 0.
  EXPECT_EQ(replies_, (std::vector<std::string>{"auth 0 c1 s", "auth -4 - s", "auth -1 - s",
                                                "auth 0 c -", "pay 0 k -", "pay -2 k a%20b",
                                                "cards 3 x/1", "cards 1", "cards 0"}));
  // "py1://pay/" alone is no payment reply: it looks for a record and finds none.
  open("py1://pay/");
  EXPECT_EQ(handled_.back(), false);
}

TEST_F(PYApiTest, RecordsWithoutADelegateStayAndUnknownCommandsAreConsumed) {
  api();
  auto all = base::Dictionary::make(
      {{kId, base::Value(base::Dictionary::make({{"command", base::Value("2020")}}))}});
  pasteboards_->generalPasteboard()->setData(*ParleyApiUtil::dataFromPropertyList(base::Value(all)),
                                             "content");
  // Called directly because the fixture's handler always passes a delegate. Without one the record
  // is left where it is, so a later call with a delegate can still deliver it.
  EXPECT_FALSE(api().handleOpenURL("py1://", nullptr));
  EXPECT_TRUE(recordOnPasteboard());
  // The record with the unknown command replaces the one left above. It is removed and the URL
  // counts as handled, although the delegate hears nothing.
  parleyAnswers(base::Dictionary::make({{"command", base::Value("9999")}}));
  EXPECT_EQ(handled_.back(), true);
  EXPECT_FALSE(recordOnPasteboard());
  EXPECT_TRUE(replies_.empty());
}

TEST_F(PYApiTest, AnAccountFromParleyGoesOutWithTheNextResponseOnly) {
  api();
  // Command 2000 is a request from Parley, so it reaches onReq and not onResp. The API keeps its
  // account for the answer.
  parleyAnswers(base::Dictionary::make(
      {{"command", base::Value("2000")}, {"account", base::Value("conv-1")}}));
  ASSERT_EQ(requests_.size(), 1u);
  // The same object is sent twice, so the difference between the two records can only come from
  // what the API remembers, not from the message.
  m::SendMessageToPYResp resp;
  ASSERT_TRUE(api().sendResp(&resp));
  EXPECT_EQ(recordOnPasteboard()->get("account"), base::Value("conv-1"));
  EXPECT_EQ(recordOnPasteboard()->get("returnFromApp"), base::Value("1"));
  ASSERT_TRUE(api().sendResp(&resp));
  EXPECT_FALSE(recordOnPasteboard()->contains("account"));
}

TEST_F(PYApiTest, BadPasteboardContentGivesNoAndTheNextRecordStillWorks) {
  api();
  auto general = pasteboards_->generalPasteboard();
  // Four kinds of bad content follow, each broken one level deeper: bytes that are no property
  // list, a list that is an array, an entry for us that is a string, and a record whose command is
  // a number. Each must be refused without hindering the valid record at the end.
  general->setData(base::Bytes{'n', 'o', 't'}, "content");
  open("py1://");
  general->setData(*ParleyApiUtil::dataFromPropertyList(base::Value(base::Array::make())),
                   "content");
  open("py1://");
  general->setData(*ParleyApiUtil::dataFromPropertyList(
                       base::Value(base::Dictionary::make({{kId, base::Value("not a record")}}))),
                   "content");
  open("py1://");
  parleyAnswers(base::Dictionary::make({{"command", base::Value(2020)}}));  // wrong kind
  parleyAnswers(base::Dictionary::make({{"command", base::Value("2020")}}));
  // The numeric 2020 is not converted to "2020", so the fourth URL is refused as well.
  EXPECT_EQ(handled_, (std::vector<bool>{false, false, false, false, true}));
  EXPECT_EQ(replies_, std::vector<std::string>{"share 0 - -"});
}

TEST_F(PYApiTest, TheFacadeMapsRepliesForTheApplication) {
  api();
  std::vector<std::string> seen;
  PYApiDelegate delegate;
  // The facade hands over a variant of plain structs with plain strings, whereas the SDK's own
  // delegate receives class objects with optional values.
  delegate.onResp = [&](const PYResp& response) {
    if (auto* pay = std::get_if<parley::PayResp>(&response))
      seen.push_back("pay " + pay->returnKey);
    if (auto* auth = std::get_if<parley::SendAuthResp>(&response))
      seen.push_back("auth " + auth->code);
  };
  PYApiFacade& facade = api();
  EXPECT_TRUE(facade.handleOpenURL("py1://pay/?returnKey=k&ret=0", delegate));
  EXPECT_TRUE(facade.handleOpenURL("py1://oauth?code=c&state=s", delegate));
  // A well-formed auth reply under a foreign scheme is refused before the delegate is called, so
  // seen stays at two entries.
  EXPECT_FALSE(facade.handleOpenURL("other://oauth?code=c", delegate));
  EXPECT_EQ(seen, (std::vector<std::string>{"pay k", "auth c"}));
  EXPECT_TRUE(api().isPYAppInstalled());
  // The answer follows the router's present state: it turns false as soon as the application is
  // removed, with the same API object.
  router_->removeApp("com.parley.app");
  EXPECT_FALSE(api().isPYAppInstalled());
}

}  // namespace
}  // namespace portico::sdk::parley

namespace portico::sdk::parley {
namespace {

// Adds nothing to the fixture; the separate name groups the tests that start from the facade's
// request types.
class PYApiFacadeRequestsTest : public PYApiTest {};

TEST_F(PYApiFacadeRequestsTest, ThePluginsRequestsGoOutAsTheSdksOwn) {
  PYApiFacade& facade = api();
  EXPECT_TRUE(facade.isPYAppInstalled());
  // Although the fixture has a method api(), the name before "::" is looked up among namespaces
  // and types only, so api:: here means the namespace.
  api::SendMessageToPYReq share;
  api::PYMediaMessage message;
  message.title = "T";
  message.description = "D";
  message.mediaObject = api::PYWebpageObject{"http://w/page"};
  share.scene = 1;
  share.message = message;
  EXPECT_TRUE(facade.sendReq(api::PYReq(share)));
  loop().runUntilIdle();
  ASSERT_EQ(parleyOpened_, std::vector<std::string>{"parley://app/py1/sendreq/?"});
  base::DictionaryRef record = recordOnPasteboard();
  ASSERT_TRUE(record);
  // The web page makes this a media share, hence 1010, and its address ends up under mediaUrl. The
  // record matches what the SDK's own message classes would write.
  EXPECT_EQ(record->get("command"), base::Value("1010"));
  EXPECT_EQ(record->get("title"), base::Value("T"));
  EXPECT_EQ(record->get("description"), base::Value("D"));
  EXPECT_EQ(record->get("mediaUrl"), base::Value("http://w/page"));
  EXPECT_EQ(record->get("scene"), base::Value("1"));

  api::PayReq pay;
  pay.partnerId = "p";
  pay.prepayId = "pre";
  pay.package = "Sign=PY";
  pay.nonceStr = "n";
  pay.sign = "s";
  pay.timeStamp = 4000000000u;
  EXPECT_TRUE(facade.sendReq(api::PYReq(pay)));
  EXPECT_TRUE(facade.sendReq(api::PYReq(api::SendAuthReq{"snsapi_userinfo", "st"})));
  loop().runUntilIdle();
  // Three URLs because the share's is still first; the payment and the authorization follow in the
  // order they were sent.
  ASSERT_EQ(parleyOpened_.size(), 3u);
  EXPECT_EQ(parleyOpened_[1],
            "parley://app/py1/pay/?nonceStr=n&package=Sign%3DPY&partnerId=p&prepayId=pre&"
            "timeStamp=4000000000&sign=s&signType=SHA1");
  EXPECT_EQ(parleyOpened_[2], "parley://app/py1/auth/?scope=snsapi_userinfo&state=st");
}

TEST(ParleySettingsTest, RegistrationsNameTheAuthorizationPagesAndTheStore) {
  // Null registrations are allowed and give the defaults: no authorization address at all, but a
  // store address.
  ParleySettings defaults = ParleySettings::fromRegistrations(nullptr);
  EXPECT_EQ(defaults.webAuthURL, std::nullopt);
  EXPECT_EQ(defaults.storeURL, "http://itunes.apple.com");
  ParleySettings set = ParleySettings::fromRegistrations(
      base::Dictionary::make({{"ParleyWebAuthURL", base::Value("https://auth.test")},
                              {"ParleyStoreURL", base::Value("http://store.test")}}));
  EXPECT_EQ(set.webAuthURL, "https://auth.test");
  EXPECT_EQ(set.storeURL, "http://store.test");
  // An empty authorization address is kept (and means none); an empty store keeps the default.
  ParleySettings empty = ParleySettings::fromRegistrations(base::Dictionary::make(
      {{"ParleyWebAuthURL", base::Value("")}, {"ParleyStoreURL", base::Value("")}}));
  EXPECT_EQ(empty.webAuthURL, "");
  EXPECT_EQ(empty.storeURL, "http://itunes.apple.com");
}

}  // namespace
}  // namespace portico::sdk::parley
