/*
 * Checks how a message object becomes a URL for Koko: its target, its keys, the data left on the
 * pasteboard, and which objects are turned down. Most cases go through opened(), which converts
 * the message, opens the URL through the router, runs the loop and returns what Koko decoded. The
 * test of limits asks only whether the converter yields a URL. The last two tests cover the object
 * attached to the current thread and a preview upload that ends in a send.
 */
#include "sdk/koko_message/KokoApiMessageAndUrlConverter.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/media/Image.h"
#include "sdk/koko_message/KokoApiCoding.h"
#include "sdk/koko_message/KokoApiTask.h"
#include "tests/sdk/koko_message/KokoMessageFixture.h"

namespace portico::sdk::koko_message {
namespace {

class KokoApiMessageAndUrlConverterTest : public KokoMessageFixture {
 protected:
  void SetUp() override {
    registerApp();
    installKoko();
  }
  // The URL of a message as Koko decodes it (opened through the router), or none.
  std::optional<testing::FakeKokoApp::Opened> opened(std::shared_ptr<KokoApiObject> object,
                                                     uint64_t type = 5) {
    KokoApiMessageAndUrlConverter converter(context());
    auto text = converter.urlWithMessage(KokoApiMessage::messageWithObject(object, type));
    // No URL means that the converter turned the message down. Callers see the same empty result
    // as when nothing was opened.
    if (!text) return std::nullopt;
    // Earlier opens are dropped first, so the count of one below can only come from this message.
    // Without this, the second call in a test would fail.
    koko_->clearOpened();
    router_->openURL(*text);
    loop().runUntilIdle();
    if (koko_->opened().size() != 1) return std::nullopt;
    return koko_->opened()[0];
  }
};

TEST_F(KokoApiMessageAndUrlConverterTest, EachKindHasItsTargetAndKeys) {
  auto friendObject = KokoApiAddFriendObject::objecWithOpenID("F00D");
  friendObject->subID = "sub 1";
  friendObject->remark = "hello";
  auto added = opened(friendObject);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->scheme + "://" + added->host + added->path,
            "mkokoopensdkfriend://friend/addfriend");
  EXPECT_EQ(added->decoded.at("addfriend_to_openid"), "F00D");
  EXPECT_EQ(added->decoded.at("addfriend_sourceid"), "sub 1");
  EXPECT_EQ(added->decoded.at("addfriend_remark"), "hello");
  // The friend link carries the application's name under its own key, and the more general
  // "thirdAppDisplayName" must then be absent.
  EXPECT_EQ(added->decoded.at("addfriend_displayname"), "Portico");
  EXPECT_EQ(added->decoded.at("openId"), "OPENID1");
  EXPECT_EQ(added->decoded.count("thirdAppDisplayName"), 0u);

  auto game = KokoApiGameConsortiumBindingGroupObject::objectWithGameConsortium(
      "sig+/=", "union", "zone", std::nullopt);
  auto bound = opened(game);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->scheme + "://" + bound->host + bound->path,
            "mkokogamebindinggroup://game/bindinggroup");
  // The characters +, / and = have special meaning in URLs and Base64, so this value shows that
  // the signature survives encoding and decoding unchanged.
  EXPECT_EQ(bound->decoded.at("signature"), "sig+/=");
  EXPECT_EQ(bound->decoded.at("zoneid"), "zone");
  // The application id and display name were not given to the object; the converter adds them from
  // the registered application.
  EXPECT_EQ(bound->decoded.at("appid"), kAppId);
  EXPECT_EQ(bound->decoded.at("displayName"), "Portico");

  // A group-tribe image without data still goes by the pasteboard, without "file_data".
  auto tribe = std::make_shared<KokoApiGroupTribeImageObject>();
  tribe->title = "Tribe";
  tribe->bid = "77";
  tribe->bname = "Name";
  auto tribeOpened = opened(tribe, 8);
  EXPECT_FALSE(tribeOpened);  // type 8 wants a description of 10 to 700
  tribe->description = "long enough text";
  tribeOpened = opened(tribe, 8);
  ASSERT_TRUE(tribeOpened);
  // Type 8 is sent as shareType "2", while the audio link below, sent as type 7, has "1".
  EXPECT_EQ(tribeOpened->decoded.at("shareType"), "2");
  EXPECT_EQ(tribeOpened->decoded.at("groupTribe_bid"), "77");
  EXPECT_EQ(tribeOpened->decoded.at("objectlocation"), "pasteboard");
  base::DictionaryRef large = tribeOpened->generalLargeData.asDictionary();
  ASSERT_NE(large, nullptr);
  EXPECT_FALSE(large->get("root").asDictionary()->contains("file_data"));
  // Nothing else has changed since the successful open, so the refusal is due to a bid of "0"
  // alone.
  tribe->bid = "0";
  EXPECT_FALSE(opened(tribe, 8));

  auto audio = KokoApiAudioObject::objectWithURL(url("http://a.example/song"), "Song", "d",
                                                 url("http://a.example/p.png"));
  audio->flashURL = url("http://a.example/f.swf");
  auto song = opened(audio, 7);
  ASSERT_TRUE(song);
  EXPECT_EQ(song->decoded.at("file_type"), "audio");
  EXPECT_EQ(song->decoded.at("flashurl"), "http://a.example/f.swf");
  EXPECT_EQ(song->decoded.at("previewimageUrl"), "http://a.example/p.png");
  EXPECT_EQ(song->decoded.at("shareType"), "1");
  // A content type without a name of its own, here 9, does not stop the send; it goes out as
  // "unknown".
  auto odd =
      KokoApiURLObject::objectWithURL(url("http://u.example/"), "t", std::nullopt, Data(), 9);
  EXPECT_EQ(opened(odd)->decoded.at("file_type"), "unknown");

  auto common = KokoApiCommonContentObject::objectWithLayoutType(
      1, std::vector<std::string>{"line"}, std::vector<base::Bytes>{{1}}, base::Bytes{2});
  auto laid = opened(common);
  ASSERT_TRUE(laid);
  EXPECT_EQ(laid->decoded.at("file_type"), "common");
  base::DictionaryRef board = laid->generalLargeData.asDictionary();
  // Archives are nested here: "root" of the general data holds "file_data", whose bytes are an
  // archive with a "root" of its own. Both levels must be unpacked to reach the fields.
  const base::Bytes* archive = board->get("root").asDictionary()->find("file_data")->asData();
  ASSERT_NE(archive, nullptr);
  base::DictionaryRef dictionary =
      testing::FakeKokoApp::readArchive(*archive).asDictionary()->get("root").asDictionary();
  EXPECT_EQ(dictionary->get("layoutType").asInt64(), 1);
  EXPECT_EQ(*dictionary->get("previewimageData").asData(), (base::Bytes{2}));
  // The object was accepted with one text a moment ago, so the second text is what makes layout 1
  // refuse it.
  common->textArray->push_back("two");
  EXPECT_FALSE(opened(common));
}

TEST_F(KokoApiMessageAndUrlConverterTest, LimitsOfTheKinds) {
  KokoApiMessageAndUrlConverter converter(context());
  // This local helper hides the fixture's url() inside the test. It reports only whether a URL
  // results and opens nothing, so large inputs cost no trip through the router.
  auto url = [&](std::shared_ptr<KokoApiObject> object, uint64_t type = 5) {
    return converter.urlWithMessage(KokoApiMessage::messageWithObject(object, type)).has_value();
  };
  // Limits are inclusive: 1536 characters pass and 1537 do not.
  EXPECT_TRUE(url(KokoApiTextObject::objectWithText(std::string(1536, 'a'))));
  EXPECT_FALSE(url(KokoApiTextObject::objectWithText(std::string(1537, 'a'))));
  auto image = [](size_t bytes, size_t preview) {
    return KokoApiImageObject::objectWithData(base::Bytes(bytes, 1), base::Bytes(preview, 2), "t",
                                              std::nullopt);
  };
  // Both sizes sit exactly at their limits, 5 MiB (5 x 1048576 = 5242880) for the image and 1 MiB
  // for the preview. The two lines below exceed one limit each by a single byte and keep the other
  // size at 1, so each limit is tested alone.
  EXPECT_TRUE(url(image(5242880, 1048576)));
  EXPECT_FALSE(url(image(5242881, 1)));
  EXPECT_FALSE(url(image(1, 1048577)));
  // Exact classes: an image subclass other than the group-tribe image is no content.
  struct MyImage : KokoApiImageObject {};
  auto mine = std::make_shared<MyImage>();
  // The data is filled in so that the refusal comes from the class and not from an empty image.
  mine->data = base::Bytes{1};
  EXPECT_FALSE(url(mine));
  // A three-unit title passes for a friend, not for a tribe (nothing logged).
  auto three = KokoApiTextObject::objectWithText("x");
  three->title = "abc";
  // This is exactly ten units, the least that type 8 accepts, which leaves the short title as the
  // only reason for its refusal.
  three->description = "ten units!";
  EXPECT_TRUE(url(three));
  EXPECT_FALSE(url(three, 8));
  auto titled = KokoApiTextObject::objectWithText("x");
  titled->title = std::string(129, 't');
  EXPECT_FALSE(url(titled));
}

TEST_F(KokoApiMessageAndUrlConverterTest, TheAttachedObjectIsPerThread) {
  auto object = KokoApiTextObject::objectWithText("x");
  object->cflag = 16;
  // The attachment must outlive the opened() call below, which picks up its value.
  KokoApiAttachedObject attached(object);
  EXPECT_EQ(KokoApiAttachedObject::current(), object);
  // Starting from a non-null value proves that the thread really stored null. The join comes
  // before the check, so reading seen is free of a data race.
  std::shared_ptr<KokoApiObject> seen = object;
  std::thread([&] { seen = KokoApiAttachedObject::current(); }).join();
  EXPECT_EQ(seen, nullptr);
  auto built = opened(KokoApiTextObject::objectWithText("y"));
  ASSERT_TRUE(built);
  // The message that was sent has no cflag set here; the 16 comes from the object attached to this
  // thread.
  EXPECT_EQ(built->decoded.at("cflag"), "16");
}

TEST_F(KokoApiMessageAndUrlConverterTest, PreviewUploadSetsTheAddressAndSends) {
  web_.setHandler([](const testing::RecordedRequest& request) {
    EXPECT_EQ(request.path(), "/kokoconnectopen/upload_share_image");
    EXPECT_NE(request.body.find("name=\"share_image\""), std::string::npos);
    return testing::ScriptedResponse::ok(R"({"result":{"url":"http://img.example/up.jpg"}})",
                                         "application/json");
  });
  auto image = platform::Image::fromRGBA(300, 200, base::Bytes(300 * 200 * 4, 80));
  // The preview is given as bytes, not as an address. The task uploads them to get an address that
  // can travel in the link.
  auto object = KokoApiNewsObject::objectWithURL(url("http://n.example/"), "News", "d",
                                                 *image->PNGRepresentation());
  auto task = std::make_shared<KokoApiTaskUploadURLObjectPreviewData>(
      context().weak_from_this(), KokoApiMessage::messageWithObject(object));
  task->postOnMainThread();
  // The upload is answered by the test web server, so the test waits for the open itself instead
  // of for a fixed number of loop rounds.
  spinUntil([&] { return !koko_->opened().empty(); }, std::chrono::seconds(60), "resend");
  // The address is the one the server returned under "result" and "url".
  EXPECT_EQ(koko_->opened()[0].decoded.at("previewimageUrl"), "http://img.example/up.jpg");
  EXPECT_TRUE(object->previewImageData);
  // A single request shows that sending again after the upload does not start another one.
  EXPECT_EQ(web_.requestCount(), 1u);
}

}  // namespace
}  // namespace portico::sdk::koko_message
