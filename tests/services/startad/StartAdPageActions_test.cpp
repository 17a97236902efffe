// The start-up advertisement's page actions, called through the container's bridge.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "container/SplashScreen.h"
#include "container/json/JSON.h"
#include "platform/device/DeviceProfile.h"
#include "platform/runloop/fake/FakeClock.h"
#include "platform/storage/Sandbox.h"
#include "services/startad/StartAdService.h"
#include "services/startad/ZDBHelper.h"
#include "tests/container/BridgeFixture.h"
#include "tests/services/startad/LoopbackAdServer.h"
#include "tests/support/FileBytes.h"

namespace portico::services::startad {
namespace {

using base::Value;
using container::testing::Answer;
using container::testing::isAnswer;
using portico::testing::readFile;
using testing::LoopbackAdServer;
using testing::ScriptedResponse;

// SetUp gives this key to the container as CurrentDESKey, and the tests give it to their
// LoopbackAdServer. Both sides need the same one, or the server could not turn a request back into
// the plain text compared below.
constexpr const char* kPageKey = "pageKey1";
using testing::kServerWait;
using testing::kStartAdService;

// Launches a container with the advertisement plugin registered, so that each test calls the page
// actions by name as a page would. Tests prepare and check state through their own ZDBHelper on
// the same caches folder, not through the service.
class StartAdPageActionsTest : public container::testing::BridgeFixture {
 protected:
  void SetUp() override {
    // The loopback server answers in real time: on a busy machine that can take longer than the
    // default wait before the clock jumps on to the load's timers; the waits below end before a
    // download's time-out (kServerWait).
    loop().setIdleRealWait(std::chrono::seconds(1));
    launchWith(base::makeDictionary({{kStartAdService, LoadStartAdManager::kClassName}}),
               registerStartAdPlugins,
               {{"CurrentDESKey", base::makeDictionary({{"key", kPageKey}})}});
  }
  // The service is put into the container's services here, on the test platform and with a fake
  // clock in its options.
  void beforeLaunch() override {
    StartAdManagerOptions options;
    options.clock = std::make_shared<platform::FakeClock>();
    services.startAd = std::make_shared<StartAdService>(StartAdServices::from(platform()), options);
  }

  std::filesystem::path caches() { return platform().sandbox->cachesDirectory(); }
  LoadStartAdManager& pagePlugin() {
    return dynamic_cast<LoadStartAdManager&>(
        *delegate->pluginObjects().at(LoadStartAdManager::kClassName));
  }
  ZDBHelper database() { return ZDBHelper(caches()); }

  Answer update(const std::string& sql, const std::string& querySql, Value isDoUpdate) {
    base::DictionaryRef options = base::Dictionary::make({{"sql", sql}, {"querySql", querySql}});
    // A null isDoUpdate leaves the key out altogether, which is how the table below expresses
    // "absent" as opposed to "0" or "1".
    if (!isDoUpdate.isNull()) options->set("isDoUpdate", isDoUpdate);
    return callOnce(kStartAdService, "updateWelcomeRequestTbl", Value(options));
  }
  size_t requestRows() { return database().queryList("select * from welcomeRequestTbl")->count(); }

  // The text is joined without any JSON escaping, so an id or URL passed here must not contain
  // quotes or backslashes.
  static std::string item(const std::string& id, const std::string& url) {
    return R"({"id":")" + id + R"(","imageName":"i.png","downloadUrl":")" + url +
           R"(","endTime":"9"})";
  }
};

TEST_F(StartAdPageActionsTest, UpdateWritesAsIsDoUpdateSays) {
  const std::string insert =
      "insert into welcomeRequestTbl(id,url) values('adRequest','http://127.0.0.1/ad')";
  const std::string find = "select * from welcomeRequestTbl where id='adRequest'";
  struct Case {
    const char* name;
    std::string sql;
    std::string querySql;
    Value isDoUpdate;
    bool ok;
    size_t rows;  // afterwards
  };
  // The cases share one database and run in order, so each row count builds on the cases before
  // it: the first insert gives 1, the two refused ones leave 1, and the "1" case adds a second row
  // with the same id. Moving or adding a case changes the counts after it.
  const Case cases[] = {
      {"0, nothing found: inserted", insert, find, Value("0"), true, 1},
      {"0, a row found: nothing written", insert, find, Value("0"), false, 1},
      {"0 as a number reads as text", insert, find, Value(0), false, 1},
      {"1 runs even when nothing is found", insert, "select 1 where 0", Value("1"), true, 2},
      {"absent runs unconditionally", "update welcomeRequestTbl set brand='b'", "", Value(), true,
       2},
      {"bad SQL", "update nowhere set a=1", find, Value("1"), false, 2},
      {"no SQL", "", find, Value("1"), false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = update(c.sql, c.querySql, c.isDoUpdate);
    // The page gets only two kinds of answer. Status 9 with FAIL covers broken SQL as well as a
    // write held back because "0" found a row.
    EXPECT_TRUE(c.ok ? isAnswer(answer, true, 1, Value("SUCCESS"))
                     : isAnswer(answer, false, 9, Value("FAIL")));
    EXPECT_EQ(answer.callbackId, "cb");
    EXPECT_EQ(requestRows(), c.rows);
  }
  // The update of the "absent" case has no where clause and reached both rows, so the first row
  // found shows the new brand.
  EXPECT_EQ(database().query(find)->get("brand"), Value("b"));

  // Page SQL stays inside the database file.
  std::filesystem::path outside = home() / "Library" / "copy.db";
  // ATTACH would open or create a second database file and VACUUM INTO would write a copy, so each
  // must fail like ordinary bad SQL and leave no file behind.
  for (const std::string& sql : {"ATTACH DATABASE '" + outside.string() + "' AS o",
                                 "VACUUM INTO '" + outside.string() + "'"}) {
    EXPECT_TRUE(isAnswer(update(sql, "", Value("1")), false, 9, Value("FAIL"))) << sql;
    EXPECT_FALSE(std::filesystem::exists(outside)) << sql;
  }
}

TEST_F(StartAdPageActionsTest, HasAnswersWhetherTheQueryFindsARow) {
  ASSERT_TRUE(database().insert("insert into welcomeRequestTbl(id) values('adDownload')"));
  auto has = [&](const std::string& sql) {
    return callOnce(kStartAdService, "hasWelcomeRequestTblBySql",
                    base::makeDictionary({{"sql", sql}}));
  };
  EXPECT_TRUE(isAnswer(has("select * from welcomeRequestTbl where id='adDownload'"), true, 1,
                       Value("SUCCESS")));
  EXPECT_TRUE(isAnswer(has("select * from welcomeRequestTbl where id='adRequest'"), false, 9,
                       Value("FAIL")));
  // SQL that does not parse gets the same answer as a query without rows, so a page cannot tell
  // the two apart.
  EXPECT_TRUE(isAnswer(has("select from"), false, 9, Value("FAIL")));
}

TEST_F(StartAdPageActionsTest, DownloadQueuesUnknownImagesAndNeverAnswers) {
  LoopbackAdServer server(kPageKey);
  for (const char* name : {"new1", "new2"}) {
    ScriptedResponse image = ScriptedResponse::ok(std::string("IMG-") + name, "image/png");
    server.image(name, image);
  }
  // The page passes no options to the download action; the address and the fields of the request
  // come from this row, found by the id adDownload.
  const std::vector<std::string> row = {"adDownload", server.adURL(), "batch"};
  ASSERT_TRUE(
      database().insert("insert into welcomeRequestTbl(id,url,actionType) values(?,?,?)", row));
  // An id already in the images table counts as known, so the reply's item of that name must be
  // neither queued nor fetched.
  ASSERT_TRUE(
      database().insert("insert into welcomeImagesTbl(id,imageName) values('known','i.png')"));
  // Of the four items two are left for the queue: "known" is stored already, and ".." is no usable
  // folder name although its URL is valid.
  server.reply(R"({"TSR_CODE":"0","items":[)" + item("known", server.imageURL("known")) + "," +
               item("new1", server.imageURL("new1")) + "," + item("new2", server.imageURL("new2")) +
               "," + item("..", server.imageURL("new1")) + "]}");

  EXPECT_TRUE(call(kStartAdService, "downloadWelcomeImages").empty());
  ASSERT_TRUE(spinUntil(
      [&] {
        // The queue is the container's.
        const StartAdDownloads& downloads = delegate->splashScreen()->startAdDownloads();
        base::DictionaryRef queue = downloads.zLoadStartAdDownloadItems();
        // All the conditions are needed. The queue is null until something is recorded, both items
        // can be queued before either is fetched, and the download flag may be clear before the
        // work is over. The isDownloaded mark on new2, the last item, shows that the queue was
        // worked through to its end.
        return queue && queue->count() == 2 && !downloads.isOnFileDownload() &&
               queue->get("new2").asDictionary()->contains("isDownloaded");
      },
      kServerWait));
  std::vector<testing::AdRequest> requests = server.adRequests();
  ASSERT_EQ(requests.size(), 1u);
  // Fields follow the column order of the request table, and a column the row leaves NULL is sent
  // as <null> instead of being dropped.
  EXPECT_EQ(requests[0].plainText, "id=adDownload;url=" + server.adURL() +
                                       ";actionType=batch;actionCode=<null>;areaCode=<null>;"
                                       "number=<null>;numberType=<null>;channelCode=<null>;"
                                       "brand=<null>;platform=<null>;systemVersion=<null>;"
                                       "appVersion=<null>");
  // The list is compared in order, so it shows three things: new1 was fetched before new2, neither
  // was fetched twice, and "known" was not fetched at all.
  EXPECT_EQ(server.imageRequests(), (std::vector<std::string>{"new1", "new2"}));
  // The row inserted above plus one for each of the two downloads.
  EXPECT_EQ(database().queryList("select id from welcomeImagesTbl")->count(), 3u);
  std::ifstream image(caches() / "new2" / "i.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(image), {}), "IMG-new2");
  // The action is silent even after its work is done: no callback answer and no other script
  // reaches the page.
  EXPECT_TRUE(takeAnswers().empty());
  EXPECT_TRUE(otherScripts().empty());
}

TEST_F(StartAdPageActionsTest, LaunchAndPageShareOneQueueAndOneDownloadAtATime) {
  // The held download must not time out on the virtual clock while the page's request runs in
  // real time.
  loop().setIdleRealWait(std::chrono::seconds(10));
  LoopbackAdServer server(kPageKey);
  server.image("shared", ScriptedResponse::ok("IMG-shared", "image/png"));
  server.image("other", ScriptedResponse::ok("IMG-other", "image/png"));
  // Holding the image keeps the launch download running for as long as the test needs, so the
  // page's request is sure to arrive in the middle of it.
  server.hold("shared");
  // The launch manager reads the adRequest row and the page action the adDownload row. Both point
  // to the same server.
  for (const char* id : {"adRequest", "adDownload"}) {
    const std::vector<std::string> row = {id, server.adURL()};
    ASSERT_TRUE(database().insert("insert into welcomeRequestTbl(id,url) values(?,?)", row));
  }
  // Replies are used in the order they are given, so this one is for the launch request and the
  // next for the page's. The launch form is a single item, the page form a list under items.
  server.reply(R"({"TSR_CODE":"0","id":"shared","imageName":"i.png","downloadUrl":")" +
               server.imageURL("shared") + R"("})");
  server.reply(R"({"TSR_CODE":"0","items":[)" + item("shared", server.imageURL("shared")) + "," +
               item("other", server.imageURL("other")) + "]}");

  // The first splash starts the launch manager, whose image download is held open.
  notifications().post(platform::kDeviceOrientationDidChangeNotification, nullptr, nullptr);
  const StartAdDownloads& downloads = delegate->splashScreen()->startAdDownloads();
  // A running download means the launch request has already taken its reply. Calling the page
  // action earlier could hand it the wrong one.
  ASSERT_TRUE(spinUntil([&] { return downloads.isOnFileDownload(); }, kServerWait));

  // Meanwhile the page asks for the same advertisement and another: the one queued already is
  // not queued again, and the other waits for the running download.
  EXPECT_TRUE(call(kStartAdService, "downloadWelcomeImages").empty());
  // Once "other" is queued the page's reply has been handled, so the count that follows is final:
  // 2 and not 3, because "shared" came in both replies.
  ASSERT_TRUE(spinUntil(
      [&] {
        base::DictionaryRef queue = downloads.zLoadStartAdDownloadItems();
        return queue && queue->contains("other");
      },
      kServerWait));
  EXPECT_EQ(downloads.zLoadStartAdDownloadItems()->count(), 2u);

  // Nothing calls the page action again from here. The end of the held download must by itself
  // lead to the download of "other".
  server.release("shared");
  ASSERT_TRUE(spinUntil(
      [&] {
        base::DictionaryRef queue = downloads.zLoadStartAdDownloadItems();
        return !downloads.isOnFileDownload() &&
               queue->get("other").asDictionary()->contains("isDownloaded");
      },
      kServerWait));
  // One fetch of "shared" for two replies naming it, and "other" only after it.
  EXPECT_EQ(server.imageRequests(), (std::vector<std::string>{"shared", "other"}));
  EXPECT_EQ(database().queryList("select id from welcomeImagesTbl where id='shared'")->count(), 1u);
  EXPECT_EQ(readFile(caches() / "shared" / "i.png"), "IMG-shared");
  EXPECT_EQ(readFile(caches() / "other" / "i.png"), "IMG-other");
}

TEST_F(StartAdPageActionsTest, CleanRemovesExpiredImagesInsideCachesOnly) {
  struct Row {
    const char* id;
    const char* endTime;
    bool folder;  // a folder with an image is made for it (and should stay afterwards)
    bool folderStays;
  };
  // Rows "", ".." and "a/b" go, but no folder is touched for them.
  const Row rows[] = {
      {"old", "100", true, false},    {"keep", "500", true, true}, {"equal", "300", true, true},
      {"nonnum", "abc", true, false}, {"", "1", false, false},     {"..", "1", false, false},
      {"a/b", "1", true, true},
  };
  for (const Row& row : rows) {
    const std::string values[] = {row.id, row.endTime};
    ASSERT_TRUE(database().insert("insert into welcomeImagesTbl(id,endTime) values(?,?)", values));
    if (row.folder) {
      // The id "a/b" needs a nested folder, which is why this creates parents too. The folder must
      // still be there at the end although its row goes.
      std::filesystem::create_directories(caches() / row.id);
      std::ofstream(caches() / row.id / "i.png") << "img";
    }
  }
  // Joined to the caches path, the id "" would name the caches folder itself and ".." the Library
  // folder above it. A sentinel in each shows that neither was cleared.
  std::ofstream(caches() / "sentinel") << "caches";
  std::ofstream(home() / "Library" / "sentinel") << "library";

  // Without a limit nothing is older than it.
  EXPECT_TRUE(call(kStartAdService, "cleanWelcomeImages").empty());
  EXPECT_EQ(database().queryList("select * from welcomeImagesTbl")->count(), 7u);

  // The limit is given with a leading space and must still be read as 300.
  EXPECT_TRUE(
      call(kStartAdService, "cleanWelcomeImages", base::makeDictionary({{"endTime", " 300"}}))
          .empty());
  std::vector<std::string> left;
  base::ArrayRef remaining = database().queryList("select id from welcomeImagesTbl");
  for (const Value& row : *remaining) {
    left.emplace_back(*row.asDictionary()->get("id").asString());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"keep", "equal"}));
  for (const Row& row : rows) {
    if (row.folder) {
      EXPECT_EQ(std::filesystem::exists(caches() / row.id), row.folderStays) << row.id;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(caches() / "sentinel"));
  EXPECT_TRUE(std::filesystem::exists(home() / "Library" / "sentinel"));
  // The database lives in the folder being cleaned, so it has to survive as well.
  EXPECT_TRUE(std::filesystem::exists(caches() / "TESSALYDB.db"));
  EXPECT_TRUE(logged("clear welcome images success"));
}

// An advertisement's row goes before its image: when the database refuses to remove the row, the
// image it shows stays, and both go once the database lets the row go.
TEST_F(StartAdPageActionsTest, CleanRemovesTheImageOnlyAfterItsRow) {
  const std::string values[] = {"old", "100"};
  ASSERT_TRUE(database().insert("insert into welcomeImagesTbl(id,endTime) values(?,?)", values));
  std::filesystem::create_directories(caches() / "old");
  std::ofstream(caches() / "old" / "i.png") << "img";
  // Stands for a database that cannot take the removal (a full disk, an I/O error).
  ASSERT_TRUE(database().update(
      "create trigger refuse before delete on welcomeImagesTbl begin select raise(abort, 'no'); "
      "end"));
  const Value limit = base::makeDictionary({{"endTime", "300"}});
  EXPECT_TRUE(call(kStartAdService, "cleanWelcomeImages", limit).empty());
  // The trigger blocks only the delete, so the row can still be read. Row and image must remain
  // together, since a row whose image is gone would point to nothing.
  EXPECT_EQ(database().queryList("select * from welcomeImagesTbl")->count(), 1u);
  EXPECT_EQ(readFile(caches() / "old" / "i.png"), "img");

  ASSERT_TRUE(database().update("drop trigger refuse"));
  // The same call is simply repeated: a clean-up that failed leaves enough behind for the next one
  // to finish it, and then the image's whole folder goes.
  EXPECT_TRUE(call(kStartAdService, "cleanWelcomeImages", limit).empty());
  EXPECT_EQ(database().queryList("select * from welcomeImagesTbl")->count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(caches() / "old"));
}

TEST_F(StartAdPageActionsTest, AppInitedMarksTheMainPageReady) {
  EXPECT_FALSE(delegate->splashScreen()->isAppJSLoaded());
  // The action gives the page no answer; its effect is the flag on the splash screen, which is
  // false after launch.
  EXPECT_TRUE(call(kStartAdService, "appInited").empty());
  EXPECT_TRUE(delegate->splashScreen()->isAppJSLoaded());
}

}  // namespace
}  // namespace portico::services::startad
