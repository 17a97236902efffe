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
#include "tests/support/LogCapture.h"
#include "tests/support/PlatformFixture.h"

namespace portico::services::startad {
namespace {

using base::Value;
using testing::FakeStartAdHost;
using testing::LoopbackAdServer;
using testing::ScriptedResponse;

constexpr const char* kKey = "k3y!c0de";

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LoadStartAdManagerTest : public portico::testing::PlatformFixture {
 protected:
  LoadStartAdManagerTest() {
    log.start();
    options.clock = std::make_shared<platform::FakeClock>();
    options.keyProviders = plugins::DESKeyProviders::withDefaults(kKey);
  }

  std::filesystem::path caches() { return platform().sandbox->cachesDirectory(); }

  // Stores the launch request row, with blanks, a tab, Chinese text and a NULL column.
  void storeRequestRow() {
    const std::vector<std::string> values = {"adRequest", server.adURL(), " open ad ", "A 1",
                                             "广州",      "138 0000",     "1",         "\tweb",
                                             "Acme",      "ios",          "2.0 "};
    ASSERT_TRUE(
        db.insert("insert into welcomeRequestTbl values(?,?,?,?,?,?,?,?,?,?,NULL,?)", values));
  }

  // A reply naming one advertisement item.
  static std::string itemReply(const std::string& id, const std::string& imageName,
                               const std::string& downloadUrl, std::string changeUrl = "app://x") {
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

  std::shared_ptr<ZLoadStartAdManager> launchManager() {
    StartAdService service(platform(), options);
    return service.makeLoadStartAdManager(host);
  }

  bool logged(std::string_view text) const { return log.contains(text); }
  // The number of lines the reply handler logged.
  size_t replyLines() const {
    size_t count = 0;
    for (const std::string& line : log.lines()) {
      if (line.starts_with("zNetWorkCallBackByLoaded")) ++count;
    }
    return count;
  }

  portico::testing::LogCapture log;
  StartAdManagerOptions options;
  std::shared_ptr<FakeStartAdHost> host = std::make_shared<FakeStartAdHost>();
  LoopbackAdServer server{kKey};
  ZDBHelper db{platform().sandbox->cachesDirectory()};
};

TEST_F(LoadStartAdManagerTest, TheRequestCarriesEveryColumnEncryptedWithBlanksRemoved) {
  storeRequestRow();
  server.reply(itemReply("ad1", "a.png", server.imageURL("a.png")));
  ASSERT_TRUE(db.insert("insert into welcomeImagesTbl(id,imageName) values('ad1','a.png')"));
  host->hasRequest = true;
  launchManager()->loadAd();
  EXPECT_FALSE(host->hasRequest);  // cleared when the request starts
  ASSERT_TRUE(spinUntil([&] { return host->shown.size() == 1; }));

  std::vector<testing::AdRequest> requests = server.adRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  ASSERT_TRUE(requests[0].decoded);
  std::string url = server.adURL();
  EXPECT_EQ(requests[0].plainText,
            "id=adRequest;url=" + url +
                ";actionType=openad;actionCode=A1;areaCode=广州;number=1380000;numberType=1;"
                "channelCode=\tweb;brand=Acme;platform=ios;systemVersion=<null>;appVersion=2.0");

  // A stored advertisement is shown at once: the reply itself, no download, no queue.
  EXPECT_TRUE(host->hasRequest);
  EXPECT_EQ(host->requestItem->get("id"), Value("ad1"));
  EXPECT_EQ(host->shown[0]->get("changeUrl"), Value("app://x"));
  EXPECT_TRUE(server.imageRequests().empty());
  EXPECT_FALSE(host->queue);
}

TEST_F(LoadStartAdManagerTest, ANewAdvertisementIsDownloadedRecordedAndShown) {
  storeRequestRow();
  server.image("b.png", ScriptedResponse::ok("PNG-B", "image/png"));
  server.reply(itemReply("ad2", "b.png", server.imageURL("b.png"), "go('it''s')"));
  launchManager()->loadAd();  // the manager lives on through its post and download
  ASSERT_TRUE(spinUntil([&] { return host->shown.size() == 1; }));

  EXPECT_EQ(readAll(caches() / "ad2" / "b.png"), "PNG-B");
  const std::string id[] = {"ad2"};
  base::DictionaryRef row = db.query("select * from welcomeImagesTbl where id= ?", id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get("changeUrl"), Value("go('it''s')"));
  EXPECT_EQ(row->get("swiperCancelBtn"), Value("it's"));
  EXPECT_EQ(row->get("downloadUrl"), Value(server.imageURL("b.png")));
  EXPECT_EQ(host->entry("ad2")->get("isDownloaded"), Value("YES"));
  EXPECT_FALSE(host->downloading);
  EXPECT_EQ(host->shown[0]->get("id"), Value("ad2"));
  EXPECT_EQ(server.imageRequests(), std::vector<std::string>{"b.png"});
}

TEST_F(LoadStartAdManagerTest, ASecondReplyWaitsForTheRunningDownload) {
  storeRequestRow();
  server.image("a.png", ScriptedResponse::ok("PNG-A"));
  server.image("b.png", ScriptedResponse::ok("PNG-B"));
  server.reply(itemReply("a", "a.png", server.imageURL("a.png")));

  launchManager()->loadAd();
  ASSERT_TRUE(spinUntil([&] { return host->downloading; }));
  // The reply of a second launch manager arrives while the first image downloads.
  auto second = std::static_pointer_cast<LoadStartAdManager>(launchManager());
  std::string reply = itemReply("b", "b.png", server.imageURL("b.png"));
  second->zNetWorkCallBackByLoaded(base::Bytes(reply.begin(), reply.end()));
  ASSERT_TRUE(host->entry("b"));
  EXPECT_EQ(host->downloadsStarted, 1);

  ASSERT_TRUE(spinUntil([&] { return host->shown.size() == 2; }));
  EXPECT_EQ(host->shown[0]->get("id"), Value("a"));
  EXPECT_EQ(host->shown[1]->get("id"), Value("b"));
  EXPECT_EQ(server.imageRequests(), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(readAll(caches() / "a" / "a.png"), "PNG-A");
  EXPECT_EQ(readAll(caches() / "b" / "b.png"), "PNG-B");
  EXPECT_EQ(db.queryList("select id from welcomeImagesTbl")->count(), 2u);
  EXPECT_FALSE(host->downloading);
}

TEST_F(LoadStartAdManagerTest, AFailedDownloadIsMarkedAndTheNextItemFollows) {
  storeRequestRow();
  server.image("b.png", ScriptedResponse::ok("PNG-B"));
  // An item already waiting in the container's queue.
  host->addLoadStartAdDownloadItems(
      container::json::objectFromJSONString(itemReply("b", "b.png", server.imageURL("b.png")))
          ->asDictionary());
  server.reply(itemReply("gone", "x.png", server.imageURL("missing.png")));
  launchManager()->loadAd();
  ASSERT_TRUE(spinUntil([&] { return host->shown.size() == 1; }));
  EXPECT_EQ(host->shown[0]->get("id"), Value("b"));
  EXPECT_EQ(host->entry("gone")->get("isDownloadFailed"), Value("YES"));
  EXPECT_FALSE(std::filesystem::exists(caches() / "gone" / "x.png"));
  EXPECT_TRUE(logged("zDownLoadFileManagerDelegateCallBackByError:"));
  EXPECT_EQ(db.queryList("select id from welcomeImagesTbl")->count(), 1u);
  EXPECT_FALSE(host->downloading);
  EXPECT_EQ(host->downloadsStarted, 2);
}

TEST_F(LoadStartAdManagerTest, RepliesOfTheWrongShapeChangeNothing) {
  storeRequestRow();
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
    host = std::make_shared<FakeStartAdHost>();
    server.reply(c.body);
    size_t before = replyLines();
    launchManager()->loadAd();
    ASSERT_TRUE(spinUntil([&] { return replyLines() > before; }));
    EXPECT_TRUE(logged(c.logLine));
    EXPECT_EQ(host->hasRequest, c.hasRequest);
    EXPECT_TRUE(host->shown.empty());
    EXPECT_FALSE(host->queue);
  }
  EXPECT_TRUE(server.imageRequests().empty());
}

TEST_F(LoadStartAdManagerTest, NothingIsSentWithoutARequestRowOrAKey) {
  host->hasRequest = true;
  auto manager = std::static_pointer_cast<LoadStartAdManager>(launchManager());
  manager->loadAd();
  EXPECT_FALSE(host->hasRequest);
  EXPECT_FALSE(manager->zNetworkManager());

  storeRequestRow();
  options.keyProviders = std::make_shared<plugins::DESKeyProviders>();  // no CurrentDESKey
  manager = std::static_pointer_cast<LoadStartAdManager>(launchManager());
  manager->loadAd();
  EXPECT_FALSE(manager->zNetworkManager());
  loop().runUntilIdle();
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace portico::services::startad
