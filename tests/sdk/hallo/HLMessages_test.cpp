/*
 * Exercises the Hallo message classes in three ways: validation before sending, conversion to and
 * from dictionaries, and the short texts used for diagnostics. Validation tests fill a
 * SendMessageToHLReq, run isValid with a callback that records complaints, and compare the
 * recorded text exactly. The round-trip test encodes an object, has HLMessage::make pick a class
 * from the "type" number and decodes into the new instance. The last tests feed the decoder values
 * of the wrong kind and pin the diagnostic strings.
 */
#include "sdk/hallo/HLMessages.h"

#include <gtest/gtest.h>

namespace portico::sdk::hallo::message {
namespace {

// Records what isValid reports. Both vectors grow together, so equal indexes belong to the same
// report. The callback captures this object by address, so it must stay alive and unmoved while
// the callback is in use.
struct Reports {
  std::vector<std::string> texts;
  std::vector<std::string> classes;
  HLReporter reporter() {
    return [this](const std::string& text, const HLObject& related) {
      texts.push_back(text);
      classes.push_back(related.className());
    };
  }
};

// Builds a media share whose default one-byte thumbnail satisfies the thumbnail rule, so a case
// fails only for the reason it was built for. Passing std::nullopt leaves the thumbnail absent,
// which is how the cases about a missing thumbnail are made.
std::shared_ptr<SendMessageToHLReq> mediaShare(std::shared_ptr<HLMediaObject> object,
                                               std::optional<base::Bytes> thumb = base::Bytes{1}) {
  auto request = std::make_shared<SendMessageToHLReq>();
  request->message = HLMediaMessage::message();
  request->message->thumbData = std::move(thumb);
  request->message->mediaObject = std::move(object);
  return request;
}

// A text share must have text, and 10240 units is the last accepted length. The request also
// carries a media message on purpose, to show that validating a text share removes it whether or
// not the text passes.
TEST(HLMessagesTest, TextShareLimitsAndDropsTheMediaMessage) {
  struct Case {
    // Absent and empty differ: std::nullopt leaves the text unset and is refused, while length 0
    // sets an empty string and is accepted.
    std::optional<size_t> length;
    bool valid;
    std::string report;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false, "text == nil"},
                                         {0, true, ""},
                                         {10240, true, ""},
                                         {10241, false, "text;10241 > 10240"}}) {
    SendMessageToHLReq request;
    request.bText = true;
    if (c.length) request.text = std::string(*c.length, 'a');
    request.message = HLMediaMessage::message();
    Reports reports;
    EXPECT_EQ(request.isValid(reports.reporter()), c.valid);
    // isValid changes the request it checks, so the message set above is gone afterwards and the
    // encoded dictionary has no "message" key.
    EXPECT_EQ(request.message, nullptr);
    EXPECT_FALSE(request.encodeToNSDict()->contains("message"));
    if (c.valid) {
      EXPECT_TRUE(reports.texts.empty());
    } else {
      EXPECT_EQ(reports.texts, std::vector<std::string>{c.report});
      EXPECT_EQ(reports.classes, std::vector<std::string>{"SendMessageToHLReq"});
    }
  }
  // UTF-16 units count: 5120 characters outside the BMP are 10240 units.
  SendMessageToHLReq wide;
  wide.bText = true;
  std::string text;
  // Each character takes four UTF-8 bytes and two UTF-16 units, so 5121 of them are 20484 bytes
  // but 10242 units. The report must say 10242, which rules out counting bytes or characters.
  for (int i = 0; i < 5121; ++i) text += "\xF0\x9F\x98\x80";
  wide.text = text;
  Reports reports;
  EXPECT_FALSE(wide.isValid(reports.reporter()));
  EXPECT_EQ(reports.texts, std::vector<std::string>{"text;10242 > 10240"});
}

// Each row is one share and the single report it should cause. The rows sit on both sides of the
// limits and show which of several alternative fields is named when none of them is usable.
TEST(HLMessagesTest, MediaShareRules) {
  auto image = [](std::optional<base::Bytes> data, std::optional<std::string> url) {
    auto o = std::make_shared<HLImageObject>();
    o->imageData = std::move(data);
    o->imageUrl = std::move(url);
    return o;
  };
  // Expects exactly four entries, in the order page URL, low-band page URL, data URL, low-band
  // data URL. Fewer would index past the end of the vector.
  auto music = [](std::vector<std::optional<std::string>> urls) {
    auto o = std::make_shared<HLMusicObject>();
    o->musicUrl = urls[0];
    o->musicLowBandUrl = urls[1];
    o->musicDataUrl = urls[2];
    o->musicLowBandDataUrl = urls[3];
    return o;
  };
  auto appExtend = [](std::optional<std::string> url, std::optional<std::string> ext,
                      std::optional<base::Bytes> file) {
    auto o = std::make_shared<HLAppExtendObject>();
    o->url = std::move(url);
    o->extInfo = std::move(ext);
    o->fileData = std::move(file);
    return o;
  };
  auto web = [](std::optional<std::string> url) {
    auto o = std::make_shared<HLWebpageObject>();
    o->webpageUrl = std::move(url);
    return o;
  };
  auto video = [](std::optional<std::string> a, std::optional<std::string> b) {
    auto o = std::make_shared<HLVideoObject>();
    o->videoUrl = std::move(a);
    o->videoLowBandUrl = std::move(b);
    return o;
  };
  // One character over the 10240 limit, so it fails wherever a URL length is checked.
  std::string longUrl(10241, 'u');
  struct Case {
    const char* name;
    std::shared_ptr<SendMessageToHLReq> request;
    std::string report;  // empty: valid
  };
  // For music, app extend and video one usable field is enough: an overlong first music URL passes
  // because "d" follows as the data URL. When every alternative fails, the report names the last
  // one, as in "musicLowBandDataUrl == nil!". An app extend file that is present but empty counts
  // as usable, an absent one does not. A share without a media object needs no thumbnail.
  std::vector<Case> cases = {
      {"image without thumbnail", mediaShare(image({}, "u"), std::nullopt),
       "image thumbData == nil"},
      {"no media object", mediaShare(nullptr, std::nullopt), ""},
      {"image of 10 MiB", mediaShare(image(base::Bytes(10485760), {})), ""},
      {"image over 10 MiB", mediaShare(image(base::Bytes(10485761), {})),
       "imageData 10485761 > 10485760"},
      {"image nothing", mediaShare(image({}, {})), "imageUrl & imageData == nil"},
      {"image long url", mediaShare(image({}, longUrl)), "imagUrl 10241 > 10240"},
      {"music long first", mediaShare(music({longUrl, {}, "d", {}})), ""},
      {"music all empty", mediaShare(music({"", "", "", ""})), "musicLowBandDataUrl == nil!"},
      {"music last long", mediaShare(music({{}, {}, {}, longUrl})),
       "musicLowBandDataUrl 10241 > 10240"},
      {"app extend empty file", mediaShare(appExtend({}, {}, base::Bytes{})), ""},
      {"app extend nothing", mediaShare(appExtend("", "", {})), "fileData == nil!"},
      {"app extend long ext", mediaShare(appExtend({}, std::string(2049, 'e'), {})),
       "fileData == nil!"},
      {"webpage empty", mediaShare(web("")), "webpageUrl nil!"},
      {"webpage long", mediaShare(web(longUrl)), "webpageUrl 10241 > 10240"},
      {"video low band", mediaShare(video({}, "v")), ""},
      {"video none", mediaShare(video({}, {})), "videoLowBandUrl == nil"},
  };
  // The webpage itself is valid, so the title, one over its limit of 512, is the only cause of
  // failure. The first word of the report tells the kind of media object.
  auto titled = mediaShare(web("w"));
  titled->message->title = std::string(513, 't');
  cases.push_back({"long title", titled, "webpage title 513 > 512"});
  auto described = mediaShare(video("v", {}));
  described->message->description = std::string(1025, 'd');
  cases.push_back({"long description", described, "video description 1025 > 1024"});
  // With no media object there is no kind to name, so the report starts with a space.
  cases.push_back(
      {"big thumbnail", mediaShare(nullptr, base::Bytes(65537)), " thumbData 65537 > 65536"});
  // The one case that is invalid without any report. Its empty report string would otherwise mean
  // valid, so the loop recognises it by pointer and checks it separately.
  auto missing = std::make_shared<SendMessageToHLReq>();
  cases.push_back({"no message", missing, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every case to prove that validating a media share clears the text, even when
    // validation fails.
    c.request->text = "dropped";
    Reports reports;
    bool valid = c.request->isValid(reports.reporter());
    EXPECT_FALSE(c.request->text);
    if (c.request == missing) {
      EXPECT_FALSE(valid);
      EXPECT_TRUE(reports.texts.empty());
      continue;
    }
    EXPECT_EQ(valid, c.report.empty());
    // Comparing the whole vector also proves that a failing share is reported once and a valid one
    // not at all.
    EXPECT_EQ(reports.texts,
              c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report});
  }
}

// Fields that were set must survive encoding and decoding, and fields left unset must come back
// absent, not as empty strings.
TEST(HLMessagesTest, EveryClassRoundTripsThroughItsDictionary) {
  auto share = std::make_shared<SendMessageToHLReq>();
  share->fromAppID = "app";
  share->toAppID = "halloopenapi";
  share->bText = false;
  share->scene = 1;
  share->comment = "c";
  share->message = HLMediaMessage::message();
  share->message->title = "t";
  share->message->description = "d";
  share->message->thumbData = base::Bytes{1, 2};
  auto music = std::make_shared<HLMusicObject>();
  music->musicUrl = "m1";
  music->musicLowBandUrl = "m2";
  music->musicDataUrl = "m3";
  music->musicLowBandDataUrl = "m4";
  share->message->mediaObject = music;
  // The class is chosen from the encoded "type" alone, as a receiver would do that has only the
  // dictionary.
  auto back = HLMessage::make(share->encodeToNSDict()->get("type").asInt64().value_or(0));
  back->decodeFromNSDict(*share->encodeToNSDict());
  auto* decoded = dynamic_cast<SendMessageToHLReq*>(back.get());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->scene, 1);
  EXPECT_EQ(decoded->comment, "c");
  EXPECT_FALSE(decoded->text);
  EXPECT_EQ(decoded->message->thumbData, (base::Bytes{1, 2}));
  auto* m = dynamic_cast<HLMusicObject*>(decoded->message->mediaObject.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->musicLowBandDataUrl, "m4");
  EXPECT_EQ(m->musicDataUrl, "m3");

  SendOAuthToHLResp oauth;
  oauth.code = -2;
  oauth.errDescription = "no";
  oauth.authCode = "ac";
  oauth.state = "s";
  // 2 to the power 40 does not fit in 32 bits, so the value survives only if it stays 64 bits wide
  // all the way.
  oauth.exprieSeonds = int64_t{1} << 40;
  oauth.fromAppID = "halloopenapi";
  SendOAuthToHLResp oauthBack;
  oauthBack.decodeFromNSDict(*oauth.encodeToNSDict());
  EXPECT_EQ(oauthBack.type, 6);
  EXPECT_EQ(oauthBack.code, -2);
  EXPECT_EQ(oauthBack.errDescription, "no");
  EXPECT_EQ(oauthBack.authCode, "ac");
  EXPECT_EQ(oauthBack.exprieSeonds, int64_t{1} << 40);
  EXPECT_FALSE(oauthBack.toAppID);

  // These types are checked only for the fields shared by all messages. Type 6 is covered by the
  // OAuth response above, and 7 is a number for which make returns null.
  for (int type = 2; type <= 5; ++type) {
    auto message = HLMessage::make(type);
    message->fromAppID = "f";
    message->toAppID = "t";
    auto copy = HLMessage::make(type);
    copy->decodeFromNSDict(*message->encodeToNSDict());
    EXPECT_EQ(copy->type, type);
    EXPECT_EQ(copy->fromAppID, "f");
    EXPECT_EQ(copy->toAppID, "t");
  }
  EXPECT_EQ(HLMessage::make(7), nullptr);
}

TEST(HLMessagesTest, DecodingToleratesOddValues) {
  auto object = base::Dictionary::make({{"mediaType", base::Value(7)}});
  // Decoding converts what it can and drops the rest: the strings "2" and "1" become a number and
  // a true flag, "x" becomes scene 0, and a number as text or bytes as title read as absent. The
  // unknown mediaType 7 gives no media object, yet the surrounding message is still created.
  auto dict = base::Dictionary::make(
      {{"type", base::Value("2")},
       {"scene", base::Value("x")},
       {"text", base::Value(5)},
       {"bText", base::Value("1")},
       {"message", base::Value(base::Dictionary::make({{"mediaObject", base::Value(object)},
                                                       {"title", base::Value(base::Bytes{1})}}))}});
  SendMessageToHLReq request;
  request.decodeFromNSDict(*dict);
  EXPECT_EQ(request.type, 2);
  EXPECT_EQ(request.scene, 0);
  EXPECT_TRUE(request.bText);
  EXPECT_FALSE(request.text);
  ASSERT_NE(request.message, nullptr);
  EXPECT_EQ(request.message->mediaObject, nullptr);
  EXPECT_FALSE(request.message->title);
  // "message" that is not a dictionary counts as absent.
  dict->set("message", base::Value("nope"));
  SendMessageToHLReq other;
  other.decodeFromNSDict(*dict);
  EXPECT_EQ(other.message, nullptr);
}

// Unset fields print as nil and strings are inserted without quotes or escapes. The title "a,b"
// therefore looks like two fields, so the result is for people to read and cannot be parsed as
// JSON.
TEST(HLMessagesTest, DiagnosticTexts) {
  SendMessageToHLReq request;
  request.scene = 1;
  EXPECT_EQ(request.stringifyToJSONString(), "{text:nil,scene:1}");
  HLMediaMessage message;
  message.title = "a,b";
  EXPECT_EQ(message.stringifyToJSONString(), "{title:a,b,desc:nil}");
  HLVideoObject video;
  video.videoUrl = "v";
  EXPECT_EQ(video.stringifyToJSONString(), "{videoUrl:v,videoLowBandUrl:nil}");
  HLAppExtendObject ext;
  EXPECT_EQ(ext.stringifyToJSONString(), "{url:nil,extInfo:nil}");
}

}  // namespace
}  // namespace portico::sdk::hallo::message
