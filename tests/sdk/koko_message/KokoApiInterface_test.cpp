/*
 * Checks the way back from Koko: URLs it opens are decoded and reach the delegate as answers or
 * requests, or are refused. Calls on koko_ take effect once the loop has run, so those tests run
 * it to idle before they look at handled_, responses_ and requests_. Other tests call
 * handleOpenURL() or the converter directly and see the result at once. The last tests cover the
 * helpers for query splitting, Base64 text and online-status strings.
 */
#include "sdk/koko_message/KokoApiInterface.h"

#include <gtest/gtest.h>

#include "sdk/koko_message/KokoApiMessageAndUrlConverter.h"
#include "sdk/koko_message/KokoOpenApiUtility.h"
#include "tests/sdk/koko_message/KokoMessageFixture.h"

namespace portico::sdk::koko_message {
namespace {

class KokoApiInterfaceTest : public KokoMessageFixture {
 protected:
  void SetUp() override {
    registerApp();
    installKoko();
  }
};

TEST_F(KokoApiInterfaceTest, KokosAnswerReachesTheDelegate) {
  koko_->respond(kKokoAppId, "0", "分享成功 ok", "extra");
  koko_->respond(kKokoAppId, "-4");
  loop().runUntilIdle();
  EXPECT_EQ(handled_, (std::vector<bool>{true, true}));
  // Each answer is recorded as code, description and extra, joined by bars, with "-" for a part
  // that did not come. The second answer has only its code and so reads "-4|-|-".
  EXPECT_EQ(responses_, (std::vector<std::string>{"0|分享成功 ok|extra", "-4|-|-"}));
  EXPECT_TRUE(requests_.empty());
}

TEST_F(KokoApiInterfaceTest, KokosRequestsReachOnReq) {
  std::shared_ptr<KokoBaseReq> seen;
  // This replaces the fixture's own callback, so it has to record the type itself for the check on
  // requests_.
  delegate_.onReq = [&](const KokoBaseReq& request) {
    requests_.push_back(request.type);
    if (auto* show = dynamic_cast<const ShowMessageFromKokoReq*>(&request)) {
      // The request is only a reference for the length of the callback, so it is copied to be
      // inspected later. The cast gives null for the pick request, which leaves seen untouched.
      seen = std::make_shared<ShowMessageFromKokoReq>(*show);
    }
  };
  koko_->requestPick(kKokoAppId);
  koko_->requestView(
      kKokoAppId, "news",
      {{"title", "A title"}, {"description", "Words"}, {"url", "http://n.example/x"}},
      base::Dictionary::make({{"previewimagedata", base::Value(base::Bytes{1, 2})}}));
  loop().runUntilIdle();
  EXPECT_EQ(handled_, (std::vector<bool>{true, true}));
  // A pick arrives as type 0 and a view as type 2, in the order they were sent.
  EXPECT_EQ(requests_, (std::vector<int32_t>{0, 2}));
  ASSERT_NE(seen, nullptr);
  auto object = std::dynamic_pointer_cast<KokoApiNewsObject>(
      static_cast<ShowMessageFromKokoReq&>(*seen).message);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->title, "A title");
  EXPECT_EQ(object->description, "Words");
  EXPECT_EQ(object->url->absoluteString(), "http://n.example/x");
  // Unlike the text fields, the preview bytes are handed over in the separate dictionary.
  EXPECT_EQ(object->previewImageData, (base::Bytes{1, 2}));
  EXPECT_EQ(object->targetContentType, 3);
}

TEST_F(KokoApiInterfaceTest, UrlsKokoDidNotSendAreRefused) {
  KokoApiInterfaceDelegate empty;
  const char* refused[] = {
      "zuzuriv222222://somewhere?error=0",           // unrelated host
      "Koko0003640E://response_from_koko",           // no query
      "Koko0003640E://request_from_koko/other?a=1",  // unknown path
      "Koko0003640E://request_from_koko/view",       // no query
      "not a url",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    // Refusal means a false result and no callback; the two checks after the loop would catch a
    // callback from any of these URLs.
    EXPECT_FALSE(facade().handleOpenURL(url, delegate_));
  }
  EXPECT_TRUE(responses_.empty());
  EXPECT_TRUE(requests_.empty());
  // A delegate without onResp still has the answer taken.
  EXPECT_TRUE(facade().handleOpenURL("x://response_from_koko?error=0", empty));
}

TEST_F(KokoApiInterfaceTest, AShowRequestWhoseContentCannotBeReadReachesOnReqWithoutContent) {
  std::vector<std::shared_ptr<KokoApiObject>> contents;
  delegate_.onReq = [&](const KokoBaseReq& request) {
    requests_.push_back(request.type);
    if (auto* show = dynamic_cast<const ShowMessageFromKokoReq*>(&request)) {
      contents.push_back(show->message);
    }
  };
  // The first URL names a kind that is not known, and the second names none, although its title is
  // valid Base64 for "A". Neither is refused: the delegate still has to hear that Koko asked.
  for (const char* url : {"Koko0003640E://request_from_koko/view?file_type=bogus",
                          "Koko0003640E://request_from_koko/view?title=QQ=="}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(facade().handleOpenURL(url, delegate_));
    // The converter is asked directly as well, to show that the message exists with type 1 and
    // just lacks its object.
    auto message = KokoApiMessageAndUrlConverter(context()).messageWithUrl(url);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->type, 1u);
    EXPECT_EQ(message->object, nullptr);
  }
  EXPECT_EQ(requests_, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(contents, (std::vector<std::shared_ptr<KokoApiObject>>{nullptr, nullptr}));
}

TEST_F(KokoApiInterfaceTest, QueryReadingKeepsValuesAsTheyCame) {
  auto decoder = KokoApiURLDecoder::decoderWithUrl("s://h/p?a=1=2&b&c=&a2=%2B&c=last");
  ASSERT_TRUE(decoder);
  // Only the first "=" splits a pair, so a keeps "1=2". The bare b is left out, the last c is the
  // one that remains, and "%2B" is not unescaped.
  EXPECT_EQ(decoder->queryItem, (std::map<std::string, std::string, std::less<>>{
                                    {"a", "1=2"}, {"c", "last"}, {"a2", "%2B"}}));
  // A Base64 value that arrives escaped is decoded as it stands (the escapes are skipped).
  KokoApiMessageAndUrlConverter converter(context());
  auto message =
      converter.messageWithUrl("s://response_from_koko?error=0&error_description=YWJj%0A");
  ASSERT_NE(message, nullptr);
  // A description that cannot be decoded does not cost the answer: the result object still
  // arrives, without that text.
  EXPECT_EQ(message->type, 6u);
  auto result = std::static_pointer_cast<KokoApiResultObject>(message->object);
  EXPECT_EQ(result->errorDescription, std::nullopt);  // "YWJj0A" is not valid Base64 length
  // The scheme plays no part in the choice; host and path alone make this a pick, which has no
  // object.
  auto pick = converter.messageWithUrl("any://request_from_koko/pick?x=1");
  ASSERT_NE(pick, nullptr);
  EXPECT_EQ(pick->type, 3u);
  EXPECT_EQ(pick->object, nullptr);
}

TEST_F(KokoApiInterfaceTest, Base64AsKokoDoesIt) {
  using U = KokoOpenApiUtility;
  EXPECT_EQ(U::base64EncodedStringWithData(base::Bytes{'a', 'b', 'c'}), "YWJj");
  // One byte fills two characters, and "=" pads the group to four.
  EXPECT_EQ(U::base64EncodedStringWithData(base::Bytes{'a'}), "YQ==");
  EXPECT_EQ(U::base64EncodedStringWithData(base::Bytes{}), "");
  // The line break is skipped before the length is judged, which leaves the four characters
  // "YWJj". The five characters of "YWJjY" below are no multiple of four and are refused.
  EXPECT_EQ(U::dataWithBase64EncodedString("YW\nJj"), (base::Bytes{'a', 'b', 'c'}));
  EXPECT_FALSE(U::dataWithBase64EncodedString("YWJjY"));
  EXPECT_FALSE(U::dataWithBase64EncodedString(""));
  EXPECT_EQ(U::dataWithBase64EncodedString("YQ=="), (base::Bytes{'a'}));
  EXPECT_EQ(U::dataWithBase64EncodedString("YWI="), (base::Bytes{'a', 'b'}));
  EXPECT_FALSE(U::UTF8StringWithBase64String("/w=="));  // 0xff is not UTF-8
  EXPECT_FALSE(U::base64EncodedStringWithUTF8String(std::nullopt));
}

TEST_F(KokoApiInterfaceTest, OnlineStatusTexts) {
  KokoOpenApiUtility utility(context());
  // Every number is followed by a colon, the last one too.
  EXPECT_EQ(utility.urlStringWithKokoUinsArray({"111", "222"}),
            context().settings().presenceURL + "/getonline?Type=1&111:222:");
  using U = KokoOpenApiUtility;
  const std::vector<std::string> uins = {"1111111111", "2222222222", "3333333333"};
  // The last digit of each piece is the status: 1 gives YES and 0 gives NO. With a 2 the number is
  // left out of the map, so callers must expect missing keys.
  EXPECT_EQ(U::dictionaryWithReturnString("11111111111;22222222220;33333333332;", uins),
            (std::map<std::string, std::string>{{"1111111111", "YES"}, {"2222222222", "NO"}}));
  // A piece counts only once its closing semicolon is there, so a truncated answer yields nothing.
  EXPECT_TRUE(U::dictionaryWithReturnString("11111111111", uins).empty());
  // Short pieces and pieces past the list are skipped.
  EXPECT_EQ(U::dictionaryWithReturnString("short;22222222221;x;44444444441;55555555551;", uins),
            (std::map<std::string, std::string>{{"2222222222", "YES"}}));
}

}  // namespace
}  // namespace portico::sdk::koko_message
