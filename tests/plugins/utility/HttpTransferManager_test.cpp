#include "plugins/utility/HttpTransferManager.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container/PageCallbackId.h"
#include "platform/net/CookieMirror.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/plugins/utility/UtilityFixture.h"
#include "tests/support/HeldAnswer.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPluginContext.h"

namespace portico::plugins {
namespace {

using base::Value;
using portico::testing::LoopbackHttpServer;
using portico::testing::RecordedRequest;
using portico::testing::ScriptedResponse;
using testing::Answer;
using testing::isAnswer;

constexpr const char* kHttpTransferService = "com.portico.httptransfer";

class HttpTransferManagerTest : public testing::UtilityFixture {
 protected:
  HttpTransferManagerTest() {
    urlLoader = platform::net::CurlURLLoader::create();
    launch();
  }

  // Issues one call and waits for its one answer.
  Answer request(const char* action, base::DictionaryRef options,
                 const std::string& callbackId = "cb") {
    queue(kHttpTransferService, action, Value(options), base::makeArray({callbackId}));
    EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));
    return awaitAnswers(1).front();
  }

  LoopbackHttpServer server;
};

TEST_F(HttpTransferManagerTest, GetDeliversTheBodyWhateverTheStatus) {
  server.route("/hello", ScriptedResponse::ok("hello \xE4\xB8\x96\xE7\x95\x8C"));
  ScriptedResponse missing = ScriptedResponse::ok("not here");
  missing.status = 404;
  missing.reason = "Not Found";
  server.route("/missing", missing);
  server.route("/moved", ScriptedResponse::redirect(302, server.url("/hello")));
  ScriptedResponse binary = ScriptedResponse::ok(std::string("\xFF\xFE", 2));
  server.route("/binary", binary);

  EXPECT_TRUE(isAnswer(request("get", base::Dictionary::make({{"url", server.url("/hello")}})),
                       true, 1, Value("hello \xE4\xB8\x96\xE7\x95\x8C")));
  EXPECT_TRUE(isAnswer(request("get", base::Dictionary::make({{"url", server.url("/missing")}})),
                       true, 1, Value("not here")));
  EXPECT_TRUE(isAnswer(request("get", base::Dictionary::make({{"url", server.url("/moved")}})),
                       true, 1, Value("hello \xE4\xB8\x96\xE7\x95\x8C")));
  EXPECT_TRUE(isAnswer(request("get", base::Dictionary::make({{"url", server.url("/binary")}})),
                       true, 1, Value()));
  for (const RecordedRequest& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
  }
}

// Chinese servers answer in their own charsets. The page gets the text of every reply that names
// its charset, whatever the type, for GET and POST alike.
TEST_F(HttpTransferManagerTest, RepliesInTheCharsetTheyNameReachThePageAsText) {
  const std::string hello = "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C";
  const std::string grin = "\xF0\x9F\x98\x80";  // outside GBK: four bytes in GB 18030
  struct Charset {
    const char* name;
    std::string text;     // UTF-8
    std::string encoded;  // as iconv writes it in the charset
  };
  const Charset charsets[] = {
      {"GBK", hello, "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7"},
      {"gb2312", hello, "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7"},
      {"GB18030", hello + grin, "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\x94\x39\xFC\x36"},
      {"Big5", hello, "\xA7\x41\xA6\x6E\xA1\x41\xA5\x40\xAC\xC9"},
  };
  struct Type {
    const char* name;
    std::string before;  // the body around the text; "%s" stands for the charset's name
    std::string after;
  };
  const Type types[] = {
      {"text/plain", "", ""},
      {"application/json", "{\"msg\":\"", "\"}"},
      {"text/xml", "<?xml version=\"1.0\" encoding=\"%s\"?><msg>", "</msg>"},
      {"text/html", "<html><body><p>", "</p></body></html>"},
  };
  auto named = [](std::string text, const char* charset) {
    if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, charset);
    return text;
  };
  for (const Charset& charset : charsets) {
    for (const Type& type : types) {
      const std::string path = std::string("/") + charset.name + "/" + type.name;
      server.route(path, ScriptedResponse::ok(
                             named(type.before, charset.name) + charset.encoded + type.after,
                             std::string(type.name) + "; charset=" + charset.name));
      const Value expected(named(type.before, charset.name) + charset.text + type.after);
      for (const char* action : {"get", "post"}) {
        SCOPED_TRACE(std::string(action) + " " + path);
        EXPECT_TRUE(isAnswer(request(action, base::Dictionary::make({{"url", server.url(path)}})),
                             true, 1, expected));
      }
    }
  }
}

// UTF-8 comes first; an XML document without a charset names its own; a body nothing reads is
// null, as it always was.
TEST_F(HttpTransferManagerTest, TheCharsetIsReadOnlyForBodiesThatAreNotUtf8) {
  const std::string hello = "\xE4\xBD\xA0\xE5\xA5\xBD";
  const std::string gbkHello = "\xC4\xE3\xBA\xC3";
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"GBK\"?>";
  struct Case {
    const char* name;
    std::string body;
    const char* contentType;
    Value expected;
  };
  const Case cases[] = {
      {"utf-8 whatever the label", hello, "text/plain; charset=GBK", Value(hello)},
      {"latin-1 named", "caf\xE9", "text/plain; charset=ISO-8859-1", Value("caf\xC3\xA9")},
      {"a charset only the converter knows", "\xC7\xD1", "text/plain; charset=EUC-KR",
       Value("\xED\x95\x9C")},
      {"xml declaring its own", declaration + "<a>" + gbkHello + "</a>", "text/xml",
       Value(declaration + "<a>" + hello + "</a>")},
      {"no charset", gbkHello, "text/plain", Value()},
      {"html without a charset", gbkHello, "text/html", Value()},
      {"not valid in the charset named", "\xC4", "text/plain; charset=GBK", Value()},
      {"a charset nobody knows", gbkHello, "text/plain; charset=klingon", Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/" + std::to_string(&c - cases);
    server.route(path, ScriptedResponse::ok(c.body, c.contentType));
    EXPECT_TRUE(isAnswer(request("get", base::Dictionary::make({{"url", server.url(path)}})), true,
                         1, c.expected));
  }
}

TEST_F(HttpTransferManagerTest, PostSendsTheOtherOptionsAsUnencodedFields) {
  server.route("/form", ScriptedResponse::ok("posted"));
  base::DictionaryRef options = base::Dictionary::make();
  options->set("a", 1);
  options->set("url", server.url("/form"));
  options->set("b", "x y");
  options->set("c", true);
  options->set("d", 0.5);
  EXPECT_TRUE(isAnswer(request("post", options), true, 1, Value("posted")));
  ASSERT_EQ(server.requestCount(), 1u);
  RecordedRequest received = server.requests().front();
  EXPECT_EQ(received.method, "POST");
  // The fields come in the order the bridge's options dictionary lists them (formBody's own test
  // pins the order); "url" is not among them.
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    size_t end = received.body.find(';', start);
    fields.push_back(received.body.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"a=1", "b=x y", "c=1", "d=0.5"}));
  EXPECT_EQ(received.header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpTransferManagerTest, CallsIssuedTogetherAnswerTheirOwnIds) {
  std::mutex mutex;
  std::condition_variable released;
  bool secondAnswered = false;
  LoopbackHttpServer holding;  // stopped before the state its handler uses goes away
  holding.setHandler([&](const RecordedRequest& r) {
    if (r.path() == "/first") {
      std::unique_lock<std::mutex> lock(mutex);
      released.wait_for(lock, std::chrono::seconds(20), [&] { return secondAnswered; });
      return ScriptedResponse::ok("first");
    }
    return ScriptedResponse::ok("second");
  });
  queue(kHttpTransferService, "get", base::makeDictionary({{"url", holding.url("/first")}}),
        base::makeArray({"cb1"}));
  queue(kHttpTransferService, "get", base::makeDictionary({{"url", holding.url("/second")}}),
        base::makeArray({"cb2"}));
  EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));
  std::vector<Answer> answers = awaitAnswers(1);
  EXPECT_EQ(answers.front().callbackId, "cb2");
  EXPECT_EQ(answers.front().message, Value("second"));
  {
    std::lock_guard<std::mutex> lock(mutex);
    secondAnswered = true;
  }
  released.notify_all();
  answers = awaitAnswers(1);
  EXPECT_EQ(answers.front().callbackId, "cb1");
  EXPECT_EQ(answers.front().message, Value("first"));
}

TEST_F(HttpTransferManagerTest, FailuresAnswerOnTheErrorCallback) {
  server.route("/drop", ScriptedResponse::drop());
  EXPECT_TRUE(isAnswer(request("get", base::Dictionary::make({{"url", server.url("/drop")}})),
                       false, 9, Value("network connection error")));
  EXPECT_TRUE(isAnswer(
      request("get",
              base::Dictionary::make(
                  {{"url", "http://127.0.0.1:" +
                               std::to_string(portico::testing::unusedLoopbackPort()) + "/"}})),
      false, 9, Value("network connection error")));
  const size_t before = server.requestCount();
  for (const char* url : {"file:///etc/hostname", "no url at all", "data:text/plain,hi", ""}) {
    EXPECT_TRUE(isAnswer(request("get", base::Dictionary::make({{"url", url}})), false, 9,
                         Value("connection error")))
        << url;
  }
  EXPECT_TRUE(
      isAnswer(request("post", base::Dictionary::make()), false, 9, Value("connection error")));
  EXPECT_EQ(server.requestCount(), before);
}

// A host off the whitelist is never reached: the call fails as the plug-in fails, whether the page
// names the host or an allowed address redirects to it, and the whitelist's own answer never
// passes for the server's.
TEST_F(HttpTransferManagerTest, HostsOutsideTheWhitelistFailTheCall) {
  EXPECT_TRUE(isAnswer(request("get", base::Dictionary::make({{"url", "http://blocked.test/x"}})),
                       false, 9, Value("connection error")));
  EXPECT_TRUE(isAnswer(request("post", base::Dictionary::make({{"url", "http://blocked.test/x"}})),
                       false, 9, Value("connection error")));

  // An allowed address redirecting off the list (any redirect status, any method): the target
  // is never asked.
  for (int status : {301, 302, 303, 307, 308}) {
    const std::string path = "/hop" + std::to_string(status);
    server.route(path, ScriptedResponse::redirect(status, "http://blocked.test/secret?k=1"));
    for (const char* action : {"get", "post"}) {
      EXPECT_TRUE(isAnswer(request(action, base::Dictionary::make({{"url", server.url(path)}})),
                           false, 9, Value("network connection error")))
          << action << " " << status;
    }
  }
}

// Hostile servers: a gzip bomb (64 KiB on the wire, 64 MiB decoded), a chunked body that never
// ends, and a length announced far past the limit. Each call fails once the body would pass the
// limit, and the plug-in goes on answering.
TEST_F(HttpTransferManagerTest, BodiesPastTheLimitFailTheCall) {
  ScriptedResponse bomb = ScriptedResponse::ok(portico::testing::deflated(
      std::string(size_t{1} << 20, '\0'), 31, (HttpThread::kMaximumBodySize >> 20) * 2));
  bomb.headers.push_back({"Content-Encoding", "gzip"});
  server.route("/bomb", bomb);
  ScriptedResponse endless = ScriptedResponse::ok(std::string(65536, 'x'));
  endless.action = ScriptedResponse::Action::kEndless;
  server.route("/endless", endless);
  ScriptedResponse announced;
  // The body never comes: only the announced length can end the call before the idle time-out.
  announced.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nabc";
  server.route("/announced", announced);
  server.route("/fine", ScriptedResponse::ok("fine"));

  for (const char* path : {"/bomb", "/endless", "/announced"}) {
    EXPECT_TRUE(isAnswer(request("get", base::Dictionary::make({{"url", server.url(path)}})), false,
                         9, Value("network connection error")))
        << path;
  }
  EXPECT_TRUE(isAnswer(request("get", base::Dictionary::make({{"url", server.url("/fine")}})), true,
                       1, Value("fine")));
}

// Servers that trickle their answers a byte at a time hold every worker of the queue; each
// request has a deadline, so the trickling calls fail at theirs and a healthy request queued
// behind them is answered.
TEST_F(HttpTransferManagerTest, TricklingServersDoNotStopTheOthers) {
  auto plugin = std::dynamic_pointer_cast<HttpTransferManager>(
      delegate->getCommandInstance(kHttpTransferService));
  ASSERT_TRUE(plugin);
  constexpr int kSlow = 8;
  plugin->opreationQueue().setMaxConcurrentOperationCount(kSlow);
  plugin->setRequestDeadline(std::chrono::milliseconds(1500));
  std::vector<std::unique_ptr<LoopbackHttpServer>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<LoopbackHttpServer>());
    ScriptedResponse trickling = ScriptedResponse::ok(std::string(100000, 't'));
    trickling.trickle = std::chrono::milliseconds(20);
    slow.back()->route("/slow", trickling);
    queue(kHttpTransferService, "get", base::makeDictionary({{"url", slow.back()->url("/slow")}}),
          base::makeArray({"slow" + std::to_string(i)}));
  }
  server.route("/healthy", ScriptedResponse::ok("healthy"));
  queue(kHttpTransferService, "get", base::makeDictionary({{"url", server.url("/healthy")}}),
        base::makeArray({"healthy"}));
  EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));

  std::vector<Answer> answers = awaitAnswers(kSlow + 1);
  int slowFailures = 0;
  for (const Answer& answer : answers) {
    if (answer.callbackId == "healthy") {
      EXPECT_TRUE(isAnswer(answer, true, 1, Value("healthy")));
    } else if (isAnswer(answer, false, 9, Value("network connection error"))) {
      ++slowFailures;
    }
  }
  EXPECT_EQ(slowFailures, kSlow);
  EXPECT_EQ(server.requestCount(), 1u);
}

// Keeps the calling thread, and the threads it starts from now on, on at most `count` of the
// processors it may use, as on a machine with that many; restores the set it had when it goes.
class ProcessorLimit {
 public:
  explicit ProcessorLimit(int count) {
    if (count <= 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t limited;
    CPU_ZERO(&limited);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &limited);
      ++taken;
    }
    set_ = sched_setaffinity(0, sizeof limited, &limited) == 0;
  }
  ~ProcessorLimit() {
    if (set_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
  }
  ProcessorLimit(const ProcessorLimit&) = delete;
  ProcessorLimit& operator=(const ProcessorLimit&) = delete;

 private:
  cpu_set_t saved_{};
  bool set_ = false;
};

// Requests a server holds (long polls, bodies that stall) never delay another call: a call to a
// prompt server is answered at once beside two held ones on a machine of two processors, and
// beside twelve, more than the processors of most machines.
TEST_F(HttpTransferManagerTest, AQuickCallIsNotHeldUpByHeldOnes) {
  struct Case {
    const char* name;
    int held;
    int processors;  // 0: as many as the test may use
  };
  const Case cases[] = {{"two held, two processors", 2, 2}, {"twelve held", 12, 0}};
  server.route("/quick", ScriptedResponse::ok("quick"));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorLimit limit(c.processors);
    LoopbackHttpServer holding;
    portico::testing::HeldAnswer release;  // after the server: lets its handlers go first
    holding.setHandler([&](const RecordedRequest&) {
      release.wait(std::chrono::seconds(60));
      return ScriptedResponse::ok("held");
    });
    const std::string prefix = "r" + std::to_string(++round) + "-";
    for (int i = 0; i < c.held; ++i) {
      queue(kHttpTransferService, "get", base::makeDictionary({{"url", holding.url("/held")}}),
            base::makeArray({prefix + "held" + std::to_string(i)}));
    }
    EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));
    ASSERT_TRUE(holding.waitForRequests(static_cast<size_t>(c.held), std::chrono::seconds(30)));

    const auto asked = std::chrono::steady_clock::now();
    queue(kHttpTransferService, "get", base::makeDictionary({{"url", server.url("/quick")}}),
          base::makeArray({prefix + "quick"}));
    EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));
    std::vector<Answer> answers = awaitAnswers(1);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(answers.front().callbackId, prefix + "quick");
    EXPECT_TRUE(isAnswer(answers.front(), true, 1, Value("quick")));

    release.release();
    answers = awaitAnswers(static_cast<size_t>(c.held));
    for (const Answer& answer : answers) EXPECT_TRUE(isAnswer(answer, true, 1, Value("held")));
  }
}

// The client of the test below, run in a process of its own that the test stops and continues:
// one GET of the address in kStoppedClientURL with the idle time-out of kStoppedClientTimeout
// (milliseconds); the answer is written to stdout as "answer <status> <message>".
constexpr const char* kStoppedClientURL = "PORTICO_NETQUEUE_STOPPED_URL";
constexpr const char* kStoppedClientTimeout = "PORTICO_NETQUEUE_STOPPED_TIMEOUT_MS";

TEST_F(HttpTransferManagerTest, DISABLED_StoppedClient) {
  const char* url = std::getenv(kStoppedClientURL);
  const char* timeout = std::getenv(kStoppedClientTimeout);
  ASSERT_TRUE(url != nullptr && timeout != nullptr);
  auto plugin = std::dynamic_pointer_cast<HttpTransferManager>(
      delegate->getCommandInstance(kHttpTransferService));
  ASSERT_TRUE(plugin);
  plugin->setRequestTimeout(std::chrono::milliseconds(std::atoi(timeout)));
  Answer answer = request("get", base::Dictionary::make({{"url", url}}));
  const std::string message(answer.message.asString().value_or("<none>"));
  std::printf("answer %d %s\n", answer.status, message.c_str());
  std::fflush(stdout);
}

// A request waits for its answer (a long poll); the application's process is stopped (SIGSTOP,
// as a shell freezes an app in the background, or a debugger) for longer than the request's idle
// time-out, and the whole answer arrives meanwhile: once the process continues, the call answers
// with the body.
TEST(HttpTransferManagerStoppedTest, AnAnswerThatCameWhileTheProcessWasStoppedIsDelivered) {
  constexpr std::chrono::milliseconds kTimeout{1000};
  portico::testing::TempDir dir;
  portico::testing::LoopbackTcpPeer peer;
  portico::testing::TestCopy copy = portico::testing::startTestCopy(
      "HttpTransferManagerTest.DISABLED_StoppedClient",
      {std::string(kStoppedClientURL) + "=http://127.0.0.1:" + std::to_string(peer.port()) +
           "/poll",
       std::string(kStoppedClientTimeout) + "=" + std::to_string(kTimeout.count())},
      dir.path() / "copy.err");
  ASSERT_GT(copy.pid, 0);
  auto waitFor = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return peer.received().find("\r\n\r\n") != std::string::npos; }));
  const auto arrived = std::chrono::steady_clock::now();
  // The request waits a moment with its process running, then the process stops.
  std::this_thread::sleep_until(arrived + kTimeout / 2);
  ASSERT_EQ(::kill(copy.pid, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(copy.pid, &status, WUNTRACED), copy.pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  const std::string body = "the answer";
  peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body);
  EXPECT_TRUE(waitFor([&] { return peer.idle(); }));
  // The process stays stopped until three times the idle time-out have passed.
  std::this_thread::sleep_until(arrived + kTimeout * 3);
  ASSERT_EQ(::kill(copy.pid, SIGCONT), 0);

  const std::string answer =
      portico::testing::readLineStartingWith(copy.output, "answer", std::chrono::seconds(30));
  EXPECT_EQ(answer, "answer 1 " + body);
  status = portico::testing::waitForChild(copy.pid, std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  ::close(copy.input);
  ::close(copy.output);
}

// Requests still running when the plug-in goes away stop at once and answer nothing.
TEST_F(HttpTransferManagerTest, GoingAwayCancelsRunningRequests) {
  std::mutex mutex;
  std::condition_variable arrived;
  int requests = 0;
  // A server of its own, stopped before the state its handler uses goes away.
  LoopbackHttpServer stalling;
  stalling.setHandler([&](const RecordedRequest&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++requests;
    }
    arrived.notify_all();
    return ScriptedResponse::stall();
  });
  auto pluginWebView = std::make_shared<platform::FakeWebView>();
  auto plugin =
      std::make_unique<HttpTransferManager>(portico::testing::testPluginContext(pluginWebView));
  for (int i = 0; i < 3; ++i) {
    base::ArrayRef arguments = base::Array::make({Value("cb")});
    base::DictionaryRef options = base::Dictionary::make({{"url", stalling.url("/stall")}});
    plugin->get(*arguments, *options);
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return requests >= 1; }));
  }
  auto started = std::chrono::steady_clock::now();
  plugin.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  loop().runUntilIdle();
  EXPECT_TRUE(pluginWebView->evaluatedScripts().empty());
}

// A request belongs to the document that made it. A frame's request is cancelled, unanswered, when
// the frame ends (removed, or showing another document) while the page's goes on and answers the
// page; the page's end ends the page's and its frames'; the container's own request (bound to no
// document) outlives every document's end.
TEST_F(HttpTransferManagerTest, ARequestEndsWithTheDocumentThatMadeIt) {
  struct Case {
    const char* name;
    std::function<void(platform::FakeWebView& view, uint64_t frame)> end;
    bool pageGoesOn;
  };
  const Case cases[] = {
      {"the frame is removed",
       [](platform::FakeWebView& view, uint64_t frame) { view.removeFrameDocument(frame); }, true},
      {"the frame shows another document",
       [](platform::FakeWebView& view, uint64_t frame) {
         view.commitFrameDocument(view.pageDocument(), "https://other.test/", "https://other.test",
                                  frame);
       },
       true},
      {"the page's process ends",
       [](platform::FakeWebView& view, uint64_t) {
         view.endWebProcess(platform::WebProcessEnd::Crashed);
         view.finishLoad();  // the page is back: the container's answer has a page to go to
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable changed;
    size_t arrived = 0;
    bool released = false;
    // Every request is held at the server until the test lets them all go; a server of its own,
    // stopped before the state its handler uses goes away.
    LoopbackHttpServer holding;
    holding.setHandler([&](const RecordedRequest& r) {
      std::unique_lock<std::mutex> lock(mutex);
      ++arrived;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      return ScriptedResponse::ok(r.path());
    });
    auto view = platform::FakeWebView::showingAPage();
    auto plugin = std::make_unique<HttpTransferManager>(portico::testing::testPluginContext(view));
    plugin->opreationQueue().setMaxConcurrentOperationCount(4);
    const uint64_t page = view->pageDocument();
    const uint64_t frame =
        view->commitFrameDocument(page, "https://frame.test/", "https://frame.test");
    const std::pair<std::string, std::string> calls[] = {
        {container::bindCallbackId(page, "p"), "/page"},
        {container::bindCallbackId(frame, "f"), "/frame"},
        {"c", "/container"}};
    for (const auto& [id, path] : calls) {
      base::ArrayRef arguments = base::Array::make({Value(id)});
      base::DictionaryRef options = base::Dictionary::make({{"url", holding.url(path)}});
      container::PTPlugin::CallerScope scope(*plugin, portico::testing::callerOfId(*plugin, id));
      plugin->get(*arguments, *options);
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 3; }));
    }
    view->clearEvaluatedScripts();

    c.end(*view, frame);
    const size_t left = c.pageGoesOn ? 2 : 1;
    // A cancelled request tells the main loop nothing: a ticker has it look again.
    std::unique_ptr<platform::Timer> tick = loop().repeating(std::chrono::milliseconds(10), [] {});
    EXPECT_TRUE(spinUntil([&] { return plugin->opreationQueue().operationCount() == left; },
                          std::chrono::seconds(30), "the ended documents' requests to stop"));
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
    std::vector<std::string> answered;
    spinUntil(
        [&] {
          answered.clear();
          for (const std::string& script : view->evaluatedScripts()) {
            if (std::optional<Answer> answer = decode(script)) {
              answered.emplace_back(answer->message.asString().value_or("?"));
            }
          }
          return answered.size() >= left;
        },
        std::chrono::seconds(30), "the answers");
    loop().runUntilIdle();
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, c.pageGoesOn ? (std::vector<std::string>{"/container", "/page"})
                                     : std::vector<std::string>{"/container"});
    // Nothing was handed to a document that had ended: the frame's request never answered.
    EXPECT_TRUE(view->scriptsForOtherPages().empty());
    plugin.reset();
  }
}

// The pages' cookie store as the web view has it: fetches are answered on the main loop, when
// the test says so.
class MainLoopCookieStore final : public platform::net::MirroredCookieStore {
 public:
  explicit MainLoopCookieStore(std::vector<FetchDone>& fetches) : fetches_(fetches) {}
  void addCookie(const platform::net::HTTPCookie&) override {}
  void deleteCookie(const platform::net::HTTPCookie&) override {}
  void setAcceptPolicy(platform::net::HTTPCookieAcceptPolicy) override {}
  void fetchAllCookies(FetchDone done) override { fetches_.push_back(std::move(done)); }
  void setChangeHandler(std::function<void()>) override {}

 private:
  std::vector<FetchDone>& fetches_;
};

// A request in flight when the plug-in ends (with its page, or at exit) waits for the pages'
// newest cookies, which only the main loop brings, and its server never answers: the end, on the
// main thread, does not wait for it, and the main loop goes on at once.
TEST_F(HttpTransferManagerTest, EndingWithARequestWaitingForThePagesCookiesHoldsNothingUp) {
  LoopbackHttpServer silent;
  silent.route("/never", ScriptedResponse::stall());
  auto storage = std::make_shared<platform::net::CookieStorage>();
  std::vector<platform::net::MirroredCookieStore::FetchDone> fetches;
  std::shared_ptr<platform::net::CookieMirror> mirror = platform::net::CookieMirror::create(
      storage, platform::current().mainRunLoop, std::make_unique<MainLoopCookieStore>(fetches));
  // The pages' store cannot be read: the jar may be behind it, and the next request asks again.
  ASSERT_EQ(fetches.size(), 1u);
  std::exchange(fetches, {}).front()(std::nullopt);

  auto pluginWebView = std::make_shared<platform::FakeWebView>();
  container::PluginContext context = portico::testing::testPluginContext(pluginWebView);
  platform::net::CurlURLLoader::Options options;
  options.cookieStorage = storage;
  context.platform.urlLoader = platform::net::CurlURLLoader::create(options);
  auto plugin = std::make_unique<HttpTransferManager>(context);
  base::ArrayRef arguments = base::Array::make({Value("cb")});
  base::DictionaryRef request = base::Dictionary::make({{"url", silent.url("/never")}});
  plugin->get(*arguments, *request);
  // The request's thread has asked the main loop for the pages' cookies.
  spinUntil([&] { return !fetches.empty(); }, std::chrono::seconds(30), "the request's lookup");

  const auto started = std::chrono::steady_clock::now();
  plugin.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  loop().runUntilIdle();
  EXPECT_TRUE(pluginWebView->evaluatedScripts().empty());
}

TEST(HttpThreadTest, FormBodyKeepsTheDictionaryOrder) {
  base::DictionaryRef fields = base::Dictionary::make();
  fields->set("z", "1&2=3");
  fields->set("a", -7);
  fields->set("n", false);
  EXPECT_EQ(HttpThread::formBody(*fields), "z=1&2=3;a=-7;n=0");
  EXPECT_EQ(HttpThread::formBody(*base::Dictionary::make()), "");
}

}  // namespace
}  // namespace portico::plugins
