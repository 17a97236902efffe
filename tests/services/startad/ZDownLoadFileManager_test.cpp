/*
 * Runs single downloads against a loopback server and checks what reaches the delegate and the
 * disk. Each test builds a manager with its target folder and file name, calls doOtherInit to open
 * the file, then doGet or doPostWithParams, and spins the run loop until the last report. Reports
 * carry a status of "1" for the response, "2" for data and "3" for completion, while a failure
 * gives a single error instead. The failure tests also check that the manager removes its own
 * partial file and nothing else.
 */
#include "services/startad/ZDownLoadFileManager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/fake/FakeClock.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Sandbox.h"
#include "tests/services/startad/LoopbackAdServer.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PlatformFixture.h"

namespace portico::services::startad {
namespace {

using base::Value;
using portico::testing::LoopbackHttpServer;
using portico::testing::ScriptedResponse;

using portico::testing::readFile;
using testing::kServerWait;

class ZDownLoadFileManagerTest : public portico::testing::PlatformFixture {
 protected:
  ZDownLoadFileManagerTest() {
    // The loopback server answers in real time: on a busy machine that can take longer than the
    // default wait before the clock jumps on to the load's timers; the waits below end before a
    // download's time-out (kServerWait).
    loop().setIdleRealWait(std::chrono::seconds(1));
    clock->setUnixSeconds(1'767'225'600);  // 2026-01-01 00:00:00 UTC
    // The offset is what makes the reported times local: 1767225600 s plus 28800 s is 1767254400
    // s, reported in milliseconds as 1767254400000.
    clock->setUtcOffset(8 * 3600);
    services.mainRunLoop = platform().mainRunLoop;
    services.urlLoader = platform().urlLoader;
    services.clock = clock;
    services.cachesDirectory = platform().sandbox->cachesDirectory();
  }

  // A delegate that records every report.
  ZDownLoadFileManagerDelegate recorder() {
    // The callbacks hold a pointer to the fixture, so a manager must not report after the test
    // object is gone. The report is stored before onLoaded runs, so a hook already finds it in
    // loaded.
    ZDownLoadFileManagerDelegate delegate;
    delegate.zDownLoadFileManagerDelegateCallBackByLoaded = [this](const base::DictionaryRef& r) {
      loaded.push_back(r);
      if (onLoaded) onLoaded(r);
    };
    delegate.zDownLoadFileManagerDelegateCallBackByError = [this](const base::DictionaryRef& e) {
      errors.push_back(e);
    };
    return delegate;
  }

  // The end is exactly one error or a completion as the latest report. A "1" or "2" report does
  // not end the wait.
  bool ended() const {
    return errors.size() == 1 || (!loaded.empty() && loaded.back()->get("status") == Value("3"));
  }

  std::filesystem::path caches() const { return services.cachesDirectory; }

  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  StartAdServices services;
  LoopbackHttpServer server;
  std::vector<base::DictionaryRef> loaded;
  std::vector<base::DictionaryRef> errors;
  std::function<void(const base::DictionaryRef&)> onLoaded;
};

TEST_F(ZDownLoadFileManagerTest, ModeOneGivesOneCompletionReport) {
  // A file already there is emptied before the first byte arrives.
  std::filesystem::create_directories(caches() / "ad7");
  std::ofstream(caches() / "ad7" / "pic.png") << "an older and much longer image";
  server.route("/pic.png", ScriptedResponse::ok("PNGDATA", "image/png"));
  auto download = ZDownLoadFileManager::initWithUrlStr(services, server.url("/pic.png"), "pic.png",
                                                       "ad7", recorder());
  // This call opens the target and empties it, before any request is made. It has to come before
  // doGet, which only fills the file.
  download->doOtherInit();
  EXPECT_EQ(readFile(caches() / "ad7" / "pic.png"), "");
  download->doGet();
  EXPECT_TRUE(loaded.empty());  // never from inside doGet
  download.reset();             // the load keeps it alive
  ASSERT_TRUE(spinUntil([&] { return ended(); }, kServerWait));
  ASSERT_TRUE(errors.empty());
  // This form gives no response or progress reports, so the completion is the only one.
  ASSERT_EQ(loaded.size(), 1u);
  // Local time: eight hours ahead of the clock's UTC time, in milliseconds.
  const std::string local = "1767254400000";
  base::DictionaryRef expected = base::Dictionary::make({
      {"status", "3"},
      {"totalLength", "7"},
      {"currentLength", "7"},
      {"requestTime", local},
      {"responseTime", local},
      {"requestEndTime", local},
      {"filePath", (caches() / "ad7" / "pic.png").string()},
      {"folderPath", (caches() / "ad7").string()},
      {"fileName", "pic.png"},
  });
  // The whole dictionaries are compared, so an additional key in the report fails the test just as
  // a missing one does.
  EXPECT_EQ(Value(loaded[0]), Value(expected));
  EXPECT_EQ(readFile(caches() / "ad7" / "pic.png"), "PNGDATA");
  EXPECT_EQ(server.requests().at(0).method, "GET");
}

TEST_F(ZDownLoadFileManagerTest, APostSendsItsParametersAndStoresTheAnswer) {
  server.route("/report", ScriptedResponse::ok("ANSWER"));
  auto download = ZDownLoadFileManager::initWithUrlStr(services, server.url("/report"), "r.txt",
                                                       "posts", recorder());
  download->doOtherInit();
  // The parameters go out as they are: the server must receive the non-ASCII character unchanged
  // and without percent-encoding.
  download->doPostWithParams("a=1&b=两");
  ASSERT_TRUE(spinUntil([&] { return ended(); }, kServerWait));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->get("requestTime"), Value("0"));  // not set for a post
  EXPECT_EQ(readFile(caches() / "posts" / "r.txt"), "ANSWER");
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].method, "POST");
  EXPECT_EQ(server.requests()[0].body, "a=1&b=两");
}

TEST_F(ZDownLoadFileManagerTest, WithoutALengthTheTotalIsMinusOne) {
  ScriptedResponse response = ScriptedResponse::ok("closing body");
  // The body ends when the server closes the connection, so no length is announced. The total
  // stays "-1" even at completion, while currentLength counts the 12 bytes of "closing body".
  response.framing = ScriptedResponse::Framing::kCloseDelimited;
  server.route("/a.jpg", response);
  // The name-less form takes the file name from the end of the URL.
  auto download =
      ZDownLoadFileManager::initWithUrlStr(services, server.url("/a.jpg"), "x", recorder());
  EXPECT_EQ(download->fileName(), "a.jpg");
  download->doOtherInit();
  download->doGet();
  ASSERT_TRUE(spinUntil([&] { return ended(); }, kServerWait));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->get("totalLength"), Value("-1"));
  EXPECT_EQ(loaded[0]->get("currentLength"), Value("12"));
}

TEST_F(ZDownLoadFileManagerTest, ModeTwoProgressStopsAfterTheCallBackTime) {
  ScriptedResponse response = ScriptedResponse::ok(std::string(4000, 'z'));
  response.framing = ScriptedResponse::Framing::kChunked;
  // The 4000 bytes go out as four chunks of 1000. Chunked framing announces no length either,
  // hence the total of "-1" in the response report.
  response.chunkSize = 1000;
  server.route("/big.bin", response);
  // While the response report is handled, time passes or the wall clock is set. Once 20 s have
  // passed later progress is not reported, the completion still is; setting the clock is no time
  // passing.
  struct Case {
    const char* name;
    std::chrono::seconds passes;
    std::chrono::seconds step;
    bool late;
  };
  // The limit is 20 s, so 21 s of passing time silences progress. In the last two cases only 1 s
  // passes while the wall clock jumps by a day or a year; measuring with the wall clock would get
  // those wrong.
  const Case cases[] = {
      {"in time", std::chrono::seconds(0), std::chrono::seconds(0), false},
      {"21 s later", std::chrono::seconds(21), std::chrono::seconds(0), true},
      {"clock back a day", std::chrono::seconds(1), std::chrono::hours(-24), false},
      {"clock forward a year", std::chrono::seconds(1), std::chrono::hours(366 * 24), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool late = c.late;
    loaded.clear();
    onLoaded = [&](const base::DictionaryRef& report) {
      // The response report comes before the data reports, so changing the clock inside it puts
      // the whole body after the delay.
      if (report->get("status") == Value("1")) {
        clock->advance(c.passes);
        clock->step(c.step);
      }
    };
    auto download = ZDownLoadFileManager::initWithUrlStr(
        services, server.url("/big.bin"), 20, ZDownLoadFileManager::kCallBackTypeProgress, "bin",
        "big.bin", recorder());
    EXPECT_EQ(download->netTimeOut(), 20);
    download->doOtherInit();
    download->doGet();
    ASSERT_TRUE(spinUntil([&] { return ended(); }, kServerWait));
    // The response and the completion are always reported. The data reports are what remains after
    // taking these two away.
    ASSERT_GE(loaded.size(), 2u);
    EXPECT_EQ(loaded.front()->get("status"), Value("1"));
    EXPECT_EQ(loaded.front()->get("totalLength"), Value("-1"));
    EXPECT_TRUE(loaded.front()->contains("requestTime"));
    EXPECT_EQ(loaded.back()->get("status"), Value("3"));
    EXPECT_EQ(loaded.back()->get("currentLength"), Value("4000"));
    size_t dataReports = loaded.size() - 2;
    if (late) {
      EXPECT_EQ(dataReports, 0u);
    } else {
      // Network reads may join several chunks into one, so the number of data reports is not fixed
      // and only a minimum can be checked.
      EXPECT_GE(dataReports, 1u);
      EXPECT_EQ(loaded[1]->get("status"), Value("2"));
      EXPECT_EQ(loaded[1]->count(), 5u);  // status, currentLength and the three paths
    }
  }
}

TEST_F(ZDownLoadFileManagerTest, EveryFailureGivesOneErrorAndLeavesNoFile) {
  server.route("/img.png", ScriptedResponse::ok("IMG"));
  ScriptedResponse missing = ScriptedResponse::ok("<html>not found</html>", "text/html");
  missing.status = 404;
  missing.reason = "Not Found";
  server.route("/missing.png", missing);
  ScriptedResponse dropped = ScriptedResponse::ok(std::string(2000, 'd'));
  // Part of the body may already be on disk when the connection breaks, so this case also needs
  // the file to be removed.
  dropped.action = ScriptedResponse::Action::kDropMidBody;
  server.route("/dropped.png", dropped);
  // A server that never stops sending is cut off at the file limit.
  ScriptedResponse endless = ScriptedResponse::ok(std::string(64 * 1024, 'e'));
  endless.action = ScriptedResponse::Action::kEndless;
  server.route("/endless.png", endless);
  // A folder name where a file stands cannot be made.
  std::ofstream(caches() / "blocked") << "sentinel";

  struct Case {
    const char* name;
    std::string url;
    std::string folder;
    std::string file;
  };
  // The first five cases fail while making the folder or loading. The rest are names refused
  // beforehand, because joined to the caches path they could name the caches folder itself or a
  // place outside the one intended.
  const Case cases[] = {
      {"404", server.url("/missing.png"), "f404", "img.png"},
      {"file URL", "file:///etc/hostname", "ffile", "img.png"},
      {"dropped connection", server.url("/dropped.png"), "fdrop", "img.png"},
      {"endless body", server.url("/endless.png"), "fendless", "img.png"},
      {"unwritable folder", server.url("/img.png"), "blocked", "img.png"},
      {"empty folder name", server.url("/img.png"), "", "img.png"},
      {"dot", server.url("/img.png"), ".", "img.png"},
      {"dot dot", server.url("/img.png"), "..", "img.png"},
      {"slash in the folder", server.url("/img.png"), "a/b", "img.png"},
      {"empty file name", server.url("/img.png"), "fname", ""},
      {"slash in the file", server.url("/img.png"), "fname", "../escape.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loaded.clear();
    errors.clear();
    // The server is shared by all the cases, so a refused name is checked against the count before
    // its own case.
    size_t before = server.requestCount();
    auto download =
        ZDownLoadFileManager::initWithUrlStr(services, c.url, c.file, c.folder, recorder());
    download->doOtherInit();
    download->doGet();
    // The caller lets go at once, yet the error must still arrive, for refused names too.
    download.reset();
    ASSERT_TRUE(spinUntil([&] { return ended(); }, kServerWait));
    EXPECT_TRUE(loaded.empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0]->get("ERROR_DESC").asString()->empty());
    EXPECT_EQ(errors[0]->count(), 1u);
    // Nothing was written anywhere in the home folder but the sentinel; refused names never
    // reach the server.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
      // Empty folders may remain; only regular files count. The .portico-home file is left out of
      // the check.
      if (entry.is_regular_file() && entry.path().filename() != ".portico-home") {
        EXPECT_EQ(entry.path(), caches() / "blocked");
      }
    }
    if (c.folder.empty() || c.folder == "." || c.folder == ".." || c.folder == "a/b" ||
        c.file.empty() || c.file.find('/') != std::string::npos) {
      EXPECT_EQ(server.requestCount(), before);
    }
  }
  EXPECT_EQ(readFile(caches() / "blocked"), "sentinel");
}

TEST_F(ZDownLoadFileManagerTest, AFailureRemovesOnlyTheFileItWrote) {
  ScriptedResponse missing = ScriptedResponse::ok("not found");
  missing.status = 404;
  missing.reason = "Not Found";
  server.route("/missing.png", missing);
  std::filesystem::path outside = home() / "outside.png";
  std::ofstream(outside) << "outside";

  // Three ways in which the path does not name a file the manager created: the file was swapped
  // after opening, or a link or a folder stood there from the start.
  enum class Standing { kReplacedAfterOpening, kLink, kFolder };
  struct Case {
    const char* name;
    Standing standing;
  };
  const Case cases[] = {
      {"another writer's file put in its place", Standing::kReplacedAfterOpening},
      {"a link at the path", Standing::kLink},
      {"a folder at the path", Standing::kFolder},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    // Each case gets its own folder, keep0 to keep2, so what one leaves behind cannot affect the
    // next.
    std::string folder = "keep" + std::to_string(n++);
    std::filesystem::path path = caches() / folder / "img.png";
    std::filesystem::create_directories(path.parent_path());
    if (c.standing == Standing::kLink) std::filesystem::create_symlink(outside, path);
    if (c.standing == Standing::kFolder) std::filesystem::create_directory(path);
    auto download = ZDownLoadFileManager::initWithUrlStr(services, server.url("/missing.png"),
                                                         "img.png", folder, recorder());
    download->doOtherInit();
    if (c.standing == Standing::kReplacedAfterOpening) {
      std::ofstream(caches() / folder / "recorded.tmp") << "recorded";
      // The rename puts a different file at the path while the manager still has its own open.
      // Removing by path alone would delete the other writer's file.
      std::filesystem::rename(caches() / folder / "recorded.tmp", path);
    }
    download->doGet();
    ASSERT_TRUE(spinUntil([&] { return errors.size() == 1; }, kServerWait));
    EXPECT_TRUE(loaded.empty());
    switch (c.standing) {
      case Standing::kReplacedAfterOpening:
        EXPECT_EQ(readFile(path), "recorded");
        break;
      case Standing::kLink:
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        break;
      case Standing::kFolder:
        EXPECT_TRUE(std::filesystem::is_directory(path));
        break;
    }
  }
  // The link's target keeps its content, so the manager neither emptied it through the link when
  // opening nor deleted it after the failure.
  EXPECT_EQ(readFile(outside), "outside");
}

TEST_F(ZDownLoadFileManagerTest, AFailedWriteIsAnErrorNotACompletion) {
  server.route("/large.png", ScriptedResponse::ok(std::string(64 * 1024, 'L')));
  // Files of this process may not grow beyond 4 KiB while the body arrives.
  struct rlimit previous {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write fails with an error instead, which is the case under test.
  auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges. The 64 KiB body is sure to exceed 4 KiB.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto download = ZDownLoadFileManager::initWithUrlStr(services, server.url("/large.png"),
                                                       "large.png", "big", recorder());
  download->doOtherInit();
  download->doGet();
  // The result is kept and asserted only after the limit and the handler are restored. An ASSERT
  // here would return at once and leave the small limit on every later test in the process.
  bool ended = spinUntil([&] { return this->ended(); }, kServerWait);
  setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previousHandler);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(loaded.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0]->get("ERROR_DESC").asString()->find("could not be written"),
            std::string::npos);
  // The first 4 KiB may have been written before the failure, and that partial image must not
  // stay.
  EXPECT_FALSE(std::filesystem::exists(caches() / "big" / "large.png"));
}

}  // namespace
}  // namespace portico::services::startad
