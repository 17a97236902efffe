/*
 * Drives the start-up advertisement manager from a stored request row to the advertisement shown,
 * using a loopback HTTP server, a recording host and a sandboxed database. A test stores the row,
 * scripts the replies and images, launches a manager and spins the loop until the host is asked to
 * show an item or a log line appears. Rows and replies have to be in place before loadAd, which
 * starts the exchange. The results are then read from the server's decoded requests, the host's
 * download queue, the database tables and the folders under the caches directory.
 */
#include "services/startad/LoadStartAdManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "container/json/JSON.h"
#include "platform/runloop/fake/FakeClock.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Sandbox.h"
#include "plugins/common/DESKeyObject.h"
#include "services/startad/StartAdService.h"
#include "services/startad/ZDBHelper.h"
#include "tests/services/startad/FakeStartAdHost.h"
#include "tests/services/startad/LoopbackAdServer.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlatformFixture.h"

namespace portico::services::startad {
namespace {

using base::Value;
using testing::FakeStartAdHost;
using testing::kServerWait;
using testing::LoopbackAdServer;
using testing::ScriptedResponse;

// Shared by the manager's key providers and the server: the server can decrypt the request text
// only while both sides hold the same key.
constexpr const char* kManagerKey = "k3y!c0de";

using portico::testing::readFile;

// The base fixture is constructed before the members, so the platform's sandbox already exists
// when db opens its file there. Members go in reverse order, which leaves the log until last.
class LoadStartAdManagerTest : public portico::testing::PlatformFixture {
 protected:
  LoadStartAdManagerTest() {
    log.start();
    // The loopback server answers in real time: on a busy machine that can take longer than the
    // default wait before the clock jumps on to the load's timers; the waits below end before the
    // download's time-out (kServerWait).
    loop().setIdleRealWait(std::chrono::seconds(1));
    // Ended and running advertisements are told apart against this clock, so the end times in the
    // tests do not depend on the day they run.
    options.clock = std::make_shared<platform::FakeClock>();
    options.keyProviders = plugins::DESKeyProviders::withDefaults(kManagerKey);
  }

  // The database file and the image folders, one per advertisement id, both live under this
  // directory.
  std::filesystem::path caches() { return platform().sandbox->cachesDirectory(); }

  // Stores the launch request row, with blanks, a tab, Chinese text and a NULL column.
  void storeRequestRow() {
    // Eleven values for twelve columns: the statement below writes NULL itself as the eleventh
    // column, and the last value, "2.0 ", lands in the twelfth.
    const std::vector<std::string> values = {"adRequest", server.adURL(), " open ad ", "A 1",
                                             "广州",      "138 0000",     "1",         "\tweb",
                                             "Acme",      "ios",          "2.0 "};
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(
        db.insert("insert into welcomeRequestTbl values(?,?,?,?,?,?,?,?,?,?,NULL,?)", values));
  }

  // A reply naming one advertisement item.
  static std::string itemReply(const std::string& id, const std::string& imageName,
                               const std::string& downloadUrl, std::string changeUrl = "app://x") {
    // The code is the string "0"; the same code as a number is refused. The end time 200 lies long
    // before the fixture's clock, yet such an item is still shown by the launch that receives it.
    base::Value reply = base::makeDictionary({{"TSR_CODE", "0"},
                                              {"id", id},
                                              {"downloadUrl", downloadUrl},
                                              {"imageName", imageName},
                                              {"startTime", "100"},
                                              {"endTime", "200"},
                                              {"cancelTimeout", "5"},
                                              {"swiperCancelBtn", "it's"},
                                              {"swiperChangeBtn", "1"},
                                              {"changeUrl", changeUrl}});
    return container::json::JSONString(reply).value();
  }

  // A launch manager, kept as `manager` so that the test can read its downloads and request.
  std::shared_ptr<LoadStartAdManager> launchManager() {
    // The service is local and ends with this call, while the manager lives on in the fixture.
    // Host and options are read afresh here, so a test that replaces either must do so before
    // calling.
    StartAdService service(StartAdServices::from(platform()), options);
    // The cast reaches the concrete class, whose request item, network manager and reply handler
    // the tests use directly.
    manager =
        std::static_pointer_cast<LoadStartAdManager>(service.makeLoadStartAdManager(host, nullptr));
    return manager;
  }

  // The queue entry of `id` (null when none), and whether a download runs.
  base::DictionaryRef entry(const std::string& id) const {
    // The queue itself is null until a first item is added, which is a different state from a
    // queue without this id; both give null here.
    base::DictionaryRef queue = host->downloads.zLoadStartAdDownloadItems();
    return queue ? queue->get(id).asDictionary() : nullptr;
  }
  bool downloading() const { return host->downloads.isOnFileDownload(); }

  bool logged(std::string_view text) const { return log.contains(text); }
  // The number of lines the reply handler logged.
  size_t replyLines() const {
    // A refused reply shows nothing and queues nothing, so a rise in this count is the only sign a
    // test can wait for that the reply has been handled.
    size_t count = 0;
    for (const std::string& line : log.lines()) {
      if (line.starts_with("zNetWorkCallBackByLoaded")) ++count;
    }
    return count;
  }

  portico::testing::LogCapture log;
  StartAdManagerOptions options;
  std::shared_ptr<FakeStartAdHost> host = std::make_shared<FakeStartAdHost>();
  std::shared_ptr<LoadStartAdManager> manager;
  LoopbackAdServer server{kManagerKey};
  // The test's own access to the database the manager uses: rows inserted here steer the manager,
  // and rows it records are read back here.
  ZDBHelper db{platform().sandbox->cachesDirectory()};
};

TEST_F(LoadStartAdManagerTest, TheRequestCarriesEveryColumnEncryptedWithBlanksRemoved) {
  // The row's awkward values trace the rules: " open ad " is sent as "openad" and "138 0000" as
  // "1380000", the tab before "web" survives, and the NULL column becomes "<null>".
  storeRequestRow();
  server.reply(itemReply("ad1", "a.png", server.imageURL("a.png")));
  // A row with the same id and image name as the reply marks the advertisement as already stored,
  // which is what makes the manager skip the download.
  ASSERT_TRUE(db.insert("insert into welcomeImagesTbl(id,imageName) values('ad1','a.png')"));
  launchManager()->loadAd();
  // The flag turns true only when a reply has been accepted, so it is still false straight after
  // loadAd returns.
  EXPECT_FALSE(manager->isHasRequest());
  ASSERT_TRUE(spinUntil([&] { return host->shown.size() == 1; }, kServerWait));

  std::vector<testing::AdRequest> requests = server.adRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  ASSERT_TRUE(requests[0].decoded);
  std::string url = server.adURL();
  // The comparison covers the order of the pairs as well as their values, and the Chinese text
  // shows that the encoding survives encryption and decoding.
  EXPECT_EQ(requests[0].plainText,
            "id=adRequest;url=" + url +
                ";actionType=openad;actionCode=A1;areaCode=广州;number=1380000;numberType=1;"
                "channelCode=\tweb;brand=Acme;platform=ios;systemVersion=<null>;appVersion=2.0");

  // A stored advertisement is shown at once: the reply itself, no download, no queue.
  EXPECT_TRUE(manager->isHasRequest());
  EXPECT_EQ(manager->zLoadStartRequestItem()->get("id"), Value("ad1"));
  EXPECT_EQ(host->shown[0]->get("changeUrl"), Value("app://x"));
  EXPECT_TRUE(server.imageRequests().empty());
  // The queue was never created, not merely left empty.
  EXPECT_FALSE(host->downloads.zLoadStartAdDownloadItems());
}

TEST_F(LoadStartAdManagerTest, ANewAdvertisementIsDownloadedRecordedAndShown) {
  storeRequestRow();
  server.image("b.png", ScriptedResponse::ok("PNG-B", "image/png"));
  // The doubled quote in the address and the single one in the cancel button's text must both come
  // back from the database unchanged: neither may end a statement early or be folded into one.
  server.reply(itemReply("ad2", "b.png", server.imageURL("b.png"), "go('it''s')"));
  launchManager()->loadAd();
  ASSERT_TRUE(spinUntil([&] { return host->shown.size() == 1; }, kServerWait));

  EXPECT_EQ(readFile(caches() / "ad2" / "b.png"), "PNG-B");
  const std::string id[] = {"ad2"};
  base::DictionaryRef row = db.query("select * from welcomeImagesTbl where id= ?", id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get("changeUrl"), Value("go('it''s')"));
  EXPECT_EQ(row->get("swiperCancelBtn"), Value("it's"));
  EXPECT_EQ(row->get("downloadUrl"), Value(server.imageURL("b.png")));
  // A finished item stays in the queue and is marked, rather than being removed.
  EXPECT_EQ(entry("ad2")->get("isDownloaded"), Value("YES"));
  EXPECT_FALSE(downloading());
  EXPECT_EQ(host->shown[0]->get("id"), Value("ad2"));
  EXPECT_EQ(server.imageRequests(), std::vector<std::string>{"b.png"});
}

TEST_F(LoadStartAdManagerTest, ASecondReplyWaitsForTheRunningDownload) {
  storeRequestRow();
  server.image("a.png", ScriptedResponse::ok("PNG-A"));
  server.image("b.png", ScriptedResponse::ok("PNG-B"));
  server.reply(itemReply("a", "a.png", server.imageURL("a.png")));

  launchManager()->loadAd();
  // Waiting for the running download first is what puts the next reply in the busy state; before
  // that, its item could start a download of its own.
  ASSERT_TRUE(spinUntil([&] { return downloading(); }, kServerWait));
  // A second reply arrives while the first image downloads: its item waits in the queue.
  std::string reply = itemReply("b", "b.png", server.imageURL("b.png"));
  // The reply is handed straight to the handler, with no second request, so its arrival falls
  // exactly inside the first download.
  manager->zNetWorkCallBackByLoaded(base::Bytes(reply.begin(), reply.end()));
  ASSERT_TRUE(entry("b"));
  // The missing mark means the item is waiting, neither finished nor started ahead of its turn.
  EXPECT_FALSE(entry("b")->contains("isDownloaded"));
  EXPECT_TRUE(downloading());

  ASSERT_TRUE(spinUntil([&] { return host->shown.size() == 2; }, kServerWait));
  EXPECT_EQ(host->shown[0]->get("id"), Value("a"));
  EXPECT_EQ(host->shown[1]->get("id"), Value("b"));
  // The second image is asked for only after the first, so the downloads run one at a time in the
  // order the replies came.
  EXPECT_EQ(server.imageRequests(), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(readFile(caches() / "a" / "a.png"), "PNG-A");
  EXPECT_EQ(readFile(caches() / "b" / "b.png"), "PNG-B");
  EXPECT_EQ(db.queryList("select id from welcomeImagesTbl")->count(), 2u);
  EXPECT_FALSE(downloading());
}

TEST_F(LoadStartAdManagerTest, AFailedDownloadIsMarkedAndTheNextItemFollows) {
  storeRequestRow();
  server.image("b.png", ScriptedResponse::ok("PNG-B"));
  // An item already waiting in the process's queue.
  launchManager();
  // Adding to the queue starts nothing by itself; this item is fetched only when a download ends
  // and the next one is looked for.
  host->downloads.addLoadStartAdDownloadItems(
      container::json::objectFromJSONString(itemReply("b", "b.png", server.imageURL("b.png")))
          ->asDictionary());
  // No image is set under missing.png, so the server answers 404. The address and the file name
  // differ on purpose: the download uses downloadUrl, while the file would be stored under
  // imageName.
  server.reply(itemReply("gone", "x.png", server.imageURL("missing.png")));
  manager->loadAd();
  ASSERT_TRUE(spinUntil([&] { return host->shown.size() == 1; }, kServerWait));
  EXPECT_EQ(host->shown[0]->get("id"), Value("b"));
  EXPECT_EQ(entry("gone")->get("isDownloadFailed"), Value("YES"));
  EXPECT_FALSE(std::filesystem::exists(caches() / "gone" / "x.png"));
  EXPECT_TRUE(logged("zDownLoadFileManagerDelegateCallBackByError:"));
  // Only "b" gets a row; a failed download leaves none, so a later launch does not take it for
  // stored.
  EXPECT_EQ(db.queryList("select id from welcomeImagesTbl")->count(), 1u);
  EXPECT_FALSE(downloading());
  // The new reply's item is fetched first, although "b" had been queued before it.
  EXPECT_EQ(server.imageRequests(), (std::vector<std::string>{"missing.png", "b.png"}));
}

TEST_F(LoadStartAdManagerTest, RepliesOfTheWrongShapeChangeNothing) {
  storeRequestRow();
  // The field hasRequest separates two kinds of refusal: a bad code or shape is dropped before the
  // item is kept, while an item with an unusable id or image name is kept as the request but
  // neither downloaded nor shown.
  struct Case {
    const char* name;
    std::string body;
    const char* logLine;
    bool hasRequest;
  };
  const Case cases[] = {
      {"code 1", R"({"TSR_CODE":"1","id":"c","imageName":"c.png"})", "TSR_CODE is 1", false},
      {"code as a number", R"({"TSR_CODE":0,"id":"c","imageName":"c.png"})", "TSR_CODE is 0",
       false},
      {"array", R"([{"TSR_CODE":"0"}])", "the reply is not an object", false},
      {"not JSON", "<html>", "zNetWorkCallBackByLoaded ", false},
      {"id with ..", itemReply("..", "c.png", server.imageURL("c.png")),
       "names no plain file: id=..", true},
      {"image name with /", itemReply("c", "a/c.png", server.imageURL("c.png")),
       "names no plain file: id=c imageName=a/c.png", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case starts with nothing shown and no queue, and it must be set before
    // launchManager, which hands it to the manager.
    host = std::make_shared<FakeStartAdHost>();
    server.reply(c.body);
    // Taken before the launch, because the log keeps the lines of earlier cases.
    size_t before = replyLines();
    launchManager()->loadAd();
    ASSERT_TRUE(spinUntil([&] { return replyLines() > before; }, kServerWait));
    EXPECT_TRUE(logged(c.logLine));
    EXPECT_EQ(manager->isHasRequest(), c.hasRequest);
    EXPECT_TRUE(host->shown.empty());
    EXPECT_FALSE(host->downloads.zLoadStartAdDownloadItems());
  }
  EXPECT_TRUE(server.imageRequests().empty());
}

TEST_F(LoadStartAdManagerTest, NothingIsSentWithoutARequestRowOrAKey) {
  launchManager()->loadAd();
  EXPECT_FALSE(manager->isHasRequest());
  // With no row there is nothing to send, so the network manager is not even created.
  EXPECT_FALSE(manager->zNetworkManager());

  storeRequestRow();
  // The row is present from here on, so the missing key alone has to stop this launch.
  options.keyProviders = std::make_shared<plugins::DESKeyProviders>();  // no CurrentDESKey
  launchManager()->loadAd();
  EXPECT_FALSE(manager->zNetworkManager());
  // Gives a request sent by mistake the chance to reach the server before the count is read; the
  // count covers both launches.
  loop().runUntilIdle();
  EXPECT_EQ(server.requestCount(), 0u);
}

// Once the launch's advertisement is decided, the advertisements that have ended leave no row and
// no image, and image folders no row names go; the advertisement shown, those not ended (or with
// no end that can be told) and every other folder of the caches stay.
TEST_F(LoadStartAdManagerTest, EndedAdvertisementsLeaveNoImageOnceTheLaunchIsDecided) {
  // The length is given explicitly: eight bytes of PNG signature and five of "image" make 13.
  const std::string png("\x89PNG\r\n\x1a\nimage", 13);
  auto folder = [&](const std::string& name, const std::string& file, const std::string& bytes) {
    std::filesystem::create_directories(caches() / name);
    std::ofstream(caches() / name / file, std::ios::binary) << bytes;
  };
  // The clock stands at 2026-01-01.
  struct Row {
    const char* id;
    const char* endTime;
    bool kept;
  };
  // End times come in several forms, told apart by their digits. "20250101093000" has to be read
  // as the date 2025-01-01 09:30:00, since as milliseconds it would lie centuries ahead and the
  // row would stay. An empty or unreadable end counts as not ended.
  const Row rows[] = {
      {"shown", "200", true},  // ended, but the one this launch shows
      {"seconds", "1700000000", false},
      {"milliseconds", "1700000000000", false},
      {"day", "20250101", false},
      {"date", "20250101093000", false},
      {"later-seconds", "1900000000", true},
      {"later-milliseconds", "1900000000000", true},
      {"later-date", "20991231235959", true},
      {"no-end", "", true},
      {"not-a-time", "soon", true},
  };
  for (const Row& row : rows) {
    const std::string values[] = {row.id, "pic.png", row.endTime};
    ASSERT_TRUE(
        db.insert("insert into welcomeImagesTbl(id,imageName,endTime) values(?,?,?)", values));
    folder(row.id, "pic.png", png);
  }
  // The first two folders hold an image file and have no row, so they go, even with an empty file.
  // The next three stay: WebKit despite its image, notes because it holds no image, and deep
  // because it has a folder inside.
  folder("orphan", "pic.png", png);
  folder("orphan-cut-short", "pic.png", "");
  folder("WebKit", "pic.png", png);
  folder("notes", "list.txt", "not an image");
  folder("deep", "pic.png", png);
  std::filesystem::create_directories(caches() / "deep" / "inner");
  // The link points at a folder that will be removed; the link itself must be left alone.
  std::filesystem::create_directory_symlink(caches() / "orphan", caches() / "linked");

  storeRequestRow();
  // Id and image name match the stored row, so the item is shown without a download, and its row
  // survives although its end time has passed.
  server.reply(itemReply("shown", "pic.png", server.imageURL("pic.png")));
  launchManager()->loadAd();
  ASSERT_TRUE(spinUntil([&] { return host->shown.size() == 1; }, kServerWait));

  for (const Row& row : rows) {
    const std::string values[] = {row.id};
    EXPECT_EQ(db.query("select * from welcomeImagesTbl where id=?", values) != nullptr, row.kept)
        << row.id;
    EXPECT_EQ(std::filesystem::exists(caches() / row.id), row.kept) << row.id;
  }
  EXPECT_FALSE(std::filesystem::exists(caches() / "orphan"));
  EXPECT_FALSE(std::filesystem::exists(caches() / "orphan-cut-short"));
  for (const char* kept : {"WebKit/pic.png", "notes/list.txt", "deep/pic.png"}) {
    EXPECT_TRUE(std::filesystem::exists(caches() / kept)) << kept;
  }
  // This looks at the link itself; a plain existence test would follow it to the removed folder
  // and fail.
  EXPECT_TRUE(std::filesystem::is_symlink(caches() / "linked"));
  EXPECT_TRUE(
      logged("Removed the images of 4 ended start-up advertisements and 2 image folders no "
             "advertisement names"));

  // A launch that sends no request decides at once: nothing is shown, and the advertisement the
  // last launch showed has ended.
  ASSERT_TRUE(db.remove("delete from welcomeRequestTbl"));
  launchManager()->loadAd();
  EXPECT_FALSE(std::filesystem::exists(caches() / "shown"));
  EXPECT_TRUE(std::filesystem::exists(caches() / "later-date" / "pic.png"));

  // A database that cannot be opened names no row, and no folder is taken for one without a row.
  std::filesystem::remove(db.dbFilePath());
  // A directory in the file's place makes opening fail, where a merely missing file could be
  // created anew as an empty database that names no advertisement.
  std::filesystem::create_directory(db.dbFilePath());
  launchManager()->loadAd();
  EXPECT_TRUE(std::filesystem::exists(caches() / "later-date" / "pic.png"));
}

}  // namespace
}  // namespace portico::services::startad
