/*
 * Checks what the Koko message SDK leaves for other programs and for itself: named pasteboards,
 * the registration record, ad items, the current message, large data and the log file. Values go
 * in through the store or a board object and come back either the same way or through koko_, which
 * shows them as Koko would decode them. Tests that look from Koko's side need installKoko() before
 * they read koko_; the others work without it. The last test reaches the same store through the
 * Open API's class lookup instead of calling it directly.
 */
#include "sdk/koko_message/KokoApiDatastore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sdk/koko_message/KokoApiCoding.h"
#include "sdk/koko_message/KokoApiLog.h"
#include "sdk/koko_message/KokoPasteboard.h"
#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"
#include "tests/sdk/koko_message/KokoMessageFixture.h"
#include "tests/support/FileBytes.h"
#include "tests/support/Processes.h"

namespace portico::sdk::koko_message {
namespace {

using platform::ArchiveObject;

class KokoApiDatastoreTest : public KokoMessageFixture {};

// Binary mode keeps byte counts and offsets equal to those on disk, which the trimming test relies
// on. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(KokoApiDatastoreTest, RegistryBindsANameToOneKind) {
  KokoPasteboardMgr& mgr = context().pasteboardMgr();
  EXPECT_EQ(mgr.getObjectPasteboardByName(""), nullptr);
  // The first lookup creates the board and fixes its kind. The same kind then gets the same object
  // back, and the other kind gets null, so one name cannot be read in two formats.
  auto list = mgr.getArrayPasteboardByName("board.a");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(mgr.getArrayPasteboardByName("board.a"), list);
  EXPECT_EQ(mgr.getObjectPasteboardByName("board.a"), nullptr);
  ASSERT_NE(mgr.getObjectPasteboardByName("board.b"), nullptr);
  EXPECT_EQ(mgr.getArrayPasteboardByName("board.b"), nullptr);
}

TEST_F(KokoApiDatastoreTest, ListPasteboardAddsReplacesAndRemoves) {
  auto list = context().pasteboardMgr().getArrayPasteboardByName("list");
  // A board that was never written reads as absent, which callers can tell from an empty list.
  EXPECT_FALSE(list->objectArray());
  for (const char* text : {"a", "b", "c"}) list->addObject(ArchiveObject(base::Value(text)));
  list->replaceObjectAtIndex(3, ArchiveObject(base::Value("x")));  // == count: nothing
  // The entries a, b, c become a, B, c here, and removing index 0 leaves B, c. Index 5 is past the
  // end, so that removal reports false and changes nothing.
  list->replaceObjectAtIndex(1, ArchiveObject(base::Value("B")));
  EXPECT_TRUE(list->removeObjectAtIndex(0));
  EXPECT_FALSE(list->removeObjectAtIndex(5));
  auto items = list->objectArray();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(*(*items)[0].value().asString(), "B");
  EXPECT_EQ(*(*items)[1].value().asString(), "c");

  // Data another program left there that does not unarchive: reads as absent, and a new list
  // starts with the next addition.
  pasteboards_->pasteboardWithName("list", true)->setData(base::Bytes{'j', 'u', 'n', 'k'}, "list");
  EXPECT_FALSE(list->objectArray());
  list->addObject(ArchiveObject(base::Value("fresh")));
  items = list->objectArray();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(*(*items)[0].value().asString(), "fresh");
}

TEST_F(KokoApiDatastoreTest, ObjectPasteboardAndClear) {
  auto board = context().pasteboardMgr().getObjectPasteboardByName(kKokoLargeDataPasteboard);
  board->setObject(ArchiveObject(base::Value("named")));
  // One board object fronts two separate stores, the named pasteboard and the general one. The two
  // different values show that neither write lands in the other store.
  board->setObjectByGeneralPastboard(ArchiveObject(base::Value("general")));
  EXPECT_EQ(*board->object().value().asString(), "named");
  EXPECT_EQ(*board->objectFromGeneralPastboard().value().asString(), "general");
  EXPECT_TRUE(pasteboards_->pasteboardWithName(kKokoLargeDataPasteboard, false)->isPersistent());
  // A single clear() has to empty both stores, not just the named one.
  board->clear();
  EXPECT_TRUE(board->object().isNull());
  EXPECT_TRUE(board->objectFromGeneralPastboard().isNull());
  board->setObject(ArchiveObject(base::Value("x")));
  // Setting a null object erases what was there: the board reads null afterwards, not the earlier
  // "x".
  board->setObject(ArchiveObject());
  EXPECT_TRUE(board->object().isNull());
}

// The bundle the application ships names its icon, so Koko's record of it carries the icon's
// bytes (bundle names are case-sensitive here: the fallback "icon.png" would miss "Icon.png").
TEST_F(KokoApiDatastoreTest, TheShippedBundleRegistersWithItsIcon) {
  const char* source = std::getenv("PORTICO_SOURCE_DIR");
  // This has to stop the test, because building a path from a null pointer is undefined.
  ASSERT_NE(source, nullptr);
  auto shipped = platform::Bundle::create(std::filesystem::path(source) / "bundle");
  ASSERT_TRUE(shipped.ok());
  // The bundle is swapped before registerApp(), since the record takes its icons from the bundle
  // in place at that moment.
  bundle_ = *shipped;
  installKoko();
  registerApp();
  auto records = koko_->registrations();
  ASSERT_EQ(records.size(), 1u);
  base::DictionaryRef icons = records[0].asDictionary()->get("iconFiles").asDictionary();
  ASSERT_NE(icons, nullptr);
  // Comparing the whole key list, not just looking up one key, also catches an extra icon or a
  // name in another case.
  ASSERT_EQ(icons->keys(), std::vector<std::string>{"Icon.png"});
  const base::Bytes* png = icons->get("Icon.png").asData();
  ASSERT_NE(png, nullptr);
  const std::string onDisk = testing::readFile(std::filesystem::path(source) / "bundle/Icon.png");
  // A PNG file starts with one non-text byte followed by the letters PNG, so this confirms that
  // the shipped file really is a PNG before its bytes are compared.
  EXPECT_EQ(onDisk.substr(1, 3), "PNG");
  EXPECT_EQ(std::string(png->begin(), png->end()), onDisk);
}

TEST_F(KokoApiDatastoreTest, RegistrationRecordsOnePerBundleAsKokoReadsThem) {
  writeBundleFile("Icon.png", "PNG-BYTES");
  auto info = defaultInfo()->copy(base::Mutability::Mutable);
  // Three names are listed but one survives: no file is written here for Missing.png or NoDot, and
  // NoDot has no extension either. Unusable names are passed over without failing the
  // registration.
  info->set("CFBundleIconFiles",
            base::Value(base::Array::make(
                {base::Value("Icon.png"), base::Value("Missing.png"), base::Value("NoDot")})));
  setInfo(info);
  installKoko();
  registerApp();
  // The second registration has the same bundle identifier, so it must replace the first record;
  // the count of one below depends on that.
  registerApp();
  EXPECT_EQ(store().scheme, kKokoAppId);
  EXPECT_EQ(store().appName, "Portico");
  auto records = koko_->registrations();
  ASSERT_EQ(records.size(), 1u);
  base::DictionaryRef record = records[0].asDictionary();
  ASSERT_NE(record, nullptr);
  // Koko sees the record as a dictionary with its class name under "$classname". The class name
  // and the keys checked here are therefore part of the format, and renaming one breaks the
  // reader.
  EXPECT_EQ(*record->get("$classname").asString(), "KokoPluginMetadata");
  EXPECT_EQ(record->get("ApiVersion").asInt64(), 1);
  EXPECT_EQ(*record->get("scheme").asString(), kKokoAppId);
  EXPECT_EQ(*record->get("bundleIdentifier").asString(), "com.portico.demo");
  EXPECT_EQ(*record->get("version").asString(), "101");
  EXPECT_EQ(*record->get("displayName").asString(), "Portico");
  base::DictionaryRef icons = record->get("iconFiles").asDictionary();
  ASSERT_NE(icons, nullptr);
  EXPECT_EQ(icons->keys(), std::vector<std::string>{"Icon.png"});
  // These bytes are not a real image, so the match shows that the file's content is copied into
  // the record without being decoded.
  EXPECT_EQ(*icons->get("Icon.png").asData(),
            (base::Bytes{'P', 'N', 'G', '-', 'B', 'Y', 'T', 'E', 'S'}));

  // Another application adds a record of its own.
  auto other = std::make_shared<KokoPluginMetadata>();
  // A new bundle identifier adds a record where a known one replaces it. The call returns 0 on
  // success and -1 for a null record.
  other->bundleIdentifier = "com.other";
  EXPECT_EQ(store().registerWithMetadata(other), 0);
  EXPECT_EQ(koko_->registrations().size(), 2u);
  EXPECT_EQ(store().registerWithMetadata(nullptr), -1);

  // A record of "ApiVersion" 0 decodes with that field alone; the description lists the icons.
  auto old = std::make_shared<KokoPluginMetadata>();
  old->ApiVersion = 0;
  old->scheme = "s";
  auto bytes = kokoArchive(ArchiveObject(old));
  auto back = kokoUnarchive(*bytes).objectAs<KokoPluginMetadata>();
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(back->scheme);
  auto described = std::make_shared<KokoPluginMetadata>();
  described->scheme = "S";
  // The three bytes appear in the text only as their count, "iconsize: 3". Fields left unset are
  // printed as (null), not skipped.
  described->iconFiles = {{{"i.png", base::Bytes(3)}}};
  EXPECT_EQ(described->description(),
            "ApiVersion: 1\nscheme: S\ndisplayName: (null)\nbundleIdentifier: (null)\n"
            "version: (null)\niconFiles:\n{\niconname: i.png\niconsize: 3\n}");
}

TEST_F(KokoApiDatastoreTest, AdItemsMessageAndLargeData) {
  std::vector<std::shared_ptr<KokoApiAdItem>> items;
  for (const char* title : {"one", "two", "three"}) {
    auto item = std::make_shared<KokoApiAdItem>();
    item->title = title;
    item->target = platform::net::URL::parse("http://ad.example/x");
    items.push_back(item);
  }
  EXPECT_EQ(store().setAdItemArray(items), 0);
  auto read = store().getAdItemArray();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  // The list keeps its order through storing and reading: index 2 is still the third title.
  EXPECT_EQ((*read)[2]->title, "three");
  EXPECT_EQ((*read)[0]->target->absoluteString(), "http://ad.example/x");
  // Passing no list removes the stored one. That counts as success, so it returns 0, and the next
  // read is absent.
  EXPECT_EQ(store().setAdItemArray(std::nullopt), 0);
  EXPECT_FALSE(store().getAdItemArray());

  auto message = KokoApiMessage::messageWithObject(KokoApiTextObject::objectWithText("hi"), 4);
  EXPECT_EQ(store().setApiMessage(message), 0);
  // Koko is installed only after the message was stored, so storing does not depend on it; it is
  // needed here just to read the message from its side.
  installKoko();
  base::DictionaryRef stored = koko_->storedMessage().asDictionary();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->get("type").asInt64(), 4);
  base::DictionaryRef object = stored->get("object").asDictionary();
  ASSERT_NE(object, nullptr);
  // The nested object carries its kind as text in "objectType", next to its own fields.
  EXPECT_EQ(*object->get("objectType").asString(), "KokoApiTextObject");
  EXPECT_EQ(*object->get("text").asString(), "hi");
  EXPECT_EQ(store().getApiMessage()->type, 4u);
  store().clearApiMessage();
  EXPECT_EQ(store().getApiMessage(), nullptr);

  // Large data goes to the general pasteboard only when Koko reads it there.
  installKoko({"mkoko", "mkokoapi"});
  // With the two names passed above, the data lands on the named board. After the plain
  // installKoko() below, the same call writes to the general pasteboard, so the destination is
  // chosen again at each call.
  store().setApiLargeData(ArchiveObject(base::Value("named")));
  EXPECT_EQ(*store().getApiLargeData().value().asString(), "named");
  installKoko();
  store().setApiLargeData(ArchiveObject(base::Value("general")));
  EXPECT_EQ(*store().getApiLargeDataByGeneralPastboard().value().asString(), "general");
  // Clearing covers both places, whichever one the last write used.
  store().clearApiLargeData();
  EXPECT_TRUE(store().getApiLargeData().isNull());
  EXPECT_TRUE(store().getApiLargeDataByGeneralPastboard().isNull());
}

TEST_F(KokoApiDatastoreTest, LogLinesAndTrimmingAtTheNextStart) {
  const std::filesystem::path documents = home() / "Documents";
  std::filesystem::create_directories(documents);
  {
    // The inner scope closes the log before the whole file is read back.
    KokoApiLog log(documents);
    // Only the part of the path after the last slash is logged, so this gives "KokoApi.cpp:42". A
    // path without a slash is used whole. A path that ends in a slash, or a null one, drops both
    // the name and the line number.
    log.write("src/sdk/koko_message/KokoApi.cpp", 42, "param error: %s", "title is nil");
    log.write("NoSlash", 7, "plain");
    log.write("dir/", 9, "no file part");
    log.write(nullptr, 1, "no path");
    // The log stays open; a program the process starts meanwhile does not get it.
    for (const std::string& open : testing::descriptorsWithoutCloseOnExec()) {
      EXPECT_EQ(open.find("KokoApi.log"), std::string::npos) << open;
    }
  }
  std::string text = readFile(documents / "KokoApi.log");
  // rfind() with position 0 can match only at the very start, which makes this a cheap "starts
  // with" check.
  EXPECT_EQ(text.rfind("\n\n\n\n\n********** BEGIN LOG ON ", 0), 0u) << text;
  EXPECT_NE(text.find("-KokoAPI- KokoApi.cpp:42 param error: title is nil\n"), std::string::npos);
  EXPECT_NE(text.find("-KokoAPI- NoSlash:7 plain\n"), std::string::npos);
  EXPECT_NE(text.find("-KokoAPI- no file part\n"), std::string::npos);
  EXPECT_NE(text.find("-KokoAPI- no path\n"), std::string::npos);
  // The file has no blank between the stamp and the tag.
  EXPECT_EQ(text.find(" -KokoAPI-"), std::string::npos);

  // Exactly 1 MiB is kept; one byte more is cut to its last 512 KiB at the next start.
  for (uint64_t size : {KokoApiLog::kTrimAbove, KokoApiLog::kTrimAbove + 1}) {
    SCOPED_TRACE(size);
    std::string body(size, 'a');
    // The marker goes on the first byte that a cut would keep. With 1048577 bytes and a tail of
    // 524288, it starts at offset 524289, so a cut that is off by one byte no longer leaves "TAIL"
    // at the front.
    body.replace(size - KokoApiLog::kKeepTail, 4, "TAIL");
    // The temporary stream is destroyed at the end of this statement, so the body is flushed and
    // closed before the log opens the file. Truncating drops what the previous round left.
    std::ofstream(documents / "KokoApi.log", std::ios::binary | std::ios::trunc) << body;
    KokoApiLog log(documents);
    log.write("x.cpp", 1, "line");
    std::string after = readFile(documents / "KokoApi.log");
    if (size == KokoApiLog::kTrimAbove) {
      // Only the first part is compared, because the new start has appended its own lines after
      // the old content.
      EXPECT_EQ(after.substr(0, size), body);
    } else {
      EXPECT_EQ(after.rfind("TAIL", 0), 0u);
      // The new header begins right where the kept tail ends, so the cut is made before anything
      // is appended.
      EXPECT_EQ(after.find("\n\n\n\n\n********** BEGIN LOG ON "), KokoApiLog::kKeepTail);
    }
    // The name KokoApiTemp.log must not be left behind, whether or not the log was cut.
    EXPECT_FALSE(std::filesystem::exists(documents / "KokoApiTemp.log"));
  }
}

}  // namespace
}  // namespace portico::sdk::koko_message

namespace portico::sdk::koko_message {
namespace {

// The Open API SDK reaches the data store by class name, without a link to this SDK.
TEST_F(KokoApiDatastoreTest, TheOpenApiSdkRegistersThroughTheNamedClass) {
  // Called for its effect alone: the named class can be found only while the context exists.
  context();
  installKoko();
  auto koko =
      openApi().classes().find<koko_openapi::KokoApiRegistration>(koko_openapi::kKokoApiClassName);
  ASSERT_NE(koko, nullptr);
  EXPECT_FALSE(koko->appId());
  koko->registerKokoConnectAppId("333333");
  // The two SDKs use different words for the same values: the plugin id ends up as the store's
  // scheme, and the access token as its webviewToken.
  koko->registerPluginWithId("Koko00051615");
  koko->registerKokoConnectOpenId(std::string("OPEN"));
  koko->registerAccessToken(std::string("TOKEN"));
  koko->registerKokoUin("42");
  EXPECT_EQ(store().appId, "333333");
  EXPECT_EQ(store().scheme, "Koko00051615");
  EXPECT_EQ(store().openId, "OPEN");
  EXPECT_EQ(store().webviewToken, "TOKEN");
  EXPECT_EQ(store().uin, "42");
  EXPECT_EQ(koko->appId(), "333333");
  EXPECT_EQ(koko->openId(), "OPEN");
  // Registering by this route also leaves a record for Koko, as a direct registration does.
  ASSERT_EQ(koko_->registrations().size(), 1u);
  // The class goes with the SDK.
  facade_.reset();
  context_.reset();
  EXPECT_EQ(
      openApi().classes().find<koko_openapi::KokoApiRegistration>(koko_openapi::kKokoApiClassName),
      nullptr);
}

}  // namespace
}  // namespace portico::sdk::koko_message
