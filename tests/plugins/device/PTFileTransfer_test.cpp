/*
 * Drives the file transfer plug-in through a test page: downloads, uploads, the queue behind them,
 * and the actions on the Documents folder. A test calls an action by name with JSON options, spins
 * the event loop until answers arrive, then checks their text, the files in Documents and the
 * requests a loopback server recorded. The fixture starts the page, creates the folders and holds
 * the default server, while HoldingServer keeps transfers open so that running and waiting counts
 * can be read at a known moment. Many checks compare raw JSON, escapes included, so a change in
 * key order or quoting counts as a failure. Checks made right after a call, before any spin,
 * depend on the work the plug-in does inside the call itself.
 */
#include "plugins/device/PTFileTransfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/ui/UIDriver.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/plugins/device/DevicePage.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;
using portico::testing::LoopbackHttpServer;
using portico::testing::ScriptedResponse;
using testing::Answer;

constexpr const char* kTransfer = "com.portico.filetransfer";

using testing::json;

// A server that holds every request until release() (or 30 s), then answers "body of <path>".
struct HoldingServer {
  HoldingServer() {
    // The handler blocks the thread that runs it, so a test can look at the plug-in's counts while
    // its requests hang here.
    server.setHandler([this](const portico::testing::RecordedRequest& r) {
      std::unique_lock<std::mutex> lock(mutex);
      // The wait gives up the mutex while it sleeps and tests the flag before sleeping, so a
      // request that comes in after release() is answered at once.
      released.wait_for(lock, std::chrono::seconds(30), [this] { return releasing; });
      return ScriptedResponse::ok("body of " + r.path());
    });
  }
  void release() {
    {
      // The flag changes under the mutex so that a handler which has just found it false cannot
      // miss the notification that follows.
      std::lock_guard<std::mutex> lock(mutex);
      releasing = true;
    }
    released.notify_all();
  }
  std::string url(const std::string& path) { return server.url(path); }

  std::mutex mutex;
  std::condition_variable released;
  // It never goes back to false: transfers that were queued connect only after earlier ones end,
  // and they must find the server open.
  bool releasing = false;
  LoopbackHttpServer server;  // last: stopped before the state its handler uses goes away
};

class PTFileTransferTest : public testing::DevicePageFixture {
 protected:
  // The order matters: docs is made canonical only after the folder exists, so links in the
  // temporary path are resolved. DocumentActions compares it letter for letter with the path the
  // plug-in answers.
  void SetUp() override {
    startPage();
    // The loopback servers share a loaded machine with many other programs and may answer late:
    // the loop waits for them rather than jumping its clock on to the transfers' timers at once,
    // and no wait below runs as long as the transfers' time-out (60 s) on the loop's clock.
    loop().setIdleRealWait(std::chrono::seconds(1));
    // Views made through this factory are fakes, and browserViews holds a second reference so they
    // live as long as the fixture.
    platform().browserWebViewFactory = [this]() -> std::shared_ptr<platform::WebView> {
      auto view = std::make_shared<platform::FakeWebView>();
      browserViews.push_back(view);
      return view;
    };
    fs::create_directories(home() / "Documents");
    fs::create_directories(home() / "tmp");
    docs = fs::weakly_canonical(home() / "Documents").string();
  }

  // Calls `action` and gathers its answers until one arrives without keep-callback (or the
  // loop runs dry for `limit`).
  std::vector<Answer> transfer(const std::string& action, const std::string& options,
                               const std::string& callbackId = "t1") {
    pageCalls(kTransfer, action, "[" + json(callbackId) + "]", options);
    std::vector<Answer> all;
    // Two signs mark the end. A failure or an "already there" answer drops keep-callback, but a
    // finished download keeps it, so its result key has to be looked for as well. That key sits in
    // JSON inside a JSON string, so the text searched for includes the backslashes before the
    // quotes.
    auto finalSeen = [&] {
      // answers() hands over each answer once, so they have to be collected across polls; looking
      // only at the latest batch would lose earlier progress.
      for (Answer& a : answers()) all.push_back(a);
      for (const Answer& a : all) {
        if (!a.keepCallback() || a.message().find("\\\"result\\\"") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    // The outcome of the spin is not checked here: the caller gets whatever arrived, possibly
    // nothing.
    spinUntil(finalSeen, std::chrono::seconds(30), action);
    return all;
  }

  // A file that cannot be opened reads as an empty string, so comparing with a non-empty body also
  // proves the file exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Sorted because directory iteration has no set order. Only the top level is listed, but folders
  // and partial downloads count as entries too, which the tests for leftovers rely on.
  std::vector<std::string> documents() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(docs)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The reference is to the delegate's own instance, the one that serves the page's calls, so its
  // counters reflect the transfers the test started.
  PTFileTransfer& plugin() {
    auto* p = dynamic_cast<PTFileTransfer*>(delegate->getCommandInstance(kTransfer).get());
    EXPECT_NE(p, nullptr);
    return *p;
  }

  LoopbackHttpServer server;
  // Canonical and without a trailing slash; tests append "/name" to it.
  std::string docs;
  std::vector<std::shared_ptr<platform::FakeWebView>> browserViews;
};

TEST_F(PTFileTransferTest, DownloadsStreamIntoDocumentsWithProgress) {
  std::string body(200000, 'x');
  // The alphabet repeats so that misplaced data shows. A chunk of 30000 bytes is 1153 alphabets
  // and 22 letters, so the chunks below start at different letters and swapping two would change
  // the text.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  server.route("/sized", ScriptedResponse::ok(body, "application/pdf"));
  ScriptedResponse chunked = ScriptedResponse::ok(body);
  chunked.framing = ScriptedResponse::Framing::kChunked;
  // 200000 bytes make six full chunks and a last one of 20000, so the body arrives in several
  // pieces and ends on a short one.
  chunked.chunkSize = 30000;
  server.route("/chunked", chunked);

  std::vector<Answer> sized = transfer(
      "downloadFile", "{\"url\":" + json(server.url("/sized")) + ",\"filename\":\"a.pdf\"}");
  ASSERT_GE(sized.size(), 2u);
  // The message is a JSON string whose content is itself a JSON object; the raw literal shows it
  // as sent, outer quotes and backslashes included.
  EXPECT_EQ(sized.back().message(), R"("{\"fileName\":\"a.pdf\",\"result\":\"OK\"}")");
  EXPECT_TRUE(sized.back().success);
  // Success keeps the callback open although no more answers follow, which is why transfer()
  // cannot rely on keep-callback alone.
  EXPECT_TRUE(sized.back().keepCallback());
  // The answer just before the result must report 100, so progress reaches the end before success
  // is announced.
  EXPECT_EQ(sized[sized.size() - 2].message(), R"("{\"fileName\":\"a.pdf\",\"persent\":100}")");
  EXPECT_EQ(read(docs + "/a.pdf"), body);

  std::vector<Answer> streamed = transfer(
      "downloadFile", "{\"url\":" + json(server.url("/chunked")) + ",\"filename\":\"b\\\"c.txt\"}");
  ASSERT_GE(streamed.size(), 2u);
  // No length: progress stays 0; the quote in the name is escaped in the message.
  EXPECT_EQ(streamed.front().message(), R"("{\"fileName\":\"b\\\"c.txt\",\"persent\":0}")");
  EXPECT_EQ(streamed.back().message(), R"("{\"fileName\":\"b\\\"c.txt\",\"result\":\"OK\"}")");
  EXPECT_EQ(read(docs + "/b\"c.txt"), body);
  EXPECT_EQ(documents(), (std::vector<std::string>{"a.pdf", "b\"c.txt"}));  // no temporary left
}

TEST_F(PTFileTransferTest, FailedDownloadsSaveNothing) {
  std::vector<Answer> missing = transfer(
      "downloadFile", "{\"url\":" + json(server.url("/none")) + ",\"filename\":\"n.txt\"}");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_FALSE(missing[0].success);
  EXPECT_EQ(missing[0].message(),
            R"("{\"fileName\":\"n.txt\",\"result\":\"Download File Failed\"}")");
  ScriptedResponse drop = ScriptedResponse::ok(std::string(5000, 'z'));
  // The server cuts the connection part way through the 5000 bytes, so some data may already be on
  // disk when the download fails.
  drop.action = ScriptedResponse::Action::kDropMidBody;
  server.route("/drop", drop);
  std::vector<Answer> dropped = transfer(
      "downloadFile", "{\"url\":" + json(server.url("/drop")) + ",\"filename\":\"n.txt\"}");
  EXPECT_FALSE(dropped.back().success);
  // Covers both failures above: neither the target name nor a partial file may remain.
  EXPECT_EQ(documents(), std::vector<std::string>{});

  // A name already there answers at once, without a request; so do refused names.
  std::ofstream(docs + "/have.txt") << "old";
  // Taken before the three kinds of call below, so one comparison at the end shows that none of
  // them reached the server.
  size_t before = server.requestCount();
  std::vector<Answer> exists = transfer(
      "downloadFile", "{\"url\":" + json(server.url("/x")) + ",\"filename\":\"have.txt\"}");
  ASSERT_EQ(exists.size(), 1u);
  EXPECT_TRUE(exists[0].success);
  EXPECT_FALSE(exists[0].keepCallback());
  EXPECT_EQ(exists[0].message(), R"("{\"fileName\":\"have.txt\",\"result\":\"File Exist\"}")");
  // The empty name and "." mean Documents itself; the others are absolute or climb out once their
  // dots are worked through. For example a/../../b goes down one level and up two, ending beside
  // Documents.
  for (const char* name : {"", ".", "../escape.txt", "/etc/passwd", "a/../../b", "sub/../.."}) {
    SCOPED_TRACE(name);
    std::vector<Answer> refused = transfer(
        "downloadFile", "{\"url\":" + json(server.url("/x")) + ",\"filename\":" + json(name) + "}");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_FALSE(refused[0].success);
    EXPECT_NE(refused[0].message().find("Failed to Download File"), std::string::npos);
  }
  std::vector<Answer> file =
      transfer("downloadFile", "{\"url\":\"file:///etc/passwd\",\"filename\":\"p.txt\"}");
  // The name is acceptable here and the URL is not, so the answer is that of a failed download,
  // worded differently from a refused name.
  EXPECT_NE(file.back().message().find("Download File Failed"), std::string::npos);
  EXPECT_EQ(server.requestCount(), before);
  EXPECT_EQ(read(docs + "/have.txt"), "old");
  EXPECT_FALSE(fs::exists(home() / "escape.txt"));
  EXPECT_FALSE(fs::exists(docs + "/p.txt"));
}

// The download's folder is opened when the download starts: swapping it for a link to a folder
// outside while the body loads leaves the outside untouched, and the file lands in the folder that
// was opened.
TEST_F(PTFileTransferTest, AFolderSwappedDuringTheDownloadKeepsItInDocuments) {
  portico::testing::TempDir outside;
  server.route("/body", ScriptedResponse::ok("the body"));
  fs::create_directories(docs + "/sub");
  pageCalls(kTransfer, "downloadFile", R"(["d1"])",
            "{\"url\":" + json(server.url("/body")) + ",\"filename\":\"sub/x.txt\"}");
  // The swap happens after the call has returned and before the loop is spun. An open folder
  // descriptor follows the folder through a rename, whereas reopening by path would now go through
  // the link.
  fs::rename(docs + "/sub", docs + "/sub-old");
  fs::create_directory_symlink(outside.path(), docs + "/sub");
  std::vector<Answer> all;
  ASSERT_TRUE(spinUntil([&] {
    for (Answer& a : answers()) all.push_back(a);
    // Progress answers have no result key, so the loop goes on past them.
    return !all.empty() && all.back().message().find("result") != std::string::npos;
  }));
  EXPECT_TRUE(all.back().success);
  EXPECT_EQ(read(docs + "/sub-old/x.txt"), "the body");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(PTFileTransferTest, DownloadAndViewKeepsEachCallsOwnName) {
  server.route("/one", ScriptedResponse::ok("first body"));
  server.route("/two", ScriptedResponse::ok("second body"));
  // The second call is made before the first has finished, so a name kept in one place for the
  // whole plug-in would be overwritten and a body saved under the wrong name.
  pageCalls(kTransfer, "downloadFileAndView", R"(["v1"])",
            "{\"url\":" + json(server.url("/one")) + ",\"filename\":\"one.txt\"}");
  pageCalls(kTransfer, "downloadFileAndView", R"(["v2"])",
            "{\"url\":" + json(server.url("/two")) + ",\"filename\":\"two.txt\"}");
  // A successful view gives no answer to wait for, so the running count is the sign that both have
  // ended. Transfers start inside the call, so the count is not zero merely because the loop has
  // yet to turn.
  spinUntil([&] { return plugin().runningTransfers() == 0; });
  EXPECT_EQ(read(docs + "/one.txt"), "first body");
  EXPECT_EQ(read(docs + "/two.txt"), "second body");
  EXPECT_TRUE(answers().empty());  // success shows the viewer and answers nothing
  platform::UIDriver driver(application);
  auto screens = driver.screens();
  // At least two, since two downloads have finished here; the next test makes one call and
  // requires exactly two screens.
  ASSERT_GE(screens.size(), 2u);
  EXPECT_EQ(screens[1].className, "KWebViewController");
  EXPECT_EQ(screens[1].buttons, std::vector<std::string>{"Exit"});
}

TEST_F(PTFileTransferTest, DownloadAndViewOfAnExistingNameOpensTheViewerWithoutARequest) {
  std::ofstream(docs + "/have.pdf") << "%PDF";
  pageCalls(kTransfer, "downloadFileAndView", R"(["v1"])",
            "{\"url\":" + json(server.url("/have")) + ",\"filename\":\"have.pdf\"}");
  // The loop has not been spun since the call, so the viewer must open within the call itself.
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(server.requestCount(), 0u);
  platform::UIDriver driver(application);
  auto screens = driver.screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[1].className, "KWebViewController");
  EXPECT_EQ(screens[1].buttons, std::vector<std::string>{"Exit"});
  ASSERT_NE(plugin().nvgController(), nullptr);

  ScriptedResponse bad = ScriptedResponse::ok("error page");
  // The server sends a complete body with an error status. The body must not be saved or shown as
  // if it were the document.
  bad.status = 500;
  server.route("/bad", bad);
  pageCalls(kTransfer, "downloadFileAndView", R"(["v2"])",
            "{\"url\":" + json(server.url("/bad")) + ",\"filename\":\"bad.pdf\"}");
  std::vector<Answer> failed;
  spinUntil([&] {
    for (Answer& a : answers()) failed.push_back(a);
    return !failed.empty();
  });
  EXPECT_EQ(failed[0].status(), 9);
  // This action reports failure as a plain string, not as the object with a file name that
  // downloadFile sends.
  EXPECT_EQ(failed[0].message(), "\"Network Connection Failed!\"");
  EXPECT_FALSE(fs::exists(docs + "/bad.pdf"));
}

TEST_F(PTFileTransferTest, UploadSendsTheExactFormBytes) {
  // The length is given because the text holds a zero byte: 2 + 1 + 5 = 8. Without it the string
  // would end after "hi", and the test could not show that bytes after a zero are sent.
  std::ofstream(home() / "tmp" / "up.bin", std::ios::binary) << std::string("hi\0there", 8);
  server.route("/up", ScriptedResponse::ok("stored"));
  // The three params take different paths: the number 5 is sent as the text 5, __cookie becomes
  // the Cookie header and no form part, and the null entry is left out.
  std::vector<Answer> all = transfer(
      "upload",
      "{\"server\":" + json(server.url("/up")) +
          ",\"filePath\":" + json((home() / "tmp" / "up.bin").string()) +
          R"(,"fileKey":"file","fileName":"x\"y.bin","mimeType":"application/octet-stream",)"
          R"("params":{"a":5,"__cookie":"k=v","n":null}})");
  ASSERT_EQ(server.requestCount(), 1u);
  auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"),
            "multipart/form-data; boundary=*****com.portico.formBoundary");
  EXPECT_EQ(request.header("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(request.header("Cookie"), "k=v");
  const std::string b = "--*****com.portico.formBoundary";
  // Each part opens with two dashes and the boundary from the header, and the end adds two more
  // dashes. The quote in the file name is sent as %22, so it cannot close the quoted value early.
  EXPECT_EQ(request.body,
            b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n5\r\n" + b +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x%22y.bin\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                std::string("hi\0there", 8) + "\r\n" + b + "--\r\n");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().cast, "navigator.fileTransfer._castUploadResult");
  EXPECT_EQ(all.back().status(), 1);
  EXPECT_FALSE(all.back().keepCallback());
  // bytesSent counts the whole form body, boundaries and part headers included, not just the
  // file's 8 bytes. The message is a JSON object here, not a string holding one as for downloads.
  EXPECT_EQ(all.back().message(),
            "{\"response\":\"stored\",\"bytesSent\":" + std::to_string(request.body.size()) +
                ",\"responseCode\":null}");
}

TEST_F(PTFileTransferTest, UploadRefusalsAndProgress) {
  // The file really exists beside the home folder, so its refusal is due to where it lies. The
  // second case reaches the same file: two steps up from Documents.
  fs::path outside = home().parent_path() / "secret.txt";
  std::ofstream(outside) << "secret";
  std::ofstream(docs + "/ok.txt") << "ok";
  // Opening a pipe for reading normally blocks until a writer appears, so an upload that opened it
  // in the plain way would hang the test.
  ASSERT_EQ(::mkfifo((docs + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string server;
    std::string filePath;
    int code;
  };
  // Each case has one thing wrong: code 1 stands for the file and code 2 for the server URL.
  const Case cases[] = {
      {server.url("/up"), outside.string(), 1},
      {server.url("/up"), docs + "/../../secret.txt", 1},
      {server.url("/up"), docs, 1},            // a directory
      {server.url("/up"), docs + "/fifo", 1},  // refused at once, no writer waited for
      {server.url("/up"), "relative.txt", 1},
      {"not a url", docs + "/ok.txt", 2},
      {"file:///tmp/x", docs + "/ok.txt", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filePath + " to " + c.server);
    std::vector<Answer> all = transfer(
        "upload", "{\"server\":" + json(c.server) + ",\"filePath\":" + json(c.filePath) + "}");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].success);
    EXPECT_EQ(all[0].cast, "navigator.fileTransfer._castTransferError");
    EXPECT_EQ(all[0].message(), std::to_string(c.code));
  }
  EXPECT_EQ(server.acceptedConnections(), 0);  // refused before any connection
  // Form names cannot break out of their quotes; values are sent as they are.
  transfer("upload", "{\"server\":" + json(server.url("/up")) +
                         ",\"filePath\":" + json(docs + "/ok.txt") +
                         R"(,"fileKey":"k\r\nX: 1","params":{"we\"ird\r\nname":"va\"lue"}})");
  // Exactly one request so far, which also confirms that the refused cases above sent none.
  ASSERT_EQ(server.requestCount(), 1u);
  std::string body = server.requests()[0].body;
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"we%22ird%0D%0Aname\"\r\n\r\n"
                      "va\"lue\r\n"),
            std::string::npos);
  // No fileName was given, so the part carries an empty one; the line break in the key is escaped
  // as in the other name.
  EXPECT_NE(body.find("name=\"k%0D%0AX: 1\"; filename=\"\""), std::string::npos);
  // A cookie that would split the header block never leaves.
  std::vector<Answer> split =
      transfer("upload", "{\"server\":" + json(server.url("/up")) +
                             ",\"filePath\":" + json(docs + "/ok.txt") +
                             R"(,"params":{"__cookie":"a=b\r\nX-Evil: 1"}})");
  EXPECT_EQ(split.back().message(), "3");
  // Still one: the upload fails with code 3 before any request goes out.
  EXPECT_EQ(server.requestCount(), 1u);

  // The delegate is driven directly to get a known progress step: 50 of 200 bytes is 25 percent.
  // Uploads send the figure as a string, downloads as a number.
  FileTransferDelegate upload(plugin(), "p1", "f\"n");
  upload.didSendBodyData(50, 200);
  std::vector<Answer> progress = answers();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_TRUE(progress[0].keepCallback());
  EXPECT_EQ(progress[0].message(), R"("{\"url\":\"f\\\"n\",\"persent\":\"25\"}")");
}

// An upload sends the file its path or URI names, whatever bytes the name holds; a URI that could
// name two files sends nothing.
TEST_F(PTFileTransferTest, UploadsSendTheFileTheirURINames) {
  // Each file contains its own name in angle brackets, so the body received tells which file was
  // read. "keep" is there so that a URI ending in keep#old has two candidates: that file with a
  // fragment, or the file with # in its name.
  for (const char* name : {"keep", "keep#old", "caf?.txt", "50% off.txt", "cafA.txt"}) {
    std::ofstream(docs + "/" + name) << "<" << name << ">";
  }
  server.route("/up", ScriptedResponse::ok("stored"));
  struct Case {
    std::string filePath;
    std::string sent;  // empty: refused with error 1
  };
  // Escapes are decoded in URIs: %23 is #, %3F is ? and %41 is A. In "50% off.txt" the percent
  // sign is not followed by two hex digits, so it stands for itself. A bare # or ? in a URI is
  // what makes it ambiguous.
  const std::vector<Case> cases = {
      {"file://" + docs + "/keep%23old", "<keep#old>"},
      {"file://" + docs + "/caf%3F.txt", "<caf?.txt>"},
      {docs + "/keep#old", "<keep#old>"},  // a path is taken as it is
      {"file://" + docs + "/50% off.txt", "<50% off.txt>"},
      {"file://" + docs + "/caf%41.txt", "<cafA.txt>"},
      {"file://" + docs + "/keep#old", ""},
      {"file://" + docs + "/caf?.txt", ""},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filePath);
    std::vector<Answer> all = transfer("upload", "{\"server\":" + json(server.url("/up")) +
                                                     ",\"filePath\":" + json(c.filePath) +
                                                     R"(,"fileKey":"f","fileName":"n"})");
    ASSERT_FALSE(all.empty());
    if (c.sent.empty()) {
      EXPECT_EQ(all.back().message(), "1");
      EXPECT_EQ(server.requestCount(), requests);
      continue;
    }
    // The expected count grows only for cases that send, so a refused case that sent something
    // would be caught at once.
    ASSERT_EQ(server.requestCount(), ++requests);
    // The blank line before and the line break after pin the part's whole content; a longer or
    // shorter file would not match.
    EXPECT_NE(server.requests().back().body.find("\r\n\r\n" + c.sent + "\r\n"), std::string::npos)
        << server.requests().back().body;
  }
}

// Names that are not UTF-8 would reach the page as another file's name: the list leaves them out.
TEST_F(PTFileTransferTest, ExistingFilesLeaveOutNamesThatAreNotUtf8) {
  std::ofstream(docs + "/caf?.txt") << "real";
  // The byte E9 followed by a full stop is not valid UTF-8. Replacing it with a question mark
  // would list caf?.txt twice, once for the wrong file.
  std::ofstream(docs + "/caf\xE9.txt") << "latin-1";
  // Cleared so that the count below covers this one call.
  logLines.clear();
  Answer listed = answerTo(kTransfer, "getExistFiles", "[\"l\"]");
  EXPECT_EQ(listed.message(), "\"FileList = {\\\"filelist\\\":[\\\"caf?.txt\\\"]};\"");
  // One log line must name the folder and the number left out, here 1, so a skipped file still
  // leaves a trace.
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [&](const std::string& line) {
                            return line.find(docs) != std::string::npos &&
                                   line.find(" 1 ") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(logLines);
}

// The file is read as it is sent: a redirect that repeats the upload (307, 308) sends the same
// bytes again from the file, and the progress counts them against the size announced.
TEST_F(PTFileTransferTest, UploadsStreamFromTheFileAndARepeatSendsItAgain) {
  std::string contents(300000, '\0');
  // 251 is prime, so the values 0 to 250 all occur, zero bytes and line breaks among them, and the
  // pattern repeats every 251 bytes. Buffers of common sizes do not line up with that, so a block
  // sent twice or skipped would show.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(docs + "/big.bin", std::ios::binary) << contents;
  server.route("/up", ScriptedResponse::redirect(307, "/again"));
  server.route("/again", ScriptedResponse::ok("stored"));
  std::vector<Answer> all = transfer("upload", "{\"server\":" + json(server.url("/up")) +
                                                   ",\"filePath\":" + json(docs + "/big.bin") +
                                                   R"(,"fileKey":"f","fileName":"big.bin"})");
  ASSERT_EQ(server.requestCount(), 2u);
  const std::string first = server.requests()[0].body;
  // The second body can match only if reading starts again at the beginning of the file after the
  // redirect.
  EXPECT_EQ(server.requests()[1].body, first);
  EXPECT_NE(first.find("\r\n\r\n" + contents + "\r\n--*****com.portico.formBoundary--\r\n"),
            std::string::npos);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].message(), R"("{\"url\":\"big.bin\",\"persent\":\"100\"}")");
  // bytesSent is the size of one body, not the sum of the two sendings.
  EXPECT_EQ(all.back().message(), "{\"response\":\"stored\",\"bytesSent\":" +
                                      std::to_string(first.size()) + ",\"responseCode\":null}");
}

// An upload to a host off the whitelist, named or reached by a redirect, fails with the plug-in's
// connection error and sends nothing there; the whitelist's own answer never passes for success.
TEST_F(PTFileTransferTest, UploadsToRefusedHostsFail) {
  std::ofstream(docs + "/ok.txt") << "ok";
  // "localhost" reaches the server too, but only 127.0.0.1 is listed.
  const std::string offList = "http://localhost:" + std::to_string(server.port()) + "/up";
  server.route("/hop", ScriptedResponse::redirect(307, offList));
  // The first URL is off the list from the start; the second is allowed and leads off it only
  // through the redirect.
  for (const std::string& url : {offList, server.url("/hop")}) {
    SCOPED_TRACE(url);
    std::vector<Answer> all = transfer(
        "upload", "{\"server\":" + json(url) + ",\"filePath\":" + json(docs + "/ok.txt") + "}");
    ASSERT_FALSE(all.empty());
    EXPECT_FALSE(all.back().success);
    EXPECT_EQ(all.back().cast, "navigator.fileTransfer._castTransferError");
    EXPECT_EQ(all.back().message(), "3");
  }
  // One request for both cases together: the direct upload sent none, and the other got as far as
  // the redirect.
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].path(), "/hop");
}

// Many transfers at once: a bounded number run, the others wait without a descriptor, and every
// call is answered once when its turn has come.
TEST_F(PTFileTransferTest, ManyTransfersWaitTheirTurn) {
  HoldingServer holding;
  std::ofstream(docs + "/ok.txt") << "ok";
  // With a limit of N this makes N running and 2N waiting, so freed slots have to be refilled
  // again and again before every call is answered.
  constexpr size_t kCalls = 3 * PTFileTransfer::kMaximumRunningTransfers;
  for (size_t i = 0; i < kCalls; ++i) {
    const std::string id = "c" + std::to_string(i);
    // One call in three is an upload, so the test also shows that both kinds share a single limit.
    if (i % 3 == 0) {
      pageCalls(kTransfer, "upload", "[" + json(id) + "]",
                "{\"server\":" + json(holding.url("/" + id)) +
                    ",\"filePath\":" + json(docs + "/ok.txt") + "}");
    } else {
      pageCalls(kTransfer, "downloadFile", "[" + json(id) + "]",
                "{\"url\":" + json(holding.url("/" + id)) + ",\"filename\":" + json(id) + "}");
    }
  }
  // Read before the loop is spun and while the server holds its answers, so no transfer can have
  // ended and the counts are exact.
  EXPECT_EQ(plugin().runningTransfers(), PTFileTransfer::kMaximumRunningTransfers);
  EXPECT_EQ(plugin().waitingTransfers(), kCalls - PTFileTransfer::kMaximumRunningTransfers);
  holding.release();

  std::map<std::string, int> finals;
  // A finished upload has no result key, so it is known by its cast; progress answers match
  // neither test and are not counted.
  auto isFinal = [](const Answer& a) {
    return a.cast == "navigator.fileTransfer._castUploadResult" ||
           a.message().find("\\\"result\\\"") != std::string::npos;
  };
  spinUntil(
      [&] {
        for (const Answer& a : answers()) {
          if (isFinal(a)) ++finals[a.callbackId];
          EXPECT_TRUE(a.success) << a.callbackId << " " << a.json;
        }
        return finals.size() == kCalls;
      },
      std::chrono::seconds(30), "every transfer's answer");
  ASSERT_EQ(finals.size(), kCalls);
  // Counting per id catches a second final answer, which the number of distinct ids alone would
  // hide.
  for (const auto& [id, count] : finals) EXPECT_EQ(count, 1) << id;
  // Visits the downloads and skips the uploads: i = 1 gives c1 and c2, i = 4 gives c4 and c5. As
  // kCalls is a multiple of 3, i + 1 stays in range.
  for (size_t i = 1; i < kCalls; i += 3) {
    for (size_t j : {i, i + 1}) {
      EXPECT_EQ(read(docs + "/c" + std::to_string(j)), "body of /c" + std::to_string(j));
    }
  }
  EXPECT_EQ(plugin().runningTransfers(), 0u);
  EXPECT_EQ(plugin().waitingTransfers(), 0u);
  EXPECT_EQ(holding.server.requestCount(), kCalls);
}

// A frame's transfers end with the frame: its running downloads are cancelled and their partial
// files removed, and its waiting ones never start, while the page's download, which waited behind
// them, starts and completes.
TEST_F(PTFileTransferTest, AFramesTransfersEndWithTheFrameOnly) {
  HoldingServer holding;
  const uint64_t frame = addFrame();
  constexpr size_t kSlots = PTFileTransfer::kMaximumRunningTransfers;
  // One more than the limit: the frame fills every slot and has one download waiting, and the
  // page's call then makes two.
  for (size_t i = 0; i <= kSlots; ++i) {
    const std::string id = "f" + std::to_string(i);
    frameCalls(frame, kTransfer, "downloadFile", "[" + json(id) + "]",
               "{\"url\":" + json(holding.url("/" + id)) + ",\"filename\":" + json(id) + "}");
  }
  pageCalls(kTransfer, "downloadFile", R"(["p"])",
            "{\"url\":" + json(holding.url("/p")) + ",\"filename\":\"p\"}");
  EXPECT_EQ(plugin().runningTransfers(), kSlots);
  EXPECT_EQ(plugin().waitingTransfers(), 2u);
  // Only running downloads have a file on disk; the two that wait have created none.
  EXPECT_EQ(documents().size(), kSlots);  // the partial files

  page->removeFrameDocument(frame);
  // The freed slot goes to the page's download during the removal itself, before the loop is spun.
  EXPECT_EQ(plugin().runningTransfers(), 1u);
  EXPECT_EQ(plugin().waitingTransfers(), 0u);
  EXPECT_EQ(documents().size(), 1u);  // the page's own
  // Released only now, so no frame download could have finished before its frame was removed.
  holding.release();
  std::vector<Answer> done;
  spinUntil(
      [&] {
        for (Answer& a : answers()) {
          if (a.message().find("\\\"result\\\"") != std::string::npos) done.push_back(a);
        }
        return !done.empty();
      },
      std::chrono::seconds(30), "the page's download");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].callbackId, "p");
  EXPECT_TRUE(done[0].success);
  EXPECT_EQ(read(docs + "/p"), "body of /p");
  EXPECT_EQ(documents(), std::vector<std::string>{"p"});
  // The frame gets no answers, not even failures for the downloads that were cancelled.
  EXPECT_TRUE(frameAnswers(frame).empty());
}

TEST_F(PTFileTransferTest, DocumentActions) {
  EXPECT_EQ(answerTo(kTransfer, "createFolder", R"(["c"])", R"({"folderName":"a/b"})").message(),
            "\"OK\"");
  EXPECT_TRUE(fs::is_directory(docs + "/a/b"));
  std::ofstream(docs + "/f.txt") << "f";
  EXPECT_EQ(answerTo(kTransfer, "isFolderExist", R"(["c"])", R"({"folderName":"a"})").message(),
            "\"true\"");
  // A plain file is not a folder, and this action reports "false" as an error with status 9.
  Answer plain = answerTo(kTransfer, "isFolderExist", R"(["c"])", R"({"folderName":"f.txt"})");
  EXPECT_FALSE(plain.success);
  EXPECT_EQ(plain.status(), 9);
  EXPECT_EQ(plain.message(), "\"false\"");
  EXPECT_EQ(answerTo(kTransfer, "isFileExist", R"(["c"])", R"({"fileName":"f.txt"})").message(),
            "\"true\"");
  EXPECT_EQ(
      answerTo(kTransfer, "isFileExist", R"(["c"])", R"({"fileName":"../Documents"})").message(),
      "\"false\"");
  // a.pdf does not exist: the action builds the path without looking for the file.
  EXPECT_EQ(answerTo(kTransfer, "getFilePath", R"(["c"])", R"({"fileName":"a.pdf"})").message(),
            json(docs + "/a.pdf"));
  Answer empty = answerTo(kTransfer, "getFilePath", R"(["c"])");
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.message(), "\"Error\"");
  // Folders are listed beside files, but only from the top level, so a/b does not appear.
  EXPECT_EQ(answerTo(kTransfer, "getExistFiles", R"(["c"])").message(),
            R"("FileList = {\"filelist\":[\"a\",\"f.txt\"]};")");
  // Documents itself is never removed.
  for (const char* name : {"", ".", "a/..", "../Documents"}) {
    SCOPED_TRACE(name);
    Answer refused =
        answerTo(kTransfer, "removeFolder", R"(["c"])", "{\"folderName\":" + json(name) + "}");
    EXPECT_EQ(refused.status(), 9);
    EXPECT_EQ(refused.message(), "\"false\"");
    EXPECT_EQ(answerTo(kTransfer, "deleteFile", R"(["c"])", "{\"filename\":" + json(name) + "}")
                  .message(),
              "\"Fail\"");
  }
  EXPECT_TRUE(fs::exists(docs + "/f.txt"));
  // The folder still contains b, so removal takes the contents along.
  EXPECT_EQ(answerTo(kTransfer, "removeFolder", R"(["c"])", R"({"folderName":"a"})").message(),
            "\"true\"");
  EXPECT_EQ(answerTo(kTransfer, "deleteFile", R"(["c"])", R"({"filename":"f.txt"})").message(),
            "\"OK\"");
  EXPECT_EQ(documents(), std::vector<std::string>{});
  // The static check takes a full path and is true for a folder as well as a file.
  EXPECT_TRUE(PTFileTransfer::isFileExist(docs));
  EXPECT_FALSE(PTFileTransfer::isFileExist(docs + "/f.txt"));
}

// Links planted in Documents, to a file and a folder outside and to nothing: the existence checks
// look at the entries themselves, so a link leading out answers as nothing is there, whatever lies
// behind it, and the page cannot tell an outside file that exists from one that does not.
// Ordinary files and folders answer as always.
TEST_F(PTFileTransferTest, ExistenceChecksDoNotFollowPlantedLinks) {
  portico::testing::TempDir elsewhere;
  const fs::path outside = elsewhere.path();
  std::ofstream(outside / "secret.txt") << "s";
  fs::create_directories(outside / "secrets");
  fs::create_directories(docs + "/folder");
  std::ofstream(docs + "/folder/inner.txt") << "i";
  std::ofstream(docs + "/plain.txt") << "p";
  fs::create_symlink(outside / "secret.txt", docs + "/toFile");
  fs::create_symlink(outside / "secrets", docs + "/toFolder");
  fs::create_symlink(outside / "missing", docs + "/dangling");
  fs::create_symlink(outside, docs + "/via");
  // The one link whose target lies inside Documents, in contrast to the four that lead out.
  fs::create_symlink(docs + "/folder", docs + "/toInside");
  struct Case {
    const char* name;
    bool file;    // isFileExist answers "true"
    bool folder;  // isFolderExist answers "true"
  };
  // "folder" is true in both columns because isFileExist accepts any kind of entry. The pair
  // via/secret.txt and via/missing matters most: one exists outside and the other does not, yet
  // the answers must be the same.
  const Case cases[] = {
      {"plain.txt", true, false},
      {"folder", true, true},
      {"folder/inner.txt", true, false},
      {"missing", false, false},
      {"toFile", false, false},
      {"toFolder", false, false},
      {"dangling", false, false},
      {"via/secret.txt", false, false},
      {"via/secrets", false, false},
      {"via/missing", false, false},
      // A link that stays inside Documents names what it points to, as in every action.
      {"toInside", true, true},
      {"toInside/inner.txt", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer file =
        answerTo(kTransfer, "isFileExist", R"(["c"])", "{\"fileName\":" + json(c.name) + "}");
    // The two actions report "false" differently: isFileExist still succeeds, while isFolderExist
    // fails with status 9.
    EXPECT_TRUE(file.success);
    EXPECT_EQ(file.message(), c.file ? "\"true\"" : "\"false\"");
    Answer folder =
        answerTo(kTransfer, "isFolderExist", R"(["c"])", "{\"folderName\":" + json(c.name) + "}");
    EXPECT_EQ(folder.success, c.folder);
    EXPECT_EQ(folder.status(), c.folder ? 1 : 9);
    EXPECT_EQ(folder.message(), c.folder ? "\"true\"" : "\"false\"");
  }
  // The target is still there, so the "false" answers above came from the links and not from a
  // file that had gone.
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

}  // namespace
}  // namespace portico::plugins
