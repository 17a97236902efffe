/*
 * Runs the sharing SDK against a fake Hallo application, joined by a router and a pasteboard
 * server in a temporary folder. A message travels as an archived record on the general pasteboard,
 * and a URL opened on the receiver's scheme tells it to look there; answers come back the same way
 * on our scheme. Besides the message, the record holds details of the sharing applications and the
 * user's text that it displaced. URLs are delivered from a fake run loop, so a test has to call
 * runUntilIdle before it checks what arrived.
 */
#include "sdk/hallo/HLAPIManager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/media/Image.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/KeyedArchiver.h"
#include "tests/support/FakeHalloApp.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

namespace portico::sdk::hallo {
namespace {

using message::HLBaseResp;
using message::SendOAuthToHLReq;
using message::SendOAuthToHLResp;
using message::ShowMessageFromHLReq;

// Serves both as the registered id and as the URL scheme on which Hallo answers.
constexpr const char* kAppId = "hl4b1f0c2e";

// One call of the SDK's problem log. related is the class name of the object concerned, or "-"
// when the log was given none.
struct Report {
  std::string text;
  std::string related;
  std::string appId;
};

// The application with its Hallo SDK and Hallo installed beside it.
class HLAPIManagerTest : public portico::testing::PlatformFixture {
 protected:
  HLAPIManagerTest() {
    pasteboards_ = *platform::PasteboardServer::create(pasteboardFolder_.path());
    router_ = std::make_shared<platform::AppRouter>(platform().mainRunLoop, "com.portico.demo");
    router_->setOwnURLSchemes({kAppId, std::string(kAppId) + "x"});
    // Captures this instead of the manager, because manager_ is not assigned until later in this
    // constructor; no URL may be delivered before then.
    router_->setIncomingURLHandler([this](const std::string& url, const std::string&) {
      handled_.push_back(manager_->handleOpenURL(url, delegate_));
    });
    hallo_ = std::make_unique<testing::FakeHalloApp>(router_, pasteboards_);
    HalloServices services;
    services.pasteboards = pasteboards_;
    services.appRouter = router_;
    services.bundle = std::make_shared<platform::Bundle>(
        bundleFolder_.path(),
        base::Dictionary::make({{"CFBundleDisplayName", base::Value("Portico")}}));
    services.problemLog = [this](const std::string& text, const HLObject* related,
                                 const std::string& appId, bool) {
      reports_.push_back({text, related ? related->className() : "-", appId});
    };
    HalloSettings settings;
    // Registering exactly this id switches the manager into Hallo's own role.
    settings.halloAppId = "00000000-1111-2222-3333-444444444444";
    manager_ = std::make_unique<HLAPIManager>(std::move(services), std::move(settings));
    // Replies are noted as code and text, such as "-2 cancelled", and requests as the bare word
    // "request", so one list shows both in order of arrival.
    delegate_.onReceiveResponse = [this](const SendMessageToHLResp& r) {
      responses_.push_back(std::to_string(r.code) + " " + r.errDescription);
    };
    delegate_.onReceiveRequest = [this] { responses_.push_back("request"); };
  }

  std::shared_ptr<platform::Pasteboard> general() { return pasteboards_->generalPasteboard(); }

  // Goes through make, which fills in the sender's id from the current registration. Call it after
  // registerApp, or the request has no sender and is refused.
  std::shared_ptr<message::SendMessageToHLReq> textShare(std::string text) {
    auto request = manager_->make<message::SendMessageToHLReq>();
    request->bText = true;
    request->text = std::move(text);
    return request;
  }

  portico::testing::TempDir pasteboardFolder_, bundleFolder_;
  std::shared_ptr<platform::PasteboardServer> pasteboards_;
  std::shared_ptr<platform::AppRouter> router_;
  std::unique_ptr<testing::FakeHalloApp> hallo_;
  std::unique_ptr<HLAPIManager> manager_;
  HLApiDelegate delegate_;
  std::vector<std::string> responses_;
  // What handleOpenURL returned for URLs that came through the router; calls a test makes itself
  // are not recorded here.
  std::vector<bool> handled_;
  std::vector<Report> reports_;
};

TEST_F(HLAPIManagerTest, RegistrationAndHalloMode) {
  EXPECT_TRUE(manager_->registerApp(""));
  EXPECT_EQ(manager_->appID(), "");
  EXPECT_TRUE(manager_->registerApp("00000000-1111-2222-3333-444444444444"));
  EXPECT_TRUE(manager_->isHalloApp());
  // In Hallo's role the registered id gives way to the fixed name "halloopenapi". That name is the
  // sender of what Hallo makes and the target of what an ordinary application makes. A response
  // made by Hallo has no target until the caller sets one.
  EXPECT_EQ(manager_->appID(), "halloopenapi");
  auto inHallo = manager_->make<message::SendMessageToHLResp>();
  EXPECT_EQ(inHallo->fromAppID, "halloopenapi");
  EXPECT_FALSE(inHallo->toAppID);
  EXPECT_TRUE(manager_->registerApp(kAppId));
  EXPECT_FALSE(manager_->isHalloApp());
  EXPECT_EQ(manager_->make<SendOAuthToHLReq>()->toAppID, "halloopenapi");
}

TEST_F(HLAPIManagerTest, EntryPointsFollowTheInstalledSchemes) {
  EXPECT_TRUE(manager_->isHLAppInstalled());
  EXPECT_TRUE(manager_->isHLAppSupportApi());
  EXPECT_TRUE(manager_->isHLAppSupportOAuth());
  EXPECT_TRUE(manager_->isHLAppSupportFav());
  router_->removeApp("com.hallo.app");
  // This Hallo owns the plain "hallo" scheme alone. That is enough to count as installed and to be
  // opened, but the API and favourites checks need more and turn false.
  hallo_ = std::make_unique<testing::FakeHalloApp>(router_, pasteboards_,
                                                   std::vector<std::string>{"hallo"});
  EXPECT_TRUE(manager_->isHLAppInstalled());
  EXPECT_FALSE(manager_->isHLAppSupportApi());
  EXPECT_FALSE(manager_->isHLAppSupportFav());
  EXPECT_TRUE(manager_->openHLApp());
  loop().runUntilIdle();
  ASSERT_EQ(hallo_->opened().size(), 1u);
  EXPECT_EQ(hallo_->opened()[0].url, "hallo://product=hallo");
}

TEST_F(HLAPIManagerTest, ShareReachesHalloAndItsAnswerComesBack) {
  manager_->registerApp(kAppId);
  // Writing the record will wipe this text from the pasteboard, so sendReq has to carry it along
  // under dictInfoTempPasteStr.
  general()->setString("user text");
  auto request = textShare("hello");
  request->scene = 1;
  ASSERT_TRUE(manager_->sendReq(*request));
  loop().runUntilIdle();
  ASSERT_EQ(hallo_->opened().size(), 1u);
  EXPECT_EQ(hallo_->opened()[0].url, "halloopenapi://product=hallo");
  base::DictionaryRef record = hallo_->opened()[0].record;
  ASSERT_NE(record, nullptr);
  base::DictionaryRef data = record->get("dictInfoData").asDictionary();
  ASSERT_NE(data, nullptr);
  // The number under "type" tells the receiver which message it has. In these tests 1 is a share,
  // 2 a request from Hallo, 3 the reply to a share and 6 an OAuth answer; 9 matches nothing.
  EXPECT_EQ(data->get("type").asInt64(), 1);
  EXPECT_EQ(*data->get("text").asString(), "hello");
  EXPECT_EQ(data->get("bText").asBool(), true);
  EXPECT_EQ(data->get("scene").asInt64(), 1);
  EXPECT_EQ(*data->get("fromAppID").asString(), kAppId);
  EXPECT_EQ(*data->get("toAppID").asString(), "halloopenapi");
  EXPECT_EQ(*record->get("dictInfoTempPasteStr").asString(), "user text");
  base::DictionaryRef apps = record->get("dictInfoApp").asDictionary();
  ASSERT_NE(apps, nullptr);
  base::DictionaryRef entry = apps->get(kAppId).asDictionary();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry->get("appName").asString(), "Portico");
  EXPECT_EQ(*entry->get("appID").asString(), kAppId);
  // The pasteboard's contents were replaced by the record.
  EXPECT_FALSE(general()->string());

  // Hallo answers with a type-3 record on our scheme (a longer scheme that begins with the id).
  auto reply = base::Dictionary::make({{"type", base::Value(3)},
                                       {"code", base::Value(-2)},
                                       {"errDescription", base::Value("cancelled")},
                                       {"fromAppID", base::Value("halloopenapi")},
                                       {"toAppID", base::Value(kAppId)}});
  // The earlier record is passed along with the reply, so the application entries are still in it
  // when the message is taken out.
  hallo_->answer(std::string(kAppId) + "x", reply, record);
  loop().runUntilIdle();
  EXPECT_EQ(handled_, std::vector<bool>{true});
  EXPECT_EQ(responses_, std::vector<std::string>{"-2 cancelled"});
  base::DictionaryRef after = hallo_->readRecord();
  ASSERT_NE(after, nullptr);
  // Handling removes the message, so the same reply cannot be delivered twice, but it writes the
  // rest of the record back.
  EXPECT_FALSE(after->contains("dictInfoData"));
  EXPECT_TRUE(after->contains("dictInfoApp"));
}

TEST_F(HLAPIManagerTest, OAuthAnswerIsNotAShareReply) {
  manager_->registerApp(kAppId);
  auto oauth = manager_->make<SendOAuthToHLReq>();
  oauth->scope = "all";
  ASSERT_TRUE(manager_->sendReq(*oauth));
  loop().runUntilIdle();
  ASSERT_EQ(hallo_->opened().size(), 1u);
  EXPECT_EQ(hallo_->opened()[0].url, "halloopenapi://product=hallo");
  EXPECT_EQ(
      *hallo_->opened()[0].record->get("dictInfoData").asDictionary()->get("scope").asString(),
      "all");
  // The full delegate sees the type-6 answer; the facade's passes share replies only.
  std::vector<std::string> seen;
  HLMessageDelegate full;
  full.onReceiveResponse = [&](const HLBaseResp& r) {
    // The cast sorts out any other kind of response, which would show up in the list as "?".
    auto* o = dynamic_cast<const SendOAuthToHLResp*>(&r);
    seen.push_back(o ? *o->authCode + "/" + std::to_string(o->exprieSeonds) : "?");
  };
  auto answer = base::Dictionary::make({{"type", base::Value(6)},
                                        {"authCode", base::Value("AC")},
                                        {"exprieSeonds", base::Value(7200L)}});
  hallo_->answer(kAppId, answer);
  loop().runUntilIdle();
  EXPECT_EQ(handled_, std::vector<bool>{true});
  // The URL counts as handled although this delegate hears nothing: the message was recognised and
  // taken, just not passed on.
  EXPECT_TRUE(responses_.empty());
  // The first pass consumed the answer, so it has to be put on the pasteboard again. The run loop
  // is not run after this, so the router's own delivery cannot take the answer before the direct
  // call below.
  hallo_->answer(kAppId, answer);
  EXPECT_TRUE(manager_->handleOpenURL(std::string(kAppId) + "://product=hallo", full));
  EXPECT_EQ(seen, std::vector<std::string>{"AC/7200"});
}

TEST_F(HLAPIManagerTest, RefusedSharesLeaveThePasteboardAlone) {
  general()->setString("keep");
  // Not registered: no sender id.
  EXPECT_FALSE(manager_->sendReq(*textShare("x")));
  manager_->registerApp(kAppId);
  // Too long: one report with the request.
  EXPECT_FALSE(manager_->sendReq(*textShare(std::string(10241, 'a'))));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].text, "text;10241 > 10240");
  EXPECT_EQ(reports_[0].related, "SendMessageToHLReq");
  EXPECT_EQ(reports_[0].appId, kAppId);
  EXPECT_EQ(general()->string(), "keep");
  // A single type left on the pasteboard shows that the refusal came before any record was written
  // beside the text.
  EXPECT_EQ(general()->pasteboardTypes().size(), 1u);
  // An unreadable record: the send is caught and reported without a related object.
  general()->setData({'n', 'o'}, "pasteBoardDataType");
  EXPECT_FALSE(manager_->sendReq(*textShare("x")));
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1].related, "-");
  // An open that had been queued would not appear in opened() until the loop has run, so the check
  // below would prove nothing without this.
  loop().runUntilIdle();
  EXPECT_TRUE(hallo_->opened().empty());
}

TEST_F(HLAPIManagerTest, HalloNotInstalledStillWritesTheRecord) {
  router_->removeApp("com.hallo.app");
  manager_->registerApp(kAppId);
  // The record is written before the URL is opened, so a false result does not mean that the
  // pasteboard is unchanged.
  EXPECT_FALSE(manager_->sendReq(*textShare("x")));
  EXPECT_NE(hallo_->readRecord(), nullptr);
}

TEST_F(HLAPIManagerTest, IncomingURLsThatAreNotForUs) {
  // Not registered.
  EXPECT_FALSE(manager_->handleOpenURL(std::string(kAppId) + "://product=hallo", delegate_));
  manager_->registerApp(kAppId);
  hallo_->answer("other", base::Dictionary::make({{"type", base::Value(3)}}));
  // A foreign scheme is turned away with the message still in the record, where the application it
  // is meant for can find it.
  EXPECT_FALSE(manager_->handleOpenURL("other://product=hallo", delegate_));
  EXPECT_NE(hallo_->readRecord()->find("dictInfoData"), nullptr);
  // Unknown type: the entry is removed, nothing is delivered.
  hallo_->answer("x", base::Dictionary::make({{"type", base::Value(9)}}));
  EXPECT_FALSE(manager_->handleOpenURL(std::string(kAppId) + "://", delegate_));
  EXPECT_EQ(hallo_->readRecord()->find("dictInfoData"), nullptr);
  // Not an archive: left as it is.
  general()->setData({'n', 'o'}, "pasteBoardDataType");
  EXPECT_FALSE(manager_->handleOpenURL(std::string(kAppId) + "://", delegate_));
  EXPECT_EQ(general()->dataForPasteboardType("pasteBoardDataType"), (base::Bytes{'n', 'o'}));
  EXPECT_TRUE(responses_.empty());
}

TEST_F(HLAPIManagerTest, SavedTextComesBackOnlyToAnEmptyPasteboard) {
  manager_->registerApp(kAppId);
  // Stands for a record left by an earlier share that moved the user's text aside.
  auto saved = base::Dictionary::make({{"dictInfoTempPasteStr", base::Value("old text")}});
  auto request = base::Dictionary::make({{"type", base::Value(2)}});
  hallo_->answer("x", request, saved);
  // Nothing is needed after "://": the scheme decides whether the URL is ours, and the message
  // comes from the pasteboard.
  EXPECT_TRUE(manager_->handleOpenURL(std::string(kAppId) + "://", delegate_));
  EXPECT_EQ(general()->string(), "old text");
  EXPECT_EQ(responses_, std::vector<std::string>{"request"});
  hallo_->answer("x", request, saved);
  general()->setString("mine");
  // Text that the user has copied since then wins. The request is still handled, but "old text"
  // does not replace "mine".
  EXPECT_TRUE(manager_->handleOpenURL(std::string(kAppId) + "://", delegate_));
  EXPECT_EQ(general()->string(), "mine");
}

TEST_F(HLAPIManagerTest, HalloModeAnswersTheThirdParty) {
  manager_->registerApp("00000000-1111-2222-3333-444444444444");
  std::vector<std::string> opened;
  router_->installApp({"com.third", {"thirdapp"}, [&](const std::string& url, const std::string&) {
                         opened.push_back(url);
                       }});
  auto response = manager_->make<message::SendMessageToHLResp>();
  EXPECT_FALSE(manager_->sendResp(*response));  // no target yet
  response->toAppID = "thirdapp";
  EXPECT_TRUE(manager_->sendResp(*response));
  auto show = manager_->make<ShowMessageFromHLReq>();
  show->toAppID = "thirdapp";
  EXPECT_TRUE(manager_->sendReq(*show));
  loop().runUntilIdle();
  EXPECT_EQ(opened,
            (std::vector<std::string>{"thirdapp://product=hallo", "thirdapp://product=hallo"}));
}

}  // namespace
}  // namespace portico::sdk::hallo

namespace portico::sdk::hallo {
namespace {

// Writes a square of one uniform colour. Each pixel takes four bytes, so a side of 400 needs
// 640,000; starting from size_t keeps the product out of 32-bit arithmetic.
void writePNG(const std::filesystem::path& path, uint32_t side) {
  auto image = platform::Image::fromRGBA(side, side, base::Bytes(size_t{side} * side * 4, 0x80));
  auto png = image->PNGRepresentation();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

TEST(HLAppEntryTest, TheTallestIconUnder160PointsGoesToHallo) {
  portico::testing::TempDir bundleFolder, pasteboardFolder;
  writePNG(bundleFolder.path() / "small.png", 120);     // 120 points
  writePNG(bundleFolder.path() / "mid@2x.png", 300);    // 150 points
  writePNG(bundleFolder.path() / "big@2x.png", 400);    // 200 points: too big
  writePNG(bundleFolder.path() / "other@2x.png", 300);  // as tall as mid: the first stays
  std::filesystem::path junk = bundleFolder.path() / "broken.png";
  std::ofstream(junk) << "not a picture";
  // Names are given both with and without their ending, and either form has to be found. The file
  // that cannot be decoded comes first and the name without a file last, so neither may end the
  // search.
  auto files =
      base::makeArray({base::Value("broken"), base::Value("small.png"), base::Value("big@2x"),
                       base::Value("mid@2x.png"), base::Value("other@2x"), base::Value("missing")});
  auto info = base::Dictionary::make(
      {{"CFBundleDisplayName", base::Value("Portico")},
       {"CFBundleIcons",
        base::makeDictionary(
            {{"CFBundlePrimaryIcon", base::makeDictionary({{"CFBundleIconFiles", files}})}})}});
  auto loop = std::make_shared<platform::FakeRunLoop>();
  HalloServices services;
  services.pasteboards = *platform::PasteboardServer::create(pasteboardFolder.path());
  services.appRouter = std::make_shared<platform::AppRouter>(loop, "com.portico.demo");
  services.bundle = std::make_shared<platform::Bundle>(bundleFolder.path(), info);
  // Has to exist before sendReq, which returns false when no Hallo is installed.
  testing::FakeHalloApp hallo(services.appRouter, services.pasteboards);
  HLAPIManager manager(services);
  // Without Hallo's own id in the settings, no id (not even an empty one) is Hallo's.
  manager.registerApp("");
  EXPECT_FALSE(manager.isHalloApp());
  manager.registerApp("hlapp");
  auto request = manager.make<message::SendMessageToHLReq>();
  request->bText = true;
  request->text = "t";
  ASSERT_TRUE(manager.sendReq(*request));
  // The loop is never run in this test: the record is already on the pasteboard when sendReq
  // returns, so it can be read without waiting for the URL.
  base::DictionaryRef entry =
      hallo.readRecord()->get("dictInfoApp").asDictionary()->get("hlapp").asDictionary();
  ASSERT_NE(entry, nullptr);
  base::Value icon = entry->get("appIcon");
  ASSERT_TRUE(icon.isData());
  auto decoded = platform::Image::decode(*icon.asData());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixelWidth(), 300u);

  // A thumbnail set from an image is its JPEG.
  message::HLMediaMessage media;
  // A null image is accepted and leaves the thumbnail unset.
  media.setThumbImage(nullptr);
  EXPECT_FALSE(media.thumbData);
  media.setThumbImage(&decoded.value());
  ASSERT_TRUE(media.thumbData);
  EXPECT_EQ(platform::Image::decode(*media.thumbData)->pixelHeight(), 300u);
}

}  // namespace
}  // namespace portico::sdk::hallo

namespace portico::sdk::hallo {
namespace {

TEST_F(HLAPIManagerTest, HostCacheKeepsTheSharingApplications) {
  manager_->registerApp(kAppId);
  auto icon = platform::Image::fromRGBA(2, 2, base::Bytes(16, 9))->PNGRepresentation();
  // Three cases in one record: a1 is new to the host, a2 is one the host says it has cached, and
  // a3 is not a dictionary. Only a1 should be offered for storing.
  auto apps = base::makeDictionary({{"a1", base::makeDictionary({{"appName", base::Value("One")},
                                                                 {"appIcon", base::Value(*icon)}})},
                                    {"a2", base::makeDictionary({{"appName", base::Value("Two")}})},
                                    {"a3", base::Value("not an entry")}});
  hallo_->answer("x", nullptr, base::Dictionary::make({{"dictInfoApp", apps}}));
  loop().runUntilIdle();
  auto cache = std::make_shared<HLAppCacheDelegate>();
  std::vector<std::string> stored, single;
  // The host's answer to saveAppInfos. While it is false the entries stay in the record and can be
  // offered again; once it is true they are removed.
  bool accept = false;
  cache->appInfoCached = [](const std::string& id) { return id == "a2"; };
  cache->saveAppInfos = [&](const std::vector<HLShareAppInfo>& infos) {
    for (auto& i : infos) {
      stored.push_back(i.appID + "/" + i.appName.value_or("-") + (i.appIcon ? "/icon" : ""));
    }
    return accept;
  };
  cache->saveAppInfo = [&](const HLShareAppInfo& i) { single.push_back(i.appID); };
  // Setting the delegate offers the entries at once, so stored is already filled on the next line
  // without a call to saveAppInfos.
  manager_->setCacheDelegate(cache);
  EXPECT_EQ(stored, std::vector<std::string>{"a1/One/icon"});
  EXPECT_TRUE(hallo_->readRecord()->contains("dictInfoApp"));
  // A lookup by id works from the record even for an application that the host has cached, and
  // hands the result to saveAppInfo. The unusable a3 gives nothing and is not handed over, so
  // single holds a2 alone.
  auto two = manager_->infoFromAppID("a2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->appName, "Two");
  EXPECT_FALSE(manager_->infoFromAppID("a3"));
  EXPECT_EQ(single, std::vector<std::string>{"a2"});
  accept = true;
  // The second offer is accepted, and the whole dictInfoApp entry goes, including a2 and a3, which
  // were not part of the offer.
  manager_->saveAppInfos();
  EXPECT_FALSE(hallo_->readRecord()->contains("dictInfoApp"));
}

}  // namespace
}  // namespace portico::sdk::hallo

namespace portico::sdk::hallo {
namespace {

// The sharing plug-in's road: the facade's plain request becomes the SDK's message, and the
// record Hallo reads carries every field the plug-in set.
TEST_F(HLAPIManagerTest, FacadeShareCarriesThePlugInsRequest) {
  // Calls go through the base interface here, which takes the facade's plain structs; the other
  // tests pass the SDK's own message objects to the manager.
  HLApiFacade& facade = *manager_;
  facade.registerApp(kAppId);
  EXPECT_TRUE(facade.isHLAppInstalled());

  // Without the message:: prefix this is the facade's struct, not the SDK class of the same name.
  // No sender is set on it, yet the record must carry kAppId, so the id is added when the request
  // is converted.
  SendMessageToHLReq share;
  share.scene = 1;
  share.message.emplace();
  share.message->title = "Title";
  // An empty description has to arrive as an empty text and not be left out; the check below
  // dereferences it.
  share.message->description = "";
  // These bytes are compared unchanged at the other end, so a thumbnail given as data must not be
  // encoded again on the way.
  share.message->thumbData = base::Bytes{0xff, 0xd8, 0xff};
  share.message->mediaObject = HLWebpageObject{"http://example.com/page"};
  ASSERT_TRUE(facade.sendReq(share));
  loop().runUntilIdle();
  ASSERT_EQ(hallo_->opened().size(), 1u);
  EXPECT_EQ(hallo_->opened()[0].url, "halloopenapi://product=hallo");
  base::DictionaryRef data = hallo_->opened()[0].record->get("dictInfoData").asDictionary();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->get("type").asInt64(), 1);
  // The flag was not set on the struct, but the record still states it as false.
  EXPECT_EQ(data->get("bText").asBool(), false);
  EXPECT_EQ(data->get("scene").asInt64(), 1);
  EXPECT_EQ(*data->get("fromAppID").asString(), kAppId);
  base::DictionaryRef media = data->get("message").asDictionary();
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(*media->get("title").asString(), "Title");
  EXPECT_EQ(*media->get("description").asString(), "");
  EXPECT_EQ(*media->get("thumbData").asData(), (base::Bytes{0xff, 0xd8, 0xff}));
  base::DictionaryRef object = media->get("mediaObject").asDictionary();
  ASSERT_NE(object, nullptr);
  // The kind of media object travels as a number beside its fields, and a web page is 4.
  EXPECT_EQ(object->get("mediaType").asInt64(), 4);
  EXPECT_EQ(*object->get("webpageUrl").asString(), "http://example.com/page");

  // A text share that breaks Hallo's limit is refused like the SDK's own request.
  SendMessageToHLReq text;
  text.bText = true;
  // One more than the 10240 allowed, so this sits just past the edge.
  text.text = std::string(10241, 'a');
  EXPECT_FALSE(facade.sendReq(text));

  router_->removeApp("com.hallo.app");
  // The same manager said true before the removal, so the answer has to be looked up on each call
  // and not remembered.
  EXPECT_FALSE(facade.isHLAppInstalled());
}

}  // namespace
}  // namespace portico::sdk::hallo
