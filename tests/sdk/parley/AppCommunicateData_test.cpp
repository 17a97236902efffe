/*
 * Checks the record in which Parley requests and responses travel between applications. On the way
 * out ReqToData() and RespToData() validate a message and fill a property list whose values are
 * mostly strings; on the way in initWithPropertList() takes such a list, and DataToReq(),
 * DataToResp() or mediaMessage() rebuild objects from it. The tests cover size limits, refused
 * contents, a round trip for seven kinds of media object and the mapping between command codes and
 * classes. File bytes are a special case: depending on the iOS 7 flag they sit in the list or
 * beside it.
 */
#include "sdk/parley/AppCommunicateData.h"

#include <gtest/gtest.h>

#include "platform/media/Image.h"

namespace portico::sdk::parley {
namespace {

// Makes a small real picture, since a thumbnail has to decode. Zero bytes appended after the image
// bring it to paddedTo; a size below the picture's own leaves it unchanged.
base::Bytes jpeg(size_t paddedTo = 0) {
  auto image = platform::Image::fromRGBA(8, 8, base::Bytes(8 * 8 * 4, 200));
  base::Bytes bytes = *image->JPEGRepresentation(0.6);
  if (paddedTo > bytes.size()) bytes.resize(paddedTo, 0);
  return bytes;
}

// A message that passes with its default address, so a test can spoil one property and know what
// caused a refusal.
std::shared_ptr<message::PYMediaMessage> web(std::string url = "http://x") {
  auto m = message::PYMediaMessage::message();
  auto o = message::PYWebpageObject::object();
  o->webpageUrl = std::move(url);
  m->mediaObject = o;
  return m;
}

// Runs one message through a fresh record and returns whether it was accepted.
bool share(const std::shared_ptr<message::PYMediaMessage>& message, bool iOS7plus = true) {
  message::SendMessageToPYReq req;
  req.message = message;
  AppCommunicateData record(iOS7plus);
  return record.ReqToData(req);
}

TEST(AppCommunicateDataTest, EveryLimitHoldsAtItsBoundAndRefusesOneMore) {
  struct Case {
    const char* name;
    std::function<void(message::PYMediaMessage&, size_t)> fill;
    size_t limit;
  };
  const Case cases[] = {
      {"title", [](message::PYMediaMessage& m, size_t n) { m.title = std::string(n, 't'); }, 512},
      {"description",
       [](message::PYMediaMessage& m, size_t n) { m.description = std::string(n, 'd'); }, 1024},
      {"mediaTagName",
       [](message::PYMediaMessage& m, size_t n) { m.mediaTagName = std::string(n, 'g'); }, 64},
      {"messageExt",
       [](message::PYMediaMessage& m, size_t n) { m.messageExt = std::string(n, 'e'); }, 2048},
      {"thumbData", [](message::PYMediaMessage& m, size_t n) { m.thumbData = jpeg(n); }, 32768},
      {"mediaUrl", [](message::PYMediaMessage& m, size_t n) { m = *web(std::string(n, 'u')); },
       10240},
      {"fileData",
       [](message::PYMediaMessage& m, size_t n) {
         // Replaces the web page object, so the limit measured is that of the file bytes: 10485760
         // is 10 * 1024 * 1024.
         auto o = message::PYFileObject::object();
         o->fileData = base::Bytes(n, 1);
         m.mediaObject = o;
       },
       10485760},
      {"extInfo",
       [](message::PYMediaMessage& m, size_t n) {
         auto o = message::PYAppExtendObject::object();
         o->extInfo = std::string(n, 'x');
         m.mediaObject = o;
       },
       2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two separate messages are used, because fill changes the message it gets. For the title, 512
    // characters pass and 513 are refused.
    auto atLimit = web();
    c.fill(*atLimit, c.limit);
    EXPECT_TRUE(share(atLimit));
    auto over = web();
    c.fill(*over, c.limit + 1);
    EXPECT_FALSE(share(over));
  }
  // Counted in UTF-16 code units: 512 characters outside the basic plane are 1024 units.
  auto wide = web();
  wide->title = "";
  // Each character takes two UTF-16 units and four UTF-8 bytes: 256 of them make 512 units,
  // exactly the title limit, although the string holds 1024 bytes. One more "x" gives 513.
  for (int i = 0; i < 256; ++i) wide->title->append("\xF0\x9F\x98\x80");
  EXPECT_TRUE(share(wide));
  wide->title->append("x");
  EXPECT_FALSE(share(wide));
}

TEST(AppCommunicateDataTest, ThumbnailsMustBePicturesAndObjectsMustCarrySomething) {
  auto m = web();
  // Just 100 bytes, far below the size limit, so the refusal comes from the content not being a
  // picture.
  m->thumbData = base::Bytes(100, 7);
  EXPECT_FALSE(share(m));
  auto music = message::PYMediaMessage::message();
  auto object = message::PYMusicObject::object();
  // A low-band address alone does not make a music object acceptable; the main music address is
  // unset.
  object->musicLowBandUrl = "http://low";
  music->mediaObject = object;
  EXPECT_FALSE(share(music));
  EXPECT_FALSE(share(message::PYMediaMessage::message()));  // no object at all
  class Other : public message::PYMediaObject {};
  auto other = message::PYMediaMessage::message();
  // An object of a class the record does not know is refused rather than sent without a type.
  other->mediaObject = std::make_shared<Other>();
  EXPECT_FALSE(share(other));
}

TEST(AppCommunicateDataTest, TextsAndScopes) {
  message::SendMessageToPYReq text;
  text.bText = true;
  // Texts need at least one character and may have 10240; an empty one is refused like one that is
  // too long.
  for (auto [length, ok] : {std::pair{size_t{10240}, true}, {10241, false}, {0, false}}) {
    text.text = std::string(length, 'a');
    AppCommunicateData record;
    EXPECT_EQ(record.ReqToData(text), ok) << length;
    // "scene" is written even when the text is refused.
    EXPECT_EQ(record.propertList()->get("scene"), base::Value("0"));
  }
  message::SendAuthReq auth;
  AppCommunicateData record;
  // A missing scope is refused while an empty one passes, so the two must not be treated alike.
  EXPECT_FALSE(record.ReqToData(auth));
  auth.scope = "";
  EXPECT_TRUE(record.ReqToData(auth));
  auth.scope = std::string(1024, 's');
  // One character more than 1024 in the state refuses the request, even with a scope that is set.
  auth.state = std::string(1025, 's');
  EXPECT_FALSE(record.ReqToData(auth));
}

TEST(AppCommunicateDataTest, EveryKindTravelsAndComesBack) {
  // Both ways of carrying file bytes are run over the same objects.
  for (bool iOS7plus : {true, false}) {
    auto image = message::PYImageObject::object();
    image->imageData = base::Bytes{1, 2};
    auto music = message::PYMusicObject::object();
    music->musicUrl = "m";
    music->musicDataUrl = "md";
    auto video = message::PYVideoObject::object();
    video->videoUrl = "v";
    video->videoLowBandUrl = "vl";
    auto page = message::PYWebpageObject::object();
    page->webpageUrl = "w";
    auto file = message::PYFileObject::object();
    file->fileExtension = "pdf";
    file->fileData = base::Bytes{3};
    auto app = message::PYAppExtendObject::object();
    app->extInfo = "e";
    auto emoticon = message::PYEmoticonObject::object();
    emoticon->emoticonData = base::Bytes{4};
    // The order matters: the expected objectType is the index plus 2, so image is 2, music 3,
    // video 4, web page 5, file 6, app-extend 7 and emoticon 8.
    std::vector<std::shared_ptr<message::PYMediaObject>> objects = {image, music, video,   page,
                                                                    file,  app,   emoticon};
    for (size_t i = 0; i < objects.size(); ++i) {
      SCOPED_TRACE(i);
      auto m = message::PYMediaMessage::message();
      m->title = "t";
      m->mediaObject = objects[i];
      message::SendMessageToPYReq req;
      req.message = m;
      req.openID = "oid";
      req.scene = 1;
      AppCommunicateData out(iOS7plus);
      ASSERT_TRUE(out.ReqToData(req));
      base::DictionaryRef dict = out.propertList();
      // Numbers and flags are compared as strings, because that is how the list holds them; a
      // scene of 1 appears as "1".
      EXPECT_EQ(dict->get("command"), base::Value("1010"));
      EXPECT_EQ(dict->get("result"), base::Value("1"));
      EXPECT_EQ(dict->get("returnFromApp"), base::Value("0"));
      EXPECT_EQ(dict->get("sdkver"), base::Value("1.5"));
      EXPECT_EQ(dict->get("scene"), base::Value("1"));
      EXPECT_EQ(dict->get("objectType"), base::Value(std::to_string(i + 2)));
      auto in = AppCommunicateData::initWithPropertList(*dict, iOS7plus);
      // Hands over the bytes as the receiver would get them from beside the list. Without this
      // step the file object could not be rebuilt when the flag is false.
      in->setFileData(out.fileData());
      auto back = in->mediaMessage();
      ASSERT_TRUE(back);
      EXPECT_EQ(back->title, "t");
      // Both sides are dereferenced so that typeid compares the dynamic classes, not the shared
      // base class.
      EXPECT_EQ(typeid(*back->mediaObject), typeid(*objects[i]));
      EXPECT_TRUE(in->mediaInternalMessage());
      if (auto back =
              std::dynamic_pointer_cast<message::PYMusicObject>(in->mediaMessage()->mediaObject)) {
        EXPECT_EQ(back->musicDataUrl, "md");
      }
      if (auto back =
              std::dynamic_pointer_cast<message::PYFileObject>(in->mediaMessage()->mediaObject)) {
        EXPECT_EQ(back->fileData, (base::Bytes{3}));
        // Before iOS 7 the bytes travel beside the record, for the file pasteboard.
        EXPECT_EQ(dict->contains("fileData"), iOS7plus);
      }
    }
  }
}

TEST(AppCommunicateDataTest, CommandCodesBothWays) {
  // Builds an incoming record from literal entries, so codes and value types can be chosen that
  // the sending side would not produce.
  auto record = [](std::initializer_list<std::pair<std::string_view, base::Value>> entries) {
    return AppCommunicateData::initWithPropertList(*base::Dictionary::make(entries));
  };
  auto share2010 = record({{"command", base::Value("2010")},
                           {"result", base::Value("-3")},
                           {"language", base::Value("de")},
                           {"country", base::Value("AT")}});
  auto resp = std::dynamic_pointer_cast<message::SendMessageToPYResp>(share2010->DataToResp());
  ASSERT_TRUE(resp);
  // The string "-3" from the list becomes the number -3.
  EXPECT_EQ(resp->errCode, -3);
  EXPECT_EQ(resp->lang, "de");
  EXPECT_EQ(resp->country, "AT");
  // Codes 2010 and 2020 give the same class, but with 2020 the language entry is not taken over,
  // so lang stays unset.
  auto share2020 = record({{"command", base::Value("2020")}, {"language", base::Value("de")}});
  resp = std::dynamic_pointer_cast<message::SendMessageToPYResp>(share2020->DataToResp());
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->errCode, 0);  // no "result"
  EXPECT_FALSE(resp->lang);
  EXPECT_TRUE(std::dynamic_pointer_cast<message::SendAuthResp>(
      record({{"command", base::Value("2030")}})->DataToResp()));
  EXPECT_TRUE(std::dynamic_pointer_cast<message::GetMessageFromPYReq>(
      record({{"command", base::Value("2000")}})->DataToReq()));
  auto launch = std::dynamic_pointer_cast<message::LaunchFromPYReq>(
      record({{"command", base::Value("2040")}})->DataToReq());
  ASSERT_TRUE(launch);
  // The launch request gets a message even though the record has no extra text; only messageExt is
  // unset.
  ASSERT_TRUE(launch->message);
  EXPECT_FALSE(launch->message->messageExt);
  // A shown message must carry an app-extend object.
  EXPECT_FALSE(record({{"command", base::Value("1010")},
                       {"objectType", base::Value("5")},
                       {"mediaUrl", base::Value("u")}})
                   ->DataToReq());
  EXPECT_TRUE(std::dynamic_pointer_cast<message::ShowMessageFromPYReq>(
      record({{"command", base::Value("1010")},
              {"objectType", base::Value("7")},
              {"extInfo", base::Value("e")}})
          ->DataToReq()));
  // Nothing from a record without a command, or with values of the wrong kind.
  auto empty = record({{"result", base::Value("5")}});
  // A result without a command is not enough: no response is made and the property list is null.
  EXPECT_FALSE(empty->DataToResp());
  EXPECT_FALSE(empty->propertList());
  // The title is a number here, and the record gives up the text message instead of converting it.
  auto wrong = record({{"command", base::Value("1020")}, {"title", base::Value(5)}});
  EXPECT_FALSE(wrong->textMessage());
  // The code must be a string. The number 2020 yields nothing, although "2020" was accepted above.
  EXPECT_FALSE(record({{"command", base::Value(2020)}})->DataToResp());

  message::SendMessageToPYResp reply;
  reply.errCode = -2;
  reply.lang = "en";
  AppCommunicateData out;
  // The return flag and the account are set on the record, not on the reply, and before
  // RespToData() so that they are in the finished list. The flag would otherwise be "0", as in the
  // request test.
  out.setReturnFromApp(true);
  out.setResult(reply.errCode);
  out.setConversationAccount("acct");
  ASSERT_TRUE(out.RespToData(reply));
  EXPECT_EQ(out.propertList()->get("command"), base::Value("2020"));
  EXPECT_EQ(out.propertList()->get("result"), base::Value("-2"));
  EXPECT_EQ(out.propertList()->get("returnFromApp"), base::Value("1"));
  EXPECT_EQ(out.propertList()->get("account"), base::Value("acct"));
  EXPECT_EQ(out.propertList()->get("language"), base::Value("en"));
}

}  // namespace
}  // namespace portico::sdk::parley
