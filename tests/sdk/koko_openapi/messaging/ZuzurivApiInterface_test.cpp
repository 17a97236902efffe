/*
 * Drives the exchange of messages between this application and a peer, where an archive lies on
 * the general pasteboard and a URL names the type it is stored under. The fixture plays the peer:
 * it archives with its own class registry, passes the URL to handleOpenURL, and records the URLs
 * opened towards Plaza. Data has to be on the pasteboard before its URL is handled, and the event
 * loop is run until idle before the recorded URLs are checked. The last test leaves the exchange
 * aside and checks the size and content limits of the message objects.
 */
#include "sdk/koko_openapi/messaging/ZuzurivApiInterface.h"

#include "base/Exception.h"
#include "platform/storage/KeyedArchiver.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/messaging/ZuzurivMessages.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

constexpr const char* kContentScheme = "zuzuriv123.content";

// A newer text message of the peer, which this application does not know.
class PeerTextV2 : public ZuzurivTextMessageObjV1 {
 public:
  // Has to match the name registered in peerRegistry_, since that entry supplies the encoder and
  // the ancestor list for this class.
  std::string codingClassName() const override { return "ZuzurivTextMessageObjV2"; }
  void encodeWithCoder(platform::KeyedArchiver& a) const override {
    // The inherited fields go in under their usual keys, so a reader that knows just the V1 class
    // still finds sText and can leave sSticker unread.
    ZuzurivTextMessageObjV1::encodeWithCoder(a);
    a.encodeString("sSticker", "smile");
  }
};

// The application with its content scheme, and a fake Plaza that writes requests to the real
// pasteboard store and decodes the responses it is sent.
class ZuzurivApiInterfaceTest : public KokoFixture {
 protected:
  ZuzurivApiInterfaceTest() {
    // Two URL types are declared so that the choice between them is tested: a URL with the scheme
    // of "other" must be refused, one with the scheme of "zuzurivApiIdentifier" accepted.
    setInfo(base::Dictionary::make(
        {{"CFBundleIdentifier", "com.portico.demo"},
         {"CFBundleURLTypes",
          base::Value(base::Array::make(
              {base::Value(base::Dictionary::make(
                   {{"CFBundleURLName", "other"},
                    {"CFBundleURLSchemes", base::Value(base::Array::make({"other123"}))}})),
               base::Value(base::Dictionary::make(
                   {{"CFBundleURLName", "zuzurivApiIdentifier"},
                    {"CFBundleURLSchemes",
                     base::Value(base::Array::make({kContentScheme}))}}))}))}}));
    // The peer starts from the application's classes and adds one more. The application itself
    // does not get the extra entry, which is what forces the fallback to V1 on decoding.
    peerRegistry_ = kokoOpenApiCodingRegistry();
    peerRegistry_.add(
        platform::CodingClass{"ZuzurivTextMessageObjV2",
                              {"ZuzurivTextMessageObjV1", "ZuzurivBaseMessageObj", "NSObject"},
                              [](const platform::Codable& o, platform::KeyedArchiver& a) {
                                // The cast is unchecked and holds because this entry is registered
                                // under the name that PeerTextV2 returns.
                                static_cast<const PeerTextV2&>(o).encodeWithCoder(a);
                              },
                              nullptr});
  }
  // The defaults cover both being installed and accepting content. A test that passes "mplaza"
  // alone gets an application that is present but cannot receive messages.
  void installPlaza(std::vector<std::string> schemes = {"mplaza", "zuzurivapi.plaza.reqContent"}) {
    router_->installApp(
        {"com.plaza.app", std::move(schemes),
         [this](const std::string& url, const std::string&) { plazaOpened_.push_back(url); }});
  }
  // The platform decides which application a reply would go to. The fixed values 77, 3 and "123"
  // are read back later to show that a request survives the trip inside a response.
  std::shared_ptr<ZuzurivApiReq> request(int64_t platform) {
    auto r = std::make_shared<ZuzurivApiReq>();
    r->nPlatform = platform;
    r->nSeq = 77;
    r->nMessageType = 3;
    r->sAppID = "123";
    auto text = std::make_shared<PeerTextV2>();
    text->sText = "hello";
    r->arrMessage.push_back(text);
    return r;
  }
  // The peer puts `message` on the general pasteboard under `type` and opens its URL here.
  std::string sendToUs(const std::shared_ptr<platform::Codable>& message,
                       const std::string& path = "kZuzurivReqContent",
                       const std::string& type = "abc123") {
    platform::KeyedArchiver archiver(peerRegistry_);
    archiver.encodeObject("object", platform::ArchiveObject(message));
    pasteboards_->generalPasteboard()->setData(*archiver.finishEncoding(), type);
    return std::string(kContentScheme) + "://kZuzurvReqContent/" + path +
           "?kPastboardName=portico.pboard.general&kPastboardType=" + type;
  }

  ZuzurivApiInterface& api() { return context().apiInterface(); }
  platform::CodingRegistry peerRegistry_;
  std::vector<std::string> plazaOpened_;
};

// A content URL needs three things at once: the application's own scheme, the host
// kZuzurvReqContent and one of two paths. Host and path are spelled differently, so the fourth
// case, which uses the path's spelling as host, is refused.
TEST_F(ZuzurivApiInterfaceTest, ContentUrlsAndTheDecoder) {
  struct {
    std::string url;
    bool ok;
  } const cases[] = {
      {"zuzuriv123.content://kZuzurvReqContent/kZuzurivReqContent?kPastboardType=a", true},
      {"zuzuriv123.content://kZuzurvReqContent/kZuzurivRespContent", true},
      {"other123://kZuzurvReqContent/kZuzurivReqContent", false},
      {"zuzuriv123.content://kZuzurivReqContent/kZuzurivReqContent", false},
      {"zuzuriv123.content://kZuzurvReqContent/kZuzurivOther", false},
      {"zuzuriv123.content://kZuzurvReqContent/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api().canOpenURL(c.url), c.ok) << c.url;
  // Covers the odd query items in one URL: the later "a=2" replaces "b=c", "x" has no equals sign
  // and is dropped, and "%20" stays escaped both as key and as value.
  auto d = ZuzurivUrlDecoder::decoderWithUrl("s://h/p/q?a=b=c&x&%20=1&a=2&y=%20");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, "p/q");
  EXPECT_EQ(d->queryItem,
            (std::map<std::string, std::string>{{"a", "2"}, {"%20", "1"}, {"y", "%20"}}));
  // The first equals sign separates key from value; further ones belong to the value.
  EXPECT_EQ(ZuzurivUrlDecoder::decoderWithUrl("s://h/p?a=b=c")->queryItem.at("a"), "b=c");
  // A path of a single slash counts as no path, not as an empty one.
  EXPECT_FALSE(ZuzurivUrlDecoder::decoderWithUrl("s://h/")->path);
  // No input gives no digest. Otherwise the result is 32 hex characters, and the digest of the
  // bundle identifier serves as the pasteboard type for outgoing messages.
  EXPECT_EQ(ZuzurivApiUtil::md5(std::nullopt), std::nullopt);
  EXPECT_EQ(ZuzurivApiUtil::md5("com.portico.demo")->size(), 32u);
  EXPECT_EQ(ZuzurivApiUtil::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(ZuzurivApiInterfaceTest, ARefusedRequestIsAnsweredOnceWithMinusOne) {
  installPlaza();
  ZuzurivApiInterfaceDelegate delegate;
  std::vector<std::shared_ptr<ZuzurivApiReq>> received;
  // Returning false refuses the request, and that makes the interface send a response with -1.
  delegate.onZuzurivReq = [&](const std::shared_ptr<ZuzurivApiReq>& r) {
    received.push_back(r);
    return false;
  };
  const std::string url = sendToUs(request(kZuzurivPlatformPlaza));
  // True means that the message was read and dispatched, not that the delegate accepted it.
  EXPECT_TRUE(api().handleOpenURL(url, &delegate));
  ASSERT_EQ(received.size(), 1u);
  // The unknown subclass decoded as its nearest known ancestor.
  auto text = std::dynamic_pointer_cast<ZuzurivTextMessageObjV1>(received[0]->arrMessage.at(0));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->codingClassName(), "ZuzurivTextMessageObjV1");
  EXPECT_EQ(text->sText, "hello");
  EXPECT_EQ(received[0]->nSeq, 77);

  // Plaza reads the response: the request embedded, nRetCode -1.
  loop().runUntilIdle();
  // The reply is stored under the digest of this application's identifier, not under the "abc123"
  // the request came with, so the peer has to take the type from the URL.
  const std::string type = *ZuzurivApiUtil::md5("com.portico.demo");
  ASSERT_EQ(plazaOpened_,
            std::vector<std::string>{"zuzurivapi.plaza.reqContent://kZuzurvReqContent/"
                                     "kZuzurivRespContent?kPastboardName=portico.pboard.general&"
                                     "kPastboardType=" +
                                     type});
  auto data = pasteboards_->generalPasteboard()->dataForPasteboardType(type);
  ASSERT_TRUE(data);
  auto response =
      std::dynamic_pointer_cast<ZuzurivApiResp>(ZuzurivApiInterface::decodeMessage(*data));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->nRetCode, -1);
  // The request travels back inside the response, which lets the peer match the answer by nSeq
  // without keeping state of its own.
  EXPECT_EQ(response->objReq->nSeq, 77);
  EXPECT_EQ(response->objReq->sAppID, "123");
  EXPECT_EQ(response->objReq->nMessageType, 3);

  // The message was read once.
  EXPECT_FALSE(api().handleOpenURL(url, &delegate));
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(ZuzurivApiInterfaceTest, TakenRequestsAndResponses) {
  installPlaza();
  ZuzurivApiInterfaceDelegate delegate;
  int taken = 0;
  // Counts the call and returns true, because the incremented counter is above zero. An accepted
  // request gets no automatic answer.
  delegate.onZuzurivReq = [&](const std::shared_ptr<ZuzurivApiReq>&) { return ++taken > 0; };
  EXPECT_TRUE(api().handleOpenURL(sendToUs(request(kZuzurivPlatformPlaza)), &delegate));
  // Without a delegate the message is still consumed, and the missing receiver does not count as a
  // refusal: no reply is opened.
  EXPECT_TRUE(api().handleOpenURL(sendToUs(request(kZuzurivPlatformPlaza)), nullptr));
  // A response is taken and goes to nobody; a request on the response path is no message.
  auto response = ZuzurivApiResp::respFromReq(request(kZuzurivPlatformKoko));
  EXPECT_TRUE(api().handleOpenURL(sendToUs(response, "kZuzurivRespContent"), &delegate));
  EXPECT_FALSE(api().handleOpenURL(sendToUs(request(0), "kZuzurivRespContent"), &delegate));
  // Something that is no archive.
  pasteboards_->generalPasteboard()->setData(base::Bytes{1, 2, 3}, "junk");
  EXPECT_FALSE(api().handleOpenURL(
      std::string(kContentScheme) + "://kZuzurvReqContent/kZuzurivReqContent?kPastboardType=junk",
      &delegate));
  loop().runUntilIdle();
  // Of the five URLs handled above, one reaches the delegate: the request sent with a delegate on
  // the request path.
  EXPECT_EQ(taken, 1);
  EXPECT_TRUE(plazaOpened_.empty());
  EXPECT_THROW(ZuzurivApiResp::respFromReq(nullptr), base::Exception);
}

// The cases clear one obstacle after another, so each code shows which check stopped the send: no
// response -1, not installed 1, no content scheme 2, too large 3, and 0 at the end.
TEST_F(ZuzurivApiInterfaceTest, SendCodes) {
  auto make = [&](int64_t platform, size_t imageBytes = 0) {
    auto req = request(platform);
    // What this application sends holds only classes it knows (received ones decoded as such).
    req->arrMessage = {std::make_shared<ZuzurivTextMessageObjV1>("hello")};
    // Zero adds no image. The filler bytes form no picture, yet a small one is sent with code 0,
    // so sending does not depend on decoding it.
    if (imageBytes) {
      auto image = ZuzurivImageMessageObjV1::initWithImageData(base::Bytes(imageBytes, 1));
      req->arrMessage.push_back(image);
    }
    return ZuzurivApiResp::respFromReq(req);
  };
  EXPECT_EQ(api().sendRespMessageToZuzurivApp(nullptr), -1);
  // Zero does not prove that a URL was opened: this platform reports success with no application
  // installed, and the count below stays at one.
  EXPECT_EQ(api().sendRespMessageToZuzurivApp(make(kZuzurivPlatformKoko)), 0);
  EXPECT_EQ(api().sendRespMessageToZuzurivApp(make(kZuzurivPlatformPlaza)), 1);
  installPlaza({"mplaza"});
  EXPECT_EQ(api().sendRespMessageToZuzurivApp(make(kZuzurivPlatformPlaza)), 2);
  installPlaza();
  // 10485761 is 10 * 1048576 + 1, one byte above 10 MiB. The next case has an image of exactly 10
  // MiB, but the archive around it adds bytes and goes over the limit.
  EXPECT_EQ(api().sendRespMessageToZuzurivApp(make(kZuzurivPlatformPlaza, 10485761)), 3);
  EXPECT_EQ(api().sendRespMessageToZuzurivApp(make(kZuzurivPlatformPlaza, 10485760)),
            3);  // archive
  EXPECT_EQ(api().sendRespMessageToZuzurivApp(make(kZuzurivPlatformPlaza, 100)), 0);
  loop().runUntilIdle();
  EXPECT_EQ(plazaOpened_.size(), 1u);
  EXPECT_TRUE(api().isZuzurivAppInstall(kZuzurivPlatformPlaza));
  EXPECT_FALSE(api().isZuzurivAppInstall(kZuzurivPlatformKoko));
  EXPECT_FALSE(api().isZuzurivAppInstall(7));
}

// A packed request lies on the general pasteboard for the peer, as a response would, but no URL
// announces it; answering a third application is not part of the protocol.
TEST_F(ZuzurivApiInterfaceTest, PackedRequestsAndThirdApplicationsAnnounceNothing) {
  installPlaza();
  auto sent = request(kZuzurivPlatformPlaza);
  sent->arrMessage = {std::make_shared<ZuzurivTextMessageObjV1>("hello")};
  EXPECT_FALSE(api().packZuzurivReqMessage(sent, "123"));
  // A response would be stored under this same type and replace the packed request. That is why
  // comparing the bytes again at the end shows whether one was written.
  const std::string type = *ZuzurivApiUtil::md5("com.portico.demo");
  auto data = pasteboards_->generalPasteboard()->dataForPasteboardType(type);
  ASSERT_TRUE(data);
  auto packed = std::dynamic_pointer_cast<ZuzurivApiReq>(ZuzurivApiInterface::decodeMessage(*data));
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->nSeq, 77);
  EXPECT_EQ(packed->sAppID, "123");
  ASSERT_EQ(packed->arrMessage.size(), 1u);
  auto text = std::dynamic_pointer_cast<ZuzurivTextMessageObjV1>(packed->arrMessage[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->sText, "hello");

  ZuzurivApiInterface::registApp("123");
  EXPECT_EQ(
      ZuzurivApiInterface::sendRespMessaageToThirdApp(ZuzurivApiResp::respFromReq(sent), "123"), 2);
  EXPECT_FALSE(ZuzurivApiInterface::getZuzurivAppInstallUrl(kZuzurivPlatformPlaza));
  loop().runUntilIdle();
  EXPECT_TRUE(plazaOpened_.empty());
  // The response sent to a third application never reached the pasteboard.
  EXPECT_EQ(pasteboards_->generalPasteboard()->dataForPasteboardType(type), data);
}

TEST(ZuzurivMessagesTest, ValidityLimits) {
  const std::string mib(1048576, 'a');
  ZuzurivTextMessageObjV1 text(mib);
  EXPECT_TRUE(text.isVaild());
  text.sText = mib + "a";
  EXPECT_FALSE(text.isVaild());
  // The zero characters count as well: 524288 + 1048576 = 1572864 units, above the limit of
  // 1048576. A count that stopped at the first zero would see 524288 and accept the text.
  text.sText = std::string(524288, 'x') + std::string(524288 * 2, '\0');  // units, not bytes
  EXPECT_FALSE(text.isVaild());
  auto image = ZuzurivImageMessageObjV1::initWithType(1);
  EXPECT_FALSE(image->isVaild());  // type 1 needs a URL
  image->sUrl = "http://x";
  EXPECT_TRUE(image->isVaild());
  // The URL set above stays in place but no longer helps, as nType selects which field is checked.
  image->nType = 2;  // type 2 needs a decodable picture
  EXPECT_FALSE(image->isVaild());
  // Unlike a type 2 image, the pair passes with two bytes that form no picture.
  auto both = ZuzurivImageAndVideoMessageObjV1::initWithMessage(base::Bytes{1, 2}, "http://v");
  EXPECT_EQ(both->objVideoMessage->sUrl, "http://v");
  EXPECT_TRUE(both->isVaild());
  // Setting the video URL also discards the image data, so a caller that wants both has to set the
  // picture again afterwards.
  both->setVideoUrl("http://w");
  EXPECT_FALSE(both->objImageMessage->dataImage);
  ZuzurivImageAndVideoMessageObjV1 empty;
  EXPECT_FALSE(empty.isVaild());
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
