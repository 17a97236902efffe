/*
 * Checks how Koko messages and their content objects are archived, and that the archive format
 * agrees with other programs. Most tests build an object, pass it through archiveMessage and
 * unarchiveMessage and compare what survives, since some classes and fields are deliberately
 * expected to be lost. Others decode archives of a different version or class, convert common
 * content to and from a dictionary, and pin the type numbers of requests and responses. The last
 * test exchanges files with Python's plistlib in both directions, so an error made equally in our
 * encoder and decoder would still be noticed.
 */
#include "sdk/koko_message/KokoApiCoding.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/PropertyList.h"
#include "sdk/koko_message/KokoPasteboard.h"
#include "sdk/koko_message/api/KokoApiRequests.h"
#include "tests/sdk/koko_message/ParsedURL.h"
#include "tests/support/Assertions.h"
#include "tests/support/FakeKokoApp.h"
#include "tests/support/Python.h"
#include "tests/support/TempDir.h"

namespace portico::sdk::koko_message {
namespace {

// Wraps the object in a message, archives and unarchives it, and returns the decoded object. A
// failure on the way is recorded as a test failure and gives null. The message type is checked
// here, so callers compare only the object.
std::shared_ptr<KokoApiObject> roundTrip(const std::shared_ptr<KokoApiObject>& object,
                                         uint64_t type = 5) {
  auto bytes = archiveMessage(KokoApiMessage::messageWithObject(object, type));
  EXPECT_TRUE(bytes);
  if (!bytes) return nullptr;
  auto message = unarchiveMessage(*bytes);
  EXPECT_NE(message, nullptr);
  if (!message) return nullptr;
  EXPECT_EQ(message->type, type);
  return message->object;
}

// An object does not always return as the class it had. The group tribe image comes back as a
// plain KokoApiImageObject and the pay object as the base KokoApiObject, while title and
// description survive in every row.
TEST(KokoApiCodingTest, EveryContentClassArchivesAsItsRow) {
  auto text = KokoApiTextObject::objectWithText("hello");
  text->title = "T";
  // Not zero, so that reading 0 after the round trip proves the flag was left out.
  text->cflag = 8;
  auto tribe = KokoApiGroupTribeImageObject::objectWithData(base::Bytes{1, 2}, base::Bytes{3},
                                                            "img", "desc");
  tribe->bid = "42";
  tribe->bname = "tribe";
  auto file = KokoApiFileObject::objectWithData(base::Bytes{9}, std::nullopt, "f", std::nullopt,
                                                std::vector<base::Bytes>{{1}});
  file->fileName = "a.txt";
  auto news = KokoApiNewsObject::objectWithURL(url("http://n.example/a?b=c"), "news", "d",
                                               url("http://n.example/p.png"));
  auto audio = KokoApiAudioObject::objectWithURL(url("http://a.example/"), "a", std::nullopt,
                                                 base::Bytes{7, 7});
  audio->flashURL = url("http://a.example/f.swf");
  auto result = std::make_shared<KokoApiResultObject>();
  result->error = "0";
  result->errorDescription = "fine";
  result->extendInfo = "dropped";
  auto pay = KokoApiPayObject::objectWithOrderNo("order", "info");
  pay->title = "pay";

  struct Row {
    std::shared_ptr<KokoApiObject> in;
    const char* className;
  };
  // className is the class expected after decoding, not the class of the input.
  const Row rows[] = {
      {text, "KokoApiTextObject"}, {tribe, "KokoApiImageObject"}, {file, "KokoApiExtendObject"},
      {news, "KokoApiNewsObject"}, {audio, "KokoApiAudioObject"}, {result, "KokoApiResultObject"},
      {pay, "KokoApiObject"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.className);
    auto out = roundTrip(row.in);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->className(), row.className);
    EXPECT_EQ(out->title, row.in->title);
    EXPECT_EQ(out->description, row.in->description);
    EXPECT_EQ(out->cflag, 0u);  // never archived
  }
  // The static casts check nothing at run time. They rely on the class names compared in the loop
  // above.
  auto textOut = std::static_pointer_cast<KokoApiTextObject>(roundTrip(text));
  EXPECT_EQ(textOut->text, "hello");
  auto tribeOut = std::static_pointer_cast<KokoApiImageObject>(roundTrip(tribe));
  EXPECT_EQ(tribeOut->data, (base::Bytes{1, 2}));
  EXPECT_EQ(tribeOut->previewImageData, (base::Bytes{3}));
  auto fileOut = std::static_pointer_cast<KokoApiExtendObject>(roundTrip(file));
  EXPECT_EQ(fileOut->data, (base::Bytes{9}));
  // The input did have an image array, so its absence here shows that the array is not archived.
  // The same holds below for the news preview URL, the audio flashURL and the result's extendInfo.
  EXPECT_FALSE(fileOut->imageDataArray);
  auto newsOut = std::static_pointer_cast<KokoApiNewsObject>(roundTrip(news));
  // The test never sets this value, and the Python script below finds the same 3 in a news
  // archive.
  EXPECT_EQ(newsOut->targetContentType, 3);
  ASSERT_TRUE(newsOut->url);
  EXPECT_EQ(newsOut->url->absoluteString(), "http://n.example/a?b=c");
  EXPECT_FALSE(newsOut->previewImageURL);
  auto audioOut = std::static_pointer_cast<KokoApiAudioObject>(roundTrip(audio));
  EXPECT_EQ(audioOut->previewImageData, (base::Bytes{7, 7}));
  EXPECT_FALSE(audioOut->flashURL);
  auto resultOut = std::static_pointer_cast<KokoApiResultObject>(roundTrip(result));
  EXPECT_EQ(resultOut->error, "0");
  EXPECT_EQ(resultOut->errorDescription, "fine");
  EXPECT_FALSE(resultOut->extendInfo);
}

TEST(KokoApiCodingTest, VersionZeroAndUnknownClassesDecodeEmpty) {
  // A message written with "ApiVersion" 0 by another program: type 0, no object.
  struct Old : platform::Codable {
    // The archive stores this name, so the reader takes the data for a KokoApiMessage although a
    // local class wrote it.
    std::string codingClassName() const override { return "KokoApiMessage"; }
  };
  // A separate registry makes the encoder below write the message, which allows a version number
  // that differs from the 1 our own archives carry.
  platform::CodingRegistry registry;
  registry.add(platform::CodingClass{"KokoApiMessage",
                                     {"NSObject"},
                                     [](const platform::Codable&, platform::KeyedArchiver& a) {
                                       a.encodeInt64("ApiVersion", 0);
                                       // Written as 5 but expected back as 0: for version 0 the
                                       // fields are not taken over, and the result is an empty
                                       // message, not null.
                                       a.encodeInt32("type", 5);
                                     },
                                     nullptr});
  auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(
      platform::ArchiveObject(std::make_shared<Old>()), registry);
  ASSERT_OK(bytes);
  auto message = unarchiveMessage(*bytes);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->type, 0u);
  EXPECT_EQ(message->object, nullptr);
  // Not an archive at all, and an archive of another class, read as nothing.
  EXPECT_EQ(unarchiveMessage(base::Bytes{'x', 'y'}), nullptr);
  // A well-formed archive whose root is another class. It must give null just like bytes that are
  // no archive at all.
  auto item = kokoArchive(platform::ArchiveObject(
      std::make_shared<KokoApiAdItemCoding>(std::make_shared<KokoApiAdItem>())));
  ASSERT_OK(item);
  EXPECT_EQ(unarchiveMessage(*item), nullptr);
}

TEST(KokoApiCodingTest, CommonContentDictionaryForm) {
  // The text array is absent here, and toDictionary must leave out its key instead of storing an
  // empty value.
  auto object = KokoApiCommonContentObject::objectWithLayoutType(
      2, std::nullopt, std::vector<base::Bytes>{{1, 2}}, base::Bytes{5});
  base::DictionaryRef dict = toDictionary(*object);
  EXPECT_FALSE(dict->contains("textArray"));
  EXPECT_EQ(dict->get("layoutType").asInt64(), 2);
  EXPECT_EQ(*dict->get("previewimageData").asData(), (base::Bytes{5}));

  // A layout type alone is not enough to make an object. The next case shows that a picture array
  // alone is, and that the missing layoutType then reads as 0.
  EXPECT_EQ(commonContentWithDictionary(*base::Dictionary::make({{"layoutType", base::Value(3)}})),
            nullptr);
  auto pictures = commonContentWithDictionary(*base::Dictionary::make(
      {{"pictureArray", base::Value(base::Array::make({base::Value(base::Bytes{1})}))}}));
  ASSERT_NE(pictures, nullptr);
  EXPECT_FALSE(pictures->textArray);
  EXPECT_EQ(pictures->layoutType, 0u);
  // A value of the wrong kind yields nothing.
  EXPECT_EQ(commonContentWithDictionary(*base::Dictionary::make(
                {{"textArray", base::Value(base::Array::make({base::Value(1)}))}})),
            nullptr);
}

// Requests and responses are numbered separately: 0 is both GetMessageFromKokoReq and
// ShowMessageFromKokoResp. A type number therefore identifies a class only together with knowing
// which of the two families it belongs to.
TEST(KokoApiCodingTest, RequestsAndResponsesCarryTheirTypes) {
  auto show = ShowMessageFromKokoResp::respWithResult("0", "ok");
  EXPECT_EQ(show->type, 0);
  EXPECT_FALSE(show->extendInfo);
  EXPECT_EQ(SendMessageToKokoResp::respWithResult("1", "no", "x")->type, 2);
  EXPECT_EQ(GetMessageFromKokoResp::respWithContent(nullptr)->type, 1);
  EXPECT_EQ(GetMessageFromKokoReq::req()->type, 0);
  EXPECT_EQ(SendMessageToKokoReq::reqWithContent(nullptr)->type, 1);
  EXPECT_EQ(ShowMessageFromKokoReq::reqWithContent(nullptr)->type, 2);
  // A message made without an explicit type gets 5, the same default that roundTrip passes.
  EXPECT_EQ(KokoApiMessage::messageWithObject(nullptr)->type, 5u);
}

// Python's plistlib reads our archives (keys and class names as Koko expects), and we read a
// registration list and a message that Python writes.
TEST(KokoApiCodingTest, PythonReadsOurArchivesAndWritesOnesWeRead) {
  // Holds the files exchanged with Python. The script opens them by bare name, so it has to run in
  // this folder.
  testing::TempDir dir;
  auto record = std::make_shared<KokoPluginMetadata>();
  record->scheme = "Koko0003640E";
  record->displayName = "Portico";
  record->bundleIdentifier = "com.portico.demo";
  record->version = "101";
  record->iconFiles = {{{"Icon.png", base::Bytes{0x89, 'P'}}}};
  // Each element is stored as an archive of its own inside the list, which is why the script calls
  // load a second time on the first entry of NS.objects.
  auto list = KokoDataArray::arrayWithObjectArray({platform::ArchiveObject(record)});
  auto listBytes = kokoArchive(platform::ArchiveObject(list));
  ASSERT_OK(listBytes);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // well before Python opens it.
  std::ofstream(dir.path() / "list.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(listBytes->data()),
             static_cast<std::streamsize>(listBytes->size()));
  auto news = KokoApiNewsObject::objectWithURL(url("http://n.example/"), "T", "D", base::Bytes{1});
  // Type 7 differs from the default 5, so finding it in Python proves that the given type was
  // written.
  auto messageBytes = archiveMessage(KokoApiMessage::messageWithObject(news, 7));
  ASSERT_OK(messageBytes);
  std::ofstream(dir.path() / "message.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(messageBytes->data()),
             static_cast<std::streamsize>(messageBytes->size()));

  // In a keyed archive, references are indexes into $objects, which obj follows. The script checks
  // that the message holds its content as a nested archive, whose root is always called
  // KokoApiObjectCoderImpl and names the real class in objectType. It then builds a text message
  // in that layout by hand. A failed assert ends Python with a nonzero status.
  const std::string script = R"PY(
import plistlib, sys
def load(data):
    return plistlib.loads(data)
def obj(archive, uid):
    return archive['$objects'][uid.data]
def cls(archive, o):
    return obj(archive, o['$class'])['$classname']
lst = load(open('list.bin', 'rb').read())
top = obj(lst, lst['$top']['root'])
assert cls(lst, top) == 'KokoDataArray', cls(lst, top)
arr = obj(lst, top['array'])
assert cls(lst, arr) in ('NSArray', 'NSMutableArray')
rec_data = obj(lst, arr['NS.objects'][0])
rec = load(rec_data)
r = obj(rec, rec['$top']['root'])
assert cls(rec, r) == 'KokoPluginMetadata'
assert r['ApiVersion'] == 1
assert obj(rec, r['scheme']) == 'Koko0003640E'
assert obj(rec, r['bundleIdentifier']) == 'com.portico.demo'
icons = obj(rec, r['iconFiles'])
assert obj(rec, icons['NS.keys'][0]) == 'Icon.png'
msg = load(open('message.bin', 'rb').read())
m = obj(msg, msg['$top']['root'])
assert cls(msg, m) == 'KokoApiMessage'
assert m['ApiVersion'] == 1 and m['type'] == 7
inner = load(obj(msg, m['object']))
o = obj(inner, inner['$top']['root'])
assert cls(inner, o) == 'KokoApiObjectCoderImpl'
assert obj(inner, o['objectType']) == 'KokoApiNewsObject'
assert o['targetContentType'] == 3
u = obj(inner, o['url'])
assert cls(inner, u) == 'NSURL' and obj(inner, u['NS.relative']) == 'http://n.example/'

# A message of Koko's own: a text object in Koko's layout.
def archive(objects, top):
    return plistlib.dumps({'$archiver': 'NSKeyedArchiver', '$version': 100000,
                           '$objects': objects, '$top': top}, fmt=plistlib.FMT_BINARY)
U = plistlib.UID
coder = archive(['$null',
    {'$class': U(2), 'objectType': U(3), 'ApiVersion': 1, 'title': U(4), 'text': U(5)},
    {'$classname': 'KokoApiObjectCoderImpl', '$classes': ['KokoApiObjectCoderImpl', 'NSObject']},
    'KokoApiTextObject', 'From Koko', 'Text from Koko'], {'root': U(1)})
message = archive(['$null', {'$class': U(2), 'ApiVersion': 1, 'type': 1, 'object': U(3)},
    {'$classname': 'KokoApiMessage', '$classes': ['KokoApiMessage', 'NSObject']}, coder],
    {'root': U(1)})
open('koko_message.bin', 'wb').write(message)
)PY";
  std::string output;
  // Stops here if the script failed, because the message file read next is written only at its
  // very end. The captured output shows which assert failed.
  ASSERT_EQ(testing::runPython(dir.path(), script, &output), 0) << output;
  std::ifstream in(dir.path() / "koko_message.bin", std::ios::binary);
  // The extra parentheses around the first iterator matter: without them the line would declare a
  // function instead of reading the file.
  base::Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto message = unarchiveMessage(written);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->type, 1u);
  // The dynamic cast confirms that the concrete class was chosen from the objectType string which
  // Python wrote.
  auto text = std::dynamic_pointer_cast<KokoApiTextObject>(message->object);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->title, "From Koko");
  EXPECT_EQ(text->text, "Text from Koko");
  // The archive from Python has no description key, and a missing key must read as absent, not as
  // an empty string.
  EXPECT_FALSE(text->description);
}

}  // namespace
}  // namespace portico::sdk::koko_message
