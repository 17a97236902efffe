/*
 * Runs an HTTP request engine end to end against servers on the loopback interface and compares
 * two views of each exchange: what the request reports about itself and what the server recorded.
 * The usual path is to script a server, build a request with the fixture's request(), spin the
 * main loop until the request ends, then read its results. runToEnd() installs its own completion
 * and failed blocks, so a test that needs those blocks starts its request itself and spins on its
 * own flag. Settings, session cookies and the default cache are reached through static members and
 * can outlive a test, which is why several tests reset them. Callbacks capture locals by
 * reference, so what they write to has to live until the loop has delivered them.
 */
#include "http/WireHTTPRequest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "http/WireDataCompressor.h"
#include "http/WireDataDecompressor.h"
#include "platform/device/DeviceProfile.h"
#include "platform/storage/Bundle.h"
#include "platform/text/TextEncoding.h"
#include "platform/ui/Application.h"
#include "tests/http/WireHTTPRequestFixture.h"
#include "tests/support/Assertions.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/TlsTestCertificate.h"

namespace portico::http {
namespace {

using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// The compressed bytes are kept in a local so that both iterators passed to the string come from
// one buffer. The string is built from a range, so zero bytes inside the gzip data do not end it
// early.
std::string gzipText(const std::string& s) {
  return [&] {
    auto gz = WireDataCompressor::compressData(base::Bytes(s.begin(), s.end())).value();
    return std::string(gz.begin(), gz.end());
  }();
}

using testing::readFile;

std::string body(const WireHTTPRequest& r) {
  auto d = r.responseData();
  return d ? std::string(d->begin(), d->end()) : std::string("<none>");
}

// --- A new request and its body rules. ---

TEST_F(WireHTTPRequestTest, NewRequestHasTheDefaults) {
  // This request is never started, so the host does not have to exist; the values read below are
  // those present before any traffic, including the status 0 and the absent response string.
  auto r = request("http://example.test/x");
  EXPECT_EQ(r->requestMethod(), "GET");
  EXPECT_EQ(r->timeOutSeconds(), 10.0);
  EXPECT_TRUE(r->shouldAttemptPersistentConnection());
  EXPECT_EQ(r->persistentConnectionTimeoutSeconds(), 60.0);
  EXPECT_TRUE(r->allowCompressedResponse());
  EXPECT_TRUE(r->shouldWaitToInflateCompressedResponses());
  EXPECT_TRUE(r->shouldRedirect());
  EXPECT_TRUE(r->useSessionPersistence());
  EXPECT_TRUE(r->useCookiePersistence());
  EXPECT_FALSE(r->useKeychainPersistence());
  EXPECT_TRUE(r->validatesSecureCertificate());
  EXPECT_EQ(r->defaultResponseEncoding(), kWireISOLatin1StringEncoding);
  EXPECT_TRUE(r->shouldPresentProxyAuthenticationDialog());
  EXPECT_FALSE(r->shouldPresentAuthenticationDialog());
  EXPECT_TRUE(r->shouldPresentCredentialsBeforeChallenge());
  EXPECT_EQ(r->numberOfTimesToRetryOnTimeout(), 0);
  EXPECT_TRUE(r->showAccurateProgress());
  EXPECT_EQ(r->responseStatusCode(), 0);
  EXPECT_FALSE(r->responseString());

  // The class-wide time-out is taken when a request is made and not looked up again: the request
  // built after this call starts with 30 seconds, while `r`, built earlier, stays at 10.
  WireHTTPRequest::setDefaultTimeOutSeconds(30);
  EXPECT_EQ(request("http://example.test/")->timeOutSeconds(), 30.0);
  EXPECT_EQ(r->timeOutSeconds(), 10.0);
  // The default is static, so without putting 10 back, requests made by tests that run later in
  // the same process would start with 30 seconds.
  WireHTTPRequest::setDefaultTimeOutSeconds(10);

  // Naming the method can change the wish for a kept-alive connection: POST withdraws it, while
  // naming GET explicitly leaves it as it was. A fresh request is used for GET so that the POST
  // before it has no influence.
  r->setRequestMethod("POST");
  EXPECT_FALSE(r->shouldAttemptPersistentConnection());
  auto g = request("http://example.test/");
  g->setRequestMethod("GET");
  EXPECT_TRUE(g->shouldAttemptPersistentConnection());
}

TEST_F(WireHTTPRequestTest, MethodAndContentLengthFollowTheBody) {
  LoopbackHttpServer server;
  struct Case {
    std::string method;
    std::string body;
    std::string sentMethod;
    std::optional<std::string> contentLength;
  };
  // A body turns GET, DELETE and HEAD into POST, since these are not sent with one here, while PUT
  // keeps its name. "abc" must be announced as 3 and "abcd" as 4. With an empty body the method
  // stays and no Content-Length is expected at all, rather than a length of 0.
  const std::vector<Case> cases = {
      {"GET", "abc", "POST", "3"},      {"DELETE", "abc", "POST", "3"},
      {"HEAD", "abc", "POST", "3"},     {"PUT", "abcd", "PUT", "4"},
      {"GET", "", "GET", std::nullopt}, {"DELETE", "", "DELETE", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = request(server.url("/m"));
    // The method is named before the body is appended, so the switch to POST has to override a
    // choice the caller has already made, not just fill in a default.
    r->setRequestMethod(c.method);
    r->appendPostData(base::Bytes(c.body.begin(), c.body.end()));
    r->addRequestHeader("Content-Length", "999");  // replaced by the real length
    // In the two cases without a body the planted header is taken out again, so a Content-Length
    // seen by the server could have come from the engine alone; the expected nullopt says that it
    // adds none.
    if (c.body.empty()) r->requestHeaders()->remove("Content-Length");
    ASSERT_TRUE(runToEnd(r)) << c.method;
    RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.sentMethod) << c.method << " with '" << c.body << "'";
    EXPECT_EQ(got.header("Content-Length"), c.contentLength) << c.method;
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(WireHTTPRequestTest, HeaderTextWithLineBreaksIsRefused) {
  LoopbackHttpServer server;
  // The three cases put a line break into a value, a line break into a name, and a zero byte into
  // a value. The last needs the explicit length 3: built from the bare literal, the string would
  // stop at the zero byte and hold just "a", which is a harmless value.
  for (auto [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"X-Evil", "a\r\nX-Injected: 1"},
                                                        {"X-Evil\n", "b"},
                                                        {"X-Nul", std::string("a\0b", 3)}}) {
    auto r = request(server.url("/"));
    r->addRequestHeader(name, value);
    ASSERT_TRUE(runToEnd(r));
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code(), kUnableToCreateRequestErrorType);
  }
  // Counted once after the loop: none of the three requests may have reached the server, so the
  // refusal has to come before anything is written to the connection.
  EXPECT_EQ(server.requestCount(), 0u);
}

// --- Callbacks. ---

struct Recorder {
  std::vector<std::string> events;
  // Both observers are shared pointers held by the recorder, so they stay alive as long as it
  // does, whatever kind of reference the request keeps to them.
  std::shared_ptr<WireHTTPRequestDelegate> delegate = std::make_shared<WireHTTPRequestDelegate>();
  std::shared_ptr<WireHTTPRequestQueueObserver> queue =
      std::make_shared<WireHTTPRequestQueueObserver>();
  // The thread of each event noted through attach(). The completion block writes its event
  // directly and adds no thread here, so the two lists differ in length after
  // attachWithCompletion() and must not be read index by index.
  std::vector<std::thread::id> threads;

  // Every callback set here keeps a plain pointer to this recorder. It must therefore stay at its
  // address, neither moved nor destroyed, until the last queued callback has run; tests declare it
  // in their own body and settle before they leave.
  void attach(WireHTTPRequest& r) {
    auto note = [this](std::string e) {
      events.push_back(std::move(e));
      threads.push_back(std::this_thread::get_id());
    };
    delegate->requestStarted = [note](WireHTTPRequest&) { note("delegate started"); };
    delegate->requestDidReceiveResponseHeaders = [note](WireHTTPRequest&, const auto&) {
      note("delegate headers");
    };
    // The owner routes success to a member of its own choosing.
    delegate->authenticationNeededForRequest = [note](WireHTTPRequest&) { note("delegate done"); };
    delegate->requestFailed = [note](WireHTTPRequest&) { note("delegate failed"); };
    // This member is filled in although setDidFinishSelector() below routes success elsewhere. If
    // that choice were ignored, the text "(wrong)" would turn up in the event list and the
    // comparison with succeeded() would fail.
    delegate->requestFinished = [note](WireHTTPRequest&) { note("delegate finished (wrong)"); };
    queue->requestStarted = [note](WireHTTPRequest&) { note("queue started"); };
    queue->requestDidReceiveResponseHeaders = [note](WireHTTPRequest&, const auto&) {
      note("queue headers");
    };
    // The selector concerns the delegate alone. The queue observer still hears of success through
    // requestFinished, and succeeded() expects both reports for one request.
    queue->requestFinished = [note](WireHTTPRequest&) { note("queue finished"); };
    queue->requestFailed = [note](WireHTTPRequest&) { note("queue failed"); };
    r.setDelegate(delegate);
    r.setQueue(queue);
    r.setDidFinishSelector(&WireHTTPRequestDelegate::authenticationNeededForRequest);
    r.setStartedBlock([note] { note("block started"); });
    r.setHeadersReceivedBlock([note](const auto&) { note("block headers"); });
  }

  // Also notes the completion block, which sets `done`.
  void attachWithCompletion(WireHTTPRequest& r, bool& done) {
    attach(r);
    r.setCompletionBlock([this, &done] {
      events.push_back("block finished");
      // The queue's report comes after this block, so `done` is set while one event may still be
      // waiting. Callers therefore settle for a moment after their spin before they compare the
      // whole list.
      done = true;
    });
  }
  // What attachWithCompletion() notes for a request that succeeds.
  static std::vector<std::string> succeeded() {
    // Three stages, each told to the delegate first, then to the block, then to the queue
    // observer: nine entries in all. An event that is missing, doubled or out of order makes the
    // vectors differ.
    return {"delegate started", "block started",  "queue started",
            "delegate headers", "block headers",  "queue headers",
            "delegate done",    "block finished", "queue finished"};
  }
};

TEST_F(WireHTTPRequestTest, CallbacksArriveInOrderOnTheMainThread) {
  LoopbackHttpServer server;
  server.route("/ok", ScriptedResponse::ok("fine"));
  auto r = request(server.url("/ok"));
  Recorder rec;
  bool done = false;
  rec.attachWithCompletion(*r, done);
  r->startAsynchronous();
  // Spins on its own flag because runToEnd() would replace the completion block that the recorder
  // has just installed, and "block finished" would then be missing.
  ASSERT_TRUE(mainLoop_->runUntil([&] { return done; }, platform::seconds(10)));
  settle(0.05);
  EXPECT_EQ(rec.events, Recorder::succeeded());
  // The test body runs on the main thread, so comparing with its own id shows that the callbacks
  // crossed over from the network thread before they were made.
  for (auto id : rec.threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(r->responseStatusCode(), 200);
  EXPECT_TRUE(r->isFinished());
  EXPECT_FALSE(r->isExecuting());
}

TEST_F(WireHTTPRequestTest, CancelFailsOnceWithCodeFourAndClearingSilencesEverything) {
  LoopbackHttpServer server;
  server.route("/stall", ScriptedResponse::stall());

  auto r = request(server.url("/stall"));
  Recorder rec;
  rec.attach(*r);
  r->startAsynchronous();
  // Waits until the server has the request, so that the cancel below hits an exchange that is
  // under way. The stalled route never answers, which rules out a normal end that wins the race.
  ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 1; }));
  r->cancel();
  // The second call comes before the first one's failure has been delivered. It must add no
  // further report: the counts below expect one failure for the delegate and one for the queue.
  r->cancel();
  ASSERT_TRUE(spinUntil([&] { return r->isFinished(); }));
  // Reaching isFinished() does not show that the callbacks are over. The main loop runs on for a
  // while so that a second failure report, if there were one, would be in the list before it is
  // counted.
  settle();
  EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "delegate failed"), 1);
  EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "queue failed"), 1);
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->code(), kRequestCancelledErrorType);
  EXPECT_EQ(r->error()->localizedDescription(), "The request was cancelled");
  EXPECT_TRUE(r->isCancelled());

  // Cleared before the callbacks it already queued have run: none of them arrives.
  server.route("/ok", ScriptedResponse::ok("fine"));
  auto q = request(server.url("/ok"));
  Recorder silent;
  silent.attach(*q);
  q->startAsynchronous();
  // Block the main thread until the network thread has queued callbacks, then clear.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!q->complete() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // The main loop has not turned since the start, so whatever was posted to it is still waiting.
  // Clearing must therefore silence reports already in the queue, not merely stop new ones;
  // settle() then gives them the chance to run.
  q->clearDelegatesAndCancel();
  settle();
  // The streamed front() is evaluated only when the expectation fails, which is when the list has
  // an element, so it does not touch an empty vector.
  EXPECT_TRUE(silent.events.empty()) << silent.events.front();
}

TEST_F(WireHTTPRequestTest, DataDelegateTakesTheBodyAndProgressIsOneUnitWhenInaccurate) {
  LoopbackHttpServer server;
  server.route("/d", ScriptedResponse::ok(std::string(50000, 'd')));
  auto r = request(server.url("/d"));
  auto delegate = std::make_shared<WireHTTPRequestDelegate>();
  std::string taken;
  // The data may come in any number of pieces; they are joined in order of arrival and compared as
  // a whole, so the test does not depend on how the body was cut into reads.
  delegate->requestDidReceiveData = [&](WireHTTPRequest&, const base::Bytes& b) {
    taken.append(b.begin(), b.end());
  };
  auto progress = std::make_shared<WireProgressDelegate>();
  std::vector<int64_t> received;
  progress->requestDidReceiveBytes = [&](WireHTTPRequest&, int64_t n) { received.push_back(n); };
  r->setDelegate(delegate);
  r->setDownloadProgressDelegate(progress);
  r->setShowAccurateProgress(false);
  ASSERT_TRUE(runToEnd(r));
  settle(0.05);
  EXPECT_EQ(taken, std::string(50000, 'd'));
  // With a delegate that takes the data, the request keeps none of it: the raw data is present but
  // empty, which differs from a download to a file, where there is no raw data at all.
  EXPECT_TRUE(r->rawResponseData() && r->rawResponseData()->empty());
  // With accurate progress switched off the whole body counts as one unit, so 50000 bytes produce
  // a single increment of 1 however many reads they took.
  EXPECT_EQ(received, std::vector<int64_t>{1});
}

TEST_F(WireHTTPRequestTest, SynchronousRequestRunsOnTheCallingThread) {
  LoopbackHttpServer server;
  server.route("/s", ScriptedResponse::ok("sync"));
  auto r = request(server.url("/s"));
  std::thread::id startedOn;
  r->setStartedBlock([&] { startedOn = std::this_thread::get_id(); });
  // The call returns once the request is complete, so the results are read on the next lines
  // without spinning the main loop. The started block has by then run inside this call, which is
  // how it sees the caller's thread id.
  r->startSynchronous();
  EXPECT_TRUE(r->complete());
  EXPECT_EQ(body(*r), "sync");
  EXPECT_EQ(startedOn, std::this_thread::get_id());
  EXPECT_TRUE(r->isSynchronous());
}

TEST_F(WireHTTPRequestTest, SynchronousRequestOnAThreadWithoutALoopAndACopyStartsAfresh) {
  LoopbackHttpServer server;
  server.route("/t", ScriptedResponse::ok("threaded"));
  auto r = request(server.url("/t"));
  r->setTag(7);
  r->addRequestHeader("X-Copied", "yes");
  std::thread worker([&] { r->startSynchronous(); });
  // The main thread is blocked in join() for as long as the worker runs and turns no loop
  // meanwhile. A synchronous request that waited for something posted to the main loop would hang
  // here, so it has to finish without it.
  worker.join();
  EXPECT_EQ(body(*r), "threaded");

  // The copy takes over what the caller had set, the tag and the added header, but none of the
  // outcome: its status is 0 and it has no response headers, although the request it came from has
  // finished. It can thus be run as a request of its own.
  auto again = r->copy();
  EXPECT_EQ(again->tag(), 7);
  EXPECT_EQ(again->responseStatusCode(), 0);
  EXPECT_FALSE(again->responseHeaders());
  EXPECT_FALSE(again->complete());
  ASSERT_TRUE(runToEnd(again));
  EXPECT_EQ(body(*again), "threaded");
  EXPECT_EQ(server.requests().back().header("X-Copied"), "yes");
}

TEST_F(WireHTTPRequestTest, HeadRequestReportsItsSizeThroughTheMainRequest) {
  LoopbackHttpServer server;
  server.route("/h", ScriptedResponse::ok(std::string(4321, 'h')));
  auto main = request(server.url("/h"));
  main->addRequestHeader("X-From-Main", "1");
  auto head = main->HEADRequest();
  bool reported = false;
  head->setCompletionBlock([&] { reported = true; });
  head->startAsynchronous();
  // Polls the state instead of waiting for a callback, because the completion block set above is
  // expected to stay silent; runToEnd() would wait out its limit here.
  ASSERT_TRUE(spinUntil([&] { return head->isFinished(); }));
  settle(0.05);
  EXPECT_FALSE(reported);  // a HEAD request made for another one reports nothing itself
  EXPECT_EQ(head->responseStatusCode(), 200);
  // `main` itself is never started. Its length of 4321 can only have been handed over by the HEAD
  // request, whose response has the length in its head but no body.
  EXPECT_EQ(main->contentLength(), 4321u);
  RecordedRequest got = server.requests().back();
  EXPECT_EQ(got.method, "HEAD");
  EXPECT_EQ(got.header("X-From-Main"), "1");
}

TEST_F(WireHTTPRequestTest, CompressedRequestBodyAndHTTPVersionOne) {
  LoopbackHttpServer server;
  server.route("/z", ScriptedResponse::ok("z"));
  auto r = request(server.url("/z"));
  std::string text(10000, 'q');
  r->appendPostData(base::Bytes(text.begin(), text.end()));
  r->setShouldCompressRequestBody(true);
  r->setUseHTTPVersionOne(true);
  ASSERT_TRUE(runToEnd(r));
  RecordedRequest got = server.requests().back();
  EXPECT_EQ(got.version, "HTTP/1.0");
  EXPECT_EQ(got.header("Content-Encoding"), "gzip");
  // The announced length must be that of the compressed bytes actually sent. 10000 equal letters
  // shrink to far less, so a length taken before compression would not match the body the server
  // recorded.
  EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
  // What the server received is inflated again and compared with the text, which shows that the
  // header's claim of gzip is true of the body too.
  auto inflated =
      WireDataDecompressor::uncompressData(base::Bytes(got.body.begin(), got.body.end()));
  ASSERT_OK(inflated);
  EXPECT_EQ(std::string(inflated->begin(), inflated->end()), text);
}

TEST_F(WireHTTPRequestTest, CookiesOfAResponseGoWithTheNextRequest) {
  LoopbackHttpServer server;
  ScriptedResponse set = ScriptedResponse::ok("set");
  // Two fields with the same name, one cookie in each. Both have to be kept: joining them or
  // letting the second replace the first would leave fewer than the two response cookies expected
  // below.
  set.headers = {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2; Path=/"}};
  server.route("/set", set);
  server.route("/get", ScriptedResponse::ok("get"));
  auto first = request(server.url("/set"));
  ASSERT_TRUE(runToEnd(first));
  EXPECT_EQ(first->responseCookies().size(), 2u);
  auto second = request(server.url("/get"));
  ASSERT_TRUE(runToEnd(second));
  // Both cookies travel in one Cookie header, joined by "; ". The two Set-Cookie values had a Path
  // attribute as well, which belongs to storage and is not sent back.
  EXPECT_EQ(server.requests().back().header("Cookie"), "a=1; b=2");
  EXPECT_EQ(WireHTTPRequest::sessionCookies().size(), 2u);

  // Clearing the session also takes the cookies out of the storage.
  WireHTTPRequest::clearSession();
  EXPECT_TRUE(WireHTTPRequest::sessionCookies().empty());
  auto third = request(server.url("/get"));
  ASSERT_TRUE(runToEnd(third));
  // The third request must have no Cookie header at all. An emptied session list alone would not
  // be enough if the cookie storage still supplied the values.
  EXPECT_FALSE(server.requests().back().header("Cookie"));
}

TEST_F(WireHTTPRequestTest, DefaultUserAgentNamesTheApplicationAndTheDevice) {
  testing::TempDir dir;
  // The stream is a temporary that closes at the end of the statement, so the whole file is on
  // disk before Bundle::create() reads it below.
  std::ofstream(dir / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleName</key><string>Portico</string>"
         "<key>CFBundleShortVersionString</key><string>2.1</string>"
         "<key>CFBundleVersion</key><string>210</string></dict></plist>\n";
  WireHTTPContext::Services services = context_->services();
  services.bundle = platform::Bundle::create(dir.path()).value();
  services.deviceProfile = std::make_shared<platform::DeviceProfile>();
  // A context is built from a complete set of services, so exchanging the bundle means making a
  // new context and installing it. This has to come before request(), which names no context and
  // so relies on the installed one.
  context_ = WireHTTPContext::create(services);
  WireHTTPContext::install(context_);

  LoopbackHttpServer server;
  auto r = request(server.url("/ua"));
  ASSERT_TRUE(runToEnd(r));
  std::string agent = server.requests().back().header("User-Agent").value_or("");
  // The beginning is compared up to the system version and the end for its closing bracket. What
  // stands between the two is left open, so the test does not depend on that part.
  EXPECT_TRUE(agent.starts_with("Portico 2.1 rv:210 (iPhone; iOS 8.4; ")) << agent;
  EXPECT_TRUE(agent.ends_with(")")) << agent;

  auto own = request(server.url("/ua"));
  // A string given on the request replaces the generated one completely; nothing of the
  // application's name or version is added to it.
  own->setUserAgentString("Mine/1");
  ASSERT_TRUE(runToEnd(own));
  EXPECT_EQ(server.requests().back().header("User-Agent"), "Mine/1");

  // A name beyond ASCII goes out as its own UTF-8 bytes, not encoded a second time.
  std::ofstream(dir / "Info.plist", std::ios::trunc)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleDisplayName</key><string>P\xc3\xb6rtico \xe9\x97\xa8</string>"
         "<key>CFBundleName</key><string>Portico</string>"
         "<key>CFBundleVersion</key><string>210</string></dict></plist>\n";
  // The bundle is created anew after the file was rewritten, so the changed names are certain to
  // be read. This file also has a display name, which wins over CFBundleName, and no short
  // version, so "210" stands alone where "2.1 rv:210" stood before.
  services.bundle = platform::Bundle::create(dir.path()).value();
  context_ = WireHTTPContext::create(services);
  WireHTTPContext::install(context_);
  auto named = request(server.url("/ua"));
  ASSERT_TRUE(runToEnd(named));
  agent = server.requests().back().header("User-Agent").value_or("");
  EXPECT_TRUE(agent.starts_with("P\xc3\xb6rtico \xe9\x97\xa8 210 (iPhone; ")) << agent;
}

TEST_F(WireHTTPRequestTest, ProxyGivenOnTheRequestGetsAbsoluteRequests) {
  LoopbackHttpServer proxy;
  // An ordinary test server plays the proxy. A client talking to a proxy puts the full URL in its
  // request line, so the route is registered under that full URL instead of a path.
  proxy.route("http://example.test/via", ScriptedResponse::ok("proxied"));
  auto r = request("http://example.test/via");
  r->setProxyHost("127.0.0.1");
  r->setProxyPort(proxy.port());
  ASSERT_TRUE(runToEnd(r));
  EXPECT_EQ(body(*r), "proxied");
  EXPECT_EQ(proxy.requests().back().target, "http://example.test/via");
  EXPECT_EQ(proxy.requests().back().header("Host"), "example.test");
}

TEST_F(WireHTTPRequestTest, BasicCredentialsGoFirstAndAChallengeWithoutCredentialsFails) {
  LoopbackHttpServer server;
  server.route("/open", ScriptedResponse::ok("open"));
  ScriptedResponse challenge = ScriptedResponse::ok("no");
  challenge.status = 401;
  challenge.headers = {{"WWW-Authenticate", "Basic realm=\"r\""}};
  server.route("/closed", challenge);

  auto r = request(server.url("/open"));
  r->setUsername("user");
  r->setPassword("pass");
  // Naming the scheme in advance lets the credentials go with the first request, without waiting
  // for a challenge; "/open" never sends one. The expected value is "Basic " and the Base64 form
  // of "user:pass".
  r->setAuthenticationScheme("Basic");
  ASSERT_TRUE(runToEnd(r));
  EXPECT_EQ(server.requests().back().header("Authorization"), "Basic dXNlcjpwYXNz");

  // A request without credentials cannot answer the 401, so it ends with an error. The response is
  // still there to be read: the status stays 401 beside the error.
  auto c = request(server.url("/closed"));
  ASSERT_TRUE(runToEnd(c));
  ASSERT_TRUE(c->error());
  EXPECT_EQ(c->error()->code(), kAuthenticationErrorType);
  EXPECT_EQ(c->responseStatusCode(), 401);
  EXPECT_EQ(c->authenticationNeeded(), 1);
}

TEST_F(WireHTTPRequestTest, DelegateConfirmsARedirectBeforeItIsFollowed) {
  LoopbackHttpServer server;
  server.route("/from", ScriptedResponse::redirect(302, "/to"));
  server.route("/to", ScriptedResponse::ok("to"));
  auto r = request(server.url("/from"));
  auto delegate = std::make_shared<WireHTTPRequestDelegate>();
  // Starts empty and is compared with a string below, so the test also fails if the delegate was
  // never asked at all.
  std::optional<std::string> asked;
  delegate->requestWillRedirectToURL = [&](WireHTTPRequest& req, const platform::net::URL& url) {
    asked = url.absoluteString();
    // The request waits until it is told where to go; this call is what lets it continue. The
    // server's relative "/to" reaches the delegate already resolved to a full URL.
    req.redirectToURL(url);
  };
  r->setDelegate(delegate);
  ASSERT_TRUE(runToEnd(r));
  EXPECT_EQ(asked, server.url("/to"));
  EXPECT_EQ(body(*r), "to");
}

// A request waiting for its delegate to confirm a redirect is still running: a cancel then ends
// it once, and the target is never asked.
TEST_F(WireHTTPRequestTest, ARedirectAwaitingConfirmationCanBeCancelled) {
  LoopbackHttpServer server;
  server.route("/from", ScriptedResponse::redirect(307, "/to"));
  server.route("/to", ScriptedResponse::ok("to"));
  auto r = request(server.url("/from"));
  auto delegate = std::make_shared<WireHTTPRequestDelegate>();
  int failures = 0;
  delegate->requestWillRedirectToURL = [&](WireHTTPRequest& req, const platform::net::URL&) {
    req.cancel();
  };
  // Counted through the delegate because runToEnd() takes the request's failed block for itself.
  delegate->requestFailed = [&](WireHTTPRequest&) { ++failures; };
  r->setDelegate(delegate);
  ASSERT_TRUE(runToEnd(r));
  // runToEnd() returns as soon as the failed block has run. The delegate's report and the finished
  // state are separate events, so both are awaited before the count is compared.
  ASSERT_TRUE(spinUntil([&] { return r->isFinished() && failures > 0; }));
  EXPECT_EQ(failures, 1);
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->code(), kRequestCancelledErrorType);
  // The one request is the one for "/from"; a second would mean that the redirect was followed in
  // spite of the cancel.
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(WireHTTPRequestTest, RequestCancelledWhileQueuedFailsOnceAndFreesItsSlot) {
  LoopbackHttpServer server;
  server.route("/q", ScriptedResponse::ok("q"));
  WireRequestQueue queue(0);  // nothing may start yet
  auto waiting = request(server.url("/q"));
  int failures = 0;
  waiting->setFailedBlock([&] { ++failures; });
  queue.addOperation(waiting);
  waiting->cancel();
  // The failure must arrive although the queue has a limit of 0 and never started the request, so
  // cancelling has to end it without waiting for a free slot.
  settle();
  EXPECT_EQ(failures, 1);
  // A slot opens now, and the cancelled request is still the queue's first entry by order of
  // adding. It must neither stay in the count nor send anything to the server.
  queue.setMaxConcurrentOperationCount(1);
  EXPECT_EQ(queue.operationCount(), 0u);
  EXPECT_TRUE(waiting->isFinished());
  EXPECT_EQ(server.requestCount(), 0u);

  // With a limit of one, this request can run only if the cancelled one does not occupy the slot.
  // The failure count is read again afterwards to show that no second report came while the queue
  // was working.
  auto next = request(server.url("/q"));
  bool done = false;
  next->setCompletionBlock([&] { done = true; });
  queue.addOperation(next);
  ASSERT_TRUE(mainLoop_->runUntil([&] { return done; }, platform::seconds(10)));
  settle(0.05);
  EXPECT_EQ(failures, 1);
}

// --- Responses. ---

TEST_F(WireHTTPRequestTest, StatusHeadersAndBodyInMemoryAndToAFile) {
  LoopbackHttpServer server;
  ScriptedResponse r = ScriptedResponse::ok("hello file");
  r.status = 201;
  r.reason = "Created";
  r.headers = {{"X-Thing", "1"}};
  server.route("/f", r);

  auto mem = request(server.url("/f"));
  ASSERT_TRUE(runToEnd(mem));
  EXPECT_EQ(mem->responseStatusCode(), 201);
  EXPECT_EQ(mem->responseStatusMessage(), "HTTP/1.1 201 Created");
  // The server sent "X-Thing" and the lookup uses "x-thing": header names are compared without
  // regard to case, as HTTP requires.
  EXPECT_EQ(mem->responseHeaders()->value("x-thing"), "1");
  EXPECT_EQ(body(*mem), "hello file");
  EXPECT_EQ(mem->contentLength(), 10u);
  EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip");

  testing::TempDir dir;
  auto file = request(server.url("/f"));
  file->setDownloadDestinationPath((dir / "out.txt").string());
  ASSERT_TRUE(runToEnd(file));
  EXPECT_FALSE(file->error());
  EXPECT_EQ(readFile((dir / "out.txt").string()), "hello file");
  // A body written to a file is not kept in memory as well, so there is no raw data here, as
  // opposed to the empty data left when a delegate takes the bytes.
  EXPECT_FALSE(file->rawResponseData());

  // A destination that cannot be written fails the request instead of reporting success.
  auto bad = request(server.url("/f"));
  bad->setDownloadDestinationPath((dir / "missing" / "out.txt").string());
  ASSERT_TRUE(runToEnd(bad));
  ASSERT_TRUE(bad->error());
  EXPECT_EQ(bad->error()->code(), kFileManagementError);
}

TEST_F(WireHTTPRequestTest, ResponseStringUsesTheDeclaredCharset) {
  LoopbackHttpServer server;
  server.route("/utf8", ScriptedResponse::ok("caf\xc3\xa9", "text/plain; charset=utf-8"));
  server.route("/latin", ScriptedResponse::ok("caf\xe9", "text/plain"));
  server.route("/bad", ScriptedResponse::ok("caf\xe9", "text/plain; charset=UTF-8"));
  // "/latin" names no charset, so its single byte E9 is read as ISO Latin-1 and comes back as the
  // UTF-8 pair C3 A9. "/bad" sends the same byte but declares UTF-8, where E9 opens a longer
  // sequence that never follows; the result is no string at all, not a shortened one.
  for (auto [path, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"/utf8", "caf\xc3\xa9"}, {"/latin", "caf\xc3\xa9"}, {"/bad", std::nullopt}}) {
    auto r = request(server.url(path));
    ASSERT_TRUE(runToEnd(r));
    EXPECT_EQ(r->responseString(), expected) << path;
  }
}

// A reply without a charset is read by its type's own rule where the type has one (JSON is UTF-8,
// an XML document names its own encoding), else in the default ISO Latin-1; a charset the reply
// names wins, whichever name of the converter's it is.
TEST_F(WireHTTPRequestTest, ResponseStringFollowsTheCharsetElseTheTypesOwnRule) {
  const std::string hello = "\xE4\xBD\xA0\xE5\xA5\xBD";  // "你好" in UTF-8
  const std::string gbkHello = "\xC4\xE3\xBA\xC3";
  const std::string big5Hello = "\xA7\x41\xA6\x6E";
  // The text contains zero bytes, so its length is given: three characters of two bytes, two more
  // of two bytes, then four of two bytes make 6 + 4 + 8 = 18. Without the length the string would
  // end after its first byte.
  const std::string utf16Hello = std::string("<\0a\0>\0\x60\x4F\x7D\x59<\0/\0a\0>\0", 18);
  const std::string xmlUtf8 = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  const std::string xmlGbk = "<?xml version=\"1.0\" encoding=\"GBK\"?>";
  struct Case {
    const char* contentType;
    std::string body;
    // The expected text in UTF-8, whatever encoding the body used; nullopt where the body cannot
    // be decoded.
    std::optional<std::string> text;
    uint64_t encoding;
  };
  const uint64_t utf8 = kWireUTF8StringEncoding;
  const uint64_t latin1 = kWireISOLatin1StringEncoding;
  const uint64_t gb18030 = static_cast<uint64_t>(platform::text::Encoding::GB18030);
  const uint64_t big5 = static_cast<uint64_t>(platform::text::Encoding::Big5);
  const uint64_t utf16le = static_cast<uint64_t>(platform::text::Encoding::UTF16LE);
  // The rows show which source of an encoding wins. A charset in the header beats the document's
  // own declaration: gb2312 is used although the XML says utf-8. Without a charset, XML goes by
  // its byte order mark, which is dropped from the text, or by its declaration, and otherwise by
  // UTF-8. text/html has no such rule here, so C3 A9 is read as two Latin-1 characters and grows
  // to four bytes. GBK and gb2312 both come out as GB18030.
  const Case cases[] = {
      {"application/json", "{\"a\":\"" + hello + "\"}", "{\"a\":\"" + hello + "\"}", utf8},
      {"application/problem+json", hello, hello, utf8},
      {"text/xml", xmlUtf8 + "<a>" + hello + "</a>", xmlUtf8 + "<a>" + hello + "</a>", utf8},
      {"text/xml", "<a>" + hello + "</a>", "<a>" + hello + "</a>", utf8},
      {"application/soap+xml", xmlGbk + "<a>" + gbkHello + "</a>", xmlGbk + "<a>" + hello + "</a>",
       gb18030},
      {"text/xml", "\xFF\xFE" + utf16Hello, "<a>" + hello + "</a>", utf16le},
      {"application/xml", "\xEF\xBB\xBF<a>" + hello + "</a>", "<a>" + hello + "</a>", utf8},
      {"text/xml", xmlGbk + "<a>\xC4</a>", std::nullopt, gb18030},
      {"text/plain", "caf\xE9", "caf\xC3\xA9", latin1},
      {"text/html", "\xC3\xA9", "\xC3\x83\xC2\xA9", latin1},
      {"text/plain; charset=Big5", big5Hello, hello, big5},
      {"text/html; charset=\"big5\"", big5Hello, hello, big5},
      {"application/json; charset=GBK", gbkHello, hello, gb18030},
      {"text/xml; charset=gb2312", xmlUtf8 + gbkHello, xmlUtf8 + hello, gb18030},
      {"text/plain; charset=EUC-KR", "\xC7\xD1", "\xED\x95\x9C", 0},
  };
  LoopbackHttpServer server;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Routes are numbered because content types repeat in the table; the trace below adds the
    // number for the same reason.
    server.route("/" + std::to_string(i),
                 ScriptedResponse::ok(cases[i].body, cases[i].contentType));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.contentType) + " #" + std::to_string(i));
    auto r = request(server.url("/" + std::to_string(i)));
    ASSERT_TRUE(runToEnd(r));
    EXPECT_EQ(r->responseString(), c.text);
    // An expected encoding of 0 means that this case checks just the text. The EUC-KR row uses it,
    // since the test has no constant at hand to compare with.
    if (c.encoding != 0) {
      EXPECT_EQ(r->responseEncoding(), c.encoding);
    }
  }
}

TEST_F(WireHTTPRequestTest, GzipBodiesInflateLaterOrWhileReadingInMemoryAndFiles) {
  LoopbackHttpServer server;
  std::string text(200000, 'z');
  // Every seventh letter is replaced, for instance by 'h' at 7 and, since 28 % 26 is 2, by 'c' at
  // 28. The text thus still compresses well but is not one long run, so bytes lost or put in the
  // wrong place while inflating are likely to show.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  ScriptedResponse gz = ScriptedResponse::ok(gzipText(text));
  gz.headers = {{"Content-Encoding", "gzip"}};
  server.route("/gz", gz);
  // The copy keeps the Content-Encoding header and half of the compressed bytes, so the gzip
  // stream stops before its end. The failure expected for it is a compression error, not a
  // connection failure.
  ScriptedResponse cut = gz;
  cut.body = cut.body.substr(0, cut.body.size() / 2);
  server.route("/cut", cut);
  testing::TempDir dir;

  for (bool wait : {true, false}) {
    auto r = request(server.url("/gz"));
    // With true the body is inflated after it has arrived, with false while it is being read.
    // These are two paths through the engine, and each must give the same text in memory and in a
    // file and the same error for the cut body.
    r->setShouldWaitToInflateCompressedResponses(wait);
    ASSERT_TRUE(runToEnd(r));
    EXPECT_TRUE(r->isResponseCompressed());
    EXPECT_EQ(body(*r), text) << "wait " << wait;

    auto f = request(server.url("/gz"));
    f->setShouldWaitToInflateCompressedResponses(wait);
    // The flag becomes part of the name, "gz1" and then "gz0", so the second turn cannot pass by
    // reading the file the first one left.
    std::string path = (dir / ("gz" + std::to_string(wait))).string();
    f->setDownloadDestinationPath(path);
    ASSERT_TRUE(runToEnd(f));
    EXPECT_FALSE(f->error());
    EXPECT_EQ(readFile(path), text) << "file, wait " << wait;

    // A body cut short is an error, not a shorter body.
    auto c = request(server.url("/cut"));
    c->setShouldWaitToInflateCompressedResponses(wait);
    c->setDownloadDestinationPath((dir / "cut").string());
    ASSERT_TRUE(runToEnd(c));
    ASSERT_TRUE(c->error()) << "wait " << wait;
    EXPECT_EQ(c->error()->code(), kCompressionError);
  }
}

TEST_F(WireHTTPRequestTest, ResumesAPartialDownloadWithRange) {
  LoopbackHttpServer server;
  const std::string whole = "0123456789abcdefghij";
  bool honour = true;
  server.setHandler([&](const RecordedRequest& req) {
    auto range = req.header("Range");
    if (range && honour) {
      // The header reads "bytes=8-"; from its seventh character on it is "8-", and stoul() stops
      // at the dash, giving 8. The answer is then the last 12 of the 20 bytes, described as "bytes
      // 8-19/20".
      size_t from = std::stoul(range->substr(6));
      ScriptedResponse r = ScriptedResponse::ok(whole.substr(from));
      r.status = 206;
      r.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-19/20"}};
      return r;
    }
    return ScriptedResponse::ok(whole);
  });
  testing::TempDir dir;
  for (bool serverHonours : {true, false}) {
    // The handler reads this flag by reference when a request arrives. It is changed between two
    // requests, while none is running.
    honour = serverHonours;
    std::string temp = (dir / "partial").string();
    // Stands for an earlier download that got as far as its first 8 bytes; their number is what
    // the Range header must continue from. The file is written afresh on each turn.
    std::ofstream(temp, std::ios::binary) << whole.substr(0, 8);
    auto r = request(server.url("/big"));
    r->setAllowResumeForFileDownloads(true);
    r->setTemporaryFileDownloadPath(temp);
    r->setDownloadDestinationPath((dir / "done").string());
    ASSERT_TRUE(runToEnd(r));
    EXPECT_FALSE(r->error());
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=8-");
    // A server that ignores Range answers with all 20 bytes. The 8 already on disk must then be
    // dropped: appending to them would give 28 bytes. That is also why the partial size is
    // expected to be 0 in that case.
    EXPECT_EQ(readFile((dir / "done").string()), whole) << "server honours " << serverHonours;
    EXPECT_EQ(r->partialDownloadSize(), serverHonours ? 8u : 0u);
  }
}

// --- Kept-alive connections. ---

TEST_F(WireHTTPRequestTest, SequentialRequestsShareOneConnection) {
  LoopbackHttpServer server;
  server.route("/k", ScriptedResponse::ok("k"));
  for (int i = 0; i < 3; ++i) {
    auto r = request(server.url("/k"));
    // Each request has ended before the next is made, so its connection is idle again and can be
    // taken over; three requests overlapping in time would need more than one.
    ASSERT_TRUE(runToEnd(r));
    EXPECT_EQ(body(*r), "k");
    EXPECT_TRUE(r->connectionCanBeReused());
  }
  EXPECT_EQ(server.acceptedConnections(), 1);
  EXPECT_EQ(server.requests().back().connection, 1);
}

TEST_F(WireHTTPRequestTest, ARequestOnAnIdleConnectionGoesOutFromTheThreadThatStartsIt) {
  LoopbackHttpServer server;
  std::mutex mutex;
  std::condition_variable arrived;
  size_t count = 0;  // guarded by mutex
  server.setHandler([&](const RecordedRequest& r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
    }
    arrived.notify_all();
    return ScriptedResponse::ok(r.path());
  });
  auto first = request(server.url("/first"));
  ASSERT_TRUE(runToEnd(first));

  // With the network thread held up, the second request still reaches the server: it is written
  // on the kept-alive connection by this thread. Its reports come once the network thread goes
  // on, in their usual order, and none inside the start call.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A posted function must be copyable, and a plain future is not, hence the shared one captured
  // by value. The wait has a limit of 20 seconds, so the network thread comes free again even if
  // the test ends before it sets the promise.
  context_->networkLoop().post([released] { released.wait_for(std::chrono::seconds(20)); });
  auto second = request(server.url("/second"));
  Recorder rec;
  bool done = false;
  rec.attachWithCompletion(*second, done);
  second->startAsynchronous();
  // The main loop has not turned yet, so an event in the list could only have been reported from
  // inside startAsynchronous().
  EXPECT_TRUE(rec.events.empty());
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The limit of 10 seconds lies within the 20 the network thread is held, so an arrival in this
    // time happened without that thread's help. A failure here does not end the test, so the
    // release below is still reached.
    EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count == 2; }));
  }
  release.set_value();
  ASSERT_TRUE(mainLoop_->runUntil([&] { return done; }, platform::seconds(10)));
  settle(0.05);
  EXPECT_EQ(rec.events, Recorder::succeeded());
  for (auto id : rec.threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(body(*second), "/second");
  EXPECT_EQ(server.acceptedConnections(), 1);
  // The same connection id on both requests, together with a single accepted connection, shows
  // that the second was written to the connection the first had left idle.
  EXPECT_EQ(second->connectionID(), first->connectionID());
}

// The test's main loop, counting what other threads post to it.
class PostCountingLoop final : public platform::RunLoop {
 public:
  // The wrapped loop is held by reference and does the real work, so it has to outlive this object
  // and everything that posts through it.
  explicit PostCountingLoop(platform::RunLoop& inner) : inner_(inner) {}
  int postsFromOtherThreads() const { return posts_.load(); }

  void post(std::function<void()> fn) override {
    // Posts made on the loop's own thread are passed on uncounted, since no other thread had to
    // wake it for them. The count goes up before the post, so it already includes a function by
    // the time that function runs.
    if (!inner_.isCurrentThread()) ++posts_;
    inner_.post(std::move(fn));
  }
  std::unique_ptr<platform::Timer> postDelayed(platform::Duration delay,
                                               std::function<void()> fn) override {
    return inner_.postDelayed(delay, std::move(fn));
  }
  std::unique_ptr<platform::Timer> repeating(platform::Duration interval,
                                             std::function<void()> fn) override {
    return inner_.repeating(interval, std::move(fn));
  }
  std::unique_ptr<platform::FdWatch> watchFd(int fd, unsigned events,
                                             std::function<void(unsigned)> fn) override {
    return inner_.watchFd(fd, events, std::move(fn));
  }
  // The answer comes from the wrapped loop, so the main thread is recognised as such through this
  // object too, by post() above and by the engine.
  bool isCurrentThread() const override { return inner_.isCurrentThread(); }
  platform::TimePoint now() const override { return inner_.now(); }
  void run() override { inner_.run(); }
  bool runUntil(const std::function<bool()>& predicate, platform::Duration timeout) override {
    return inner_.runUntil(predicate, timeout);
  }
  void quit() override { inner_.quit(); }

 private:
  void setDispatchHeld(bool) override {}  // never held here

  platform::RunLoop& inner_;
  // Raised on whichever thread posts and read on the test's thread, hence atomic.
  std::atomic<int> posts_{0};
};

TEST_F(WireHTTPRequestTest, ARequestOnAKeptAliveConnectionWakesTheMainThreadOnce) {
  LoopbackHttpServer server;
  server.route("/k", ScriptedResponse::ok("k"));
  auto counting = std::make_shared<PostCountingLoop>(*mainLoop_);
  WireHTTPContext::Services services = context_->services();
  services.mainRunLoop = counting;
  // This context is not installed anywhere; the requests below get it as an argument. Its main
  // loop is the counting one, so their posts pass through the counter.
  auto context = WireHTTPContext::create(services);
  // The recorder is the caller's and not a local of this lambda, because the queue's last report
  // can arrive after it has returned. `done` may be local: the block that writes it has run by
  // then, or the test stops at the failed assertion.
  auto run = [&](Recorder& rec) {
    auto r = WireHTTPRequest::requestWithURL(platform::net::URL::parse(server.url("/k")), context);
    bool done = false;
    rec.attachWithCompletion(*r, done);
    r->startAsynchronous();
    return counting->runUntil([&] { return done; }, platform::seconds(10));
  };
  Recorder first;
  ASSERT_TRUE(run(first));
  // settle() turns mainLoop_, the loop inside the counting one, so functions posted through the
  // wrapper run here as well. The first request's posts should thus be over before the count is
  // noted, and the second is measured by difference.
  settle(0.05);
  // Started on an idle kept-alive connection: its start is reported from this thread, and the
  // headers and the end, read in one turn of the network thread, come in one post.
  const int before = counting->postsFromOtherThreads();
  Recorder second;
  ASSERT_TRUE(run(second));
  settle(0.05);
  EXPECT_EQ(counting->postsFromOtherThreads() - before, 1);
  EXPECT_EQ(first.events, Recorder::succeeded());
  EXPECT_EQ(second.events, Recorder::succeeded());
  EXPECT_EQ(server.acceptedConnections(), 1);
}

TEST_F(WireHTTPRequestTest, ARequestCancelledRightAfterStartingOnAnIdleConnectionFailsOnce) {
  LoopbackHttpServer server;
  server.route("/k", ScriptedResponse::ok("k"));
  server.route("/stall", ScriptedResponse::stall());
  // Its purpose is to leave one idle connection behind, so that the next request takes the path on
  // which the starting thread writes it at once.
  ASSERT_TRUE(runToEnd(request(server.url("/k"))));
  auto r = request(server.url("/stall"));
  Recorder rec;
  rec.attach(*r);
  r->startAsynchronous();
  // No loop turn lies between start and cancel, so the request may already be on the wire while
  // its start has not been reported. It must still end with one failure and no success.
  r->cancel();
  ASSERT_TRUE(spinUntil([&] { return r->isFinished(); }));
  settle();
  EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "delegate failed"), 1);
  EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "delegate done"), 0);
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->code(), kRequestCancelledErrorType);
  // The cancelled exchange's connection is not offered again; the next request opens its own.
  auto next = request(server.url("/k"));
  ASSERT_TRUE(runToEnd(next));
  EXPECT_EQ(body(*next), "k");
  EXPECT_EQ(server.acceptedConnections(), 2);
}

TEST_F(WireHTTPRequestTest, ResponsesThatForbidReuseForceNewConnections) {
  struct Case {
    const char* name;
    ScriptedResponse response;
  };
  ScriptedResponse close = ScriptedResponse::ok("c");
  close.keepAlive = false;
  ScriptedResponse fewMax = ScriptedResponse::ok("m");
  // A server that allows few further requests is treated like one that closes: max=5 is not enough
  // to keep the connection, while the max=100 used in the expiry test below is.
  fewMax.headers = {{"Keep-Alive", "timeout=15, max=5"}};
  ScriptedResponse oneZero;
  oneZero.raw = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nz";
  const std::vector<Case> cases = {
      {"Connection: close", close}, {"Keep-Alive max=5", fewMax}, {"HTTP/1.0", oneZero}};
  for (const auto& c : cases) {
    // A server for each case, so that its count of accepted connections starts at zero and the
    // expected 2 belongs to this case's two requests.
    LoopbackHttpServer server;
    server.route("/r", c.response);
    for (int i = 0; i < 2; ++i) {
      auto r = request(server.url("/r"));
      ASSERT_TRUE(runToEnd(r)) << c.name;
      EXPECT_FALSE(r->error()) << c.name;
      EXPECT_FALSE(r->connectionCanBeReused()) << c.name;
    }
    EXPECT_EQ(server.acceptedConnections(), 2) << c.name;
  }
}

TEST_F(WireHTTPRequestTest, ExpiredIdleConnectionIsClosedBeforeTheNextRequest) {
  LoopbackHttpServer server;
  ScriptedResponse r = ScriptedResponse::ok("e");
  r.headers = {{"Keep-Alive", "timeout=0, max=100"}};  // reusable for no time at all
  server.route("/e", r);
  // Asks the context for the number of connections waiting idle. The context is looked up at each
  // call.
  auto parked = [&] { return context_->streamConnections()->parkedCount(); };
  auto first = request(server.url("/e"));
  ASSERT_TRUE(runToEnd(first));
  // Allowed time and permission are separate: the connection counts as reusable and is parked
  // although its time is zero. It is the second request that has to find it expired.
  EXPECT_TRUE(first->connectionCanBeReused());
  EXPECT_EQ(parked(), 1u);
  auto second = request(server.url("/e"));
  ASSERT_TRUE(runToEnd(second));
  EXPECT_EQ(server.acceptedConnections(), 2);
  // The first connection was closed: only the second one waits for reuse.
  EXPECT_EQ(parked(), 1u);
  EXPECT_NE(first->connectionID(), second->connectionID());
}

TEST_F(WireHTTPRequestTest, IdleConnectionClosedByServerIsRetriedOnceSilently) {
  LoopbackHttpServer server;
  int served = 0;
  server.setHandler([&](const RecordedRequest&) {
    ScriptedResponse r;
    // The first answer looks kept-alive, but the server closes the connection after it.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nr" + std::to_string(++served);
    // Makes the server close although the head it sent announces nothing of the kind, so the
    // client parks a connection that is about to die.
    r.keepAlive = false;
    return r;
  });
  auto first = request(server.url("/d"));
  ASSERT_TRUE(runToEnd(first));
  EXPECT_EQ(body(*first), "r1");
  auto second = request(server.url("/d"));
  ASSERT_TRUE(runToEnd(second));
  EXPECT_FALSE(second->error());
  EXPECT_EQ(body(*second), "r2");
  // The first attempt went to the dead connection and the second to a new one. The server's
  // counter shows that nothing was served twice: the body is "r2", so the lost attempt never
  // reached the handler.
  EXPECT_EQ(second->retryCount(), 1);
  EXPECT_EQ(server.acceptedConnections(), 2);
}

TEST_F(WireHTTPRequestTest, ADroppedFreshConnectionIsNotSentAgain) {
  LoopbackHttpServer server;
  server.route("/drop", ScriptedResponse::drop());
  auto r = request(server.url("/drop"));
  // A POST with a body on a new connection: the server has received it and may have acted on it,
  // so sending it again could repeat its effect. The silent retry of the test above is for a
  // connection that was reused.
  r->setRequestMethod("POST");
  r->appendPostData(base::Bytes{'x'});
  ASSERT_TRUE(runToEnd(r));
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->code(), kConnectionFailureErrorType);
  EXPECT_EQ(r->error()->localizedDescription(), "A connection failure occurred");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(r->retryCount(), 0);
}

// --- Redirects. ---

TEST_F(WireHTTPRequestTest, RedirectsChangeOrKeepTheMethodByStatus) {
  LoopbackHttpServer server;
  // Each status leads to the same path with its own number in the query, so the final URL shows
  // which redirect was followed, while one route serves them all.
  for (int status : {301, 302, 303, 307, 308}) {
    server.route("/" + std::to_string(status),
                 ScriptedResponse::redirect(status, "/target?from=" + std::to_string(status)));
  }
  server.route("/target", ScriptedResponse::ok("landed"));
  // A request that is repeated keeps its method, body and every header; one that becomes a GET
  // (or stays a GET or HEAD) is sent afresh: no body, and of its own headers only "User-Agent"
  // and "Accept".
  struct Case {
    int status;
    std::string method;  // "" leaves the method to the body (a body makes a POST)
    bool withBody;
    bool fromDisk = false;  // the body streamed from a temporary file
    bool rfc2616 = false;
    std::string sent;  // the method the target sees
    bool repeated;     // body and custom header arrive
  };
  // The rows follow three rules. 307 and 308 repeat the request as it was. 303 makes everything a
  // GET, apart from HEAD, which stays HEAD. 301 and 302 change a POST alone, so PUT, PATCH and
  // DELETE are repeated. A GET or HEAD after 301, 302 or 303 counts as sent afresh, so its custom
  // header is expected to be gone although its method is the same.
  const std::vector<Case> cases = {
      {301, "GET", false, false, false, "GET", false},
      {302, "", true, false, false, "GET", false},  // a POST becomes a GET
      {302, "", true, true, false, "GET", false},
      {303, "", true, false, false, "GET", false},
      {307, "", true, false, false, "POST", true},
      {307, "", true, true, false, "POST", true},
      {308, "", true, false, false, "POST", true},
      {308, "PUT", true, true, false, "PUT", true},
      {301, "PUT", true, false, false, "PUT", true},
      {302, "PUT", true, true, false, "PUT", true},
      {302, "PATCH", true, false, false, "PATCH", true},
      {301, "DELETE", false, false, false, "DELETE", true},
      {303, "PUT", true, false, false, "GET", false},
      {303, "DELETE", false, false, false, "GET", false},
      {301, "HEAD", false, false, false, "HEAD", false},
      {302, "HEAD", false, false, false, "HEAD", false},
      {303, "HEAD", false, false, false, "HEAD", false},
      {307, "HEAD", false, false, false, "HEAD", true},
      {302, "", true, false, true, "POST", true},  // the RFC 2616 rule keeps a POST on 301/302
      {303, "", true, false, true, "GET", false},  // but never on a 303
  };
  for (const Case& c : cases) {
    std::string name = std::to_string(c.status) + " " + (c.method.empty() ? "POST" : c.method) +
                       (c.fromDisk ? " from disk" : "") + (c.rfc2616 ? " RFC 2616" : "");
    SCOPED_TRACE(name);
    auto r = request(server.url("/" + std::to_string(c.status)));
    // Set before the body is appended, because appending is what writes the data to memory or to
    // the file.
    r->setShouldStreamPostDataFromDisk(c.fromDisk);
    if (c.withBody) r->appendPostData(base::Bytes{'p', 'a', 'y', 'l', 'o', 'a', 'd'});
    // An explicit method comes after the body, so the body's own switch to POST does not replace
    // it; with an empty entry that switch decides.
    if (!c.method.empty()) r->setRequestMethod(c.method);
    r->setShouldUseRFC2616RedirectBehaviour(c.rfc2616);
    r->addRequestHeader("X-Custom", "c");
    r->addRequestHeader("Accept", "text/plain");
    ASSERT_TRUE(runToEnd(r));
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    EXPECT_EQ(r->responseStatusCode(), 200);
    EXPECT_EQ(body(*r), c.sent == "HEAD" ? "" : "landed");
    EXPECT_EQ(r->redirectCount(), 1);
    EXPECT_EQ(r->url().absoluteString(), server.url("/target?from=" + std::to_string(c.status)));
    EXPECT_EQ(r->originalURL()->absoluteString(), server.url("/" + std::to_string(c.status)));
    RecordedRequest last = server.requests().back();
    EXPECT_EQ(last.method, c.sent);
    EXPECT_EQ(last.body, c.repeated && c.withBody ? "payload" : "");
    // A request sent afresh must also lose the old length: "Content-Length: 7" without the seven
    // bytes of "payload" would leave the server waiting for them.
    EXPECT_EQ(last.header("Content-Length").has_value(), c.repeated && c.withBody);
    EXPECT_EQ(last.header("X-Custom").has_value(), c.repeated);
    EXPECT_EQ(last.header("Accept"), "text/plain");
  }
}

// The engine's own files (a body streamed from disk, compressed or not, and a download on its way
// to its destination) are made in the application's tmp folder, for this user alone.
TEST_F(WireHTTPRequestTest, TheEnginesFilesAreTheApplicationsOwn) {
  LoopbackHttpServer server;
  const std::filesystem::path tmp = home() / "tmp";
  auto privateFileInTmp = [&](const std::string& path) {
    struct stat st {};
    if (std::filesystem::path(path).parent_path() != tmp) return false;
    // lstat() looks at the entry itself, so a symbolic link to a regular file fails the check. The
    // mask 07777 covers the set-id and sticky bits as well as the permissions, so the mode must be
    // exactly read and write for the owner.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600;
  };
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    auto r = request(server.url("/up"));
    r->setShouldStreamPostDataFromDisk(true);
    r->setShouldCompressRequestBody(compressed);
    r->appendPostData(base::Bytes{'p', 'a', 'y', 'l', 'o', 'a', 'd'});
    // The file exists as soon as the body is appended. It is examined before the request runs,
    // since it need not be there any more afterwards.
    ASSERT_TRUE(r->postBodyFilePath());
    EXPECT_TRUE(privateFileInTmp(*r->postBodyFilePath())) << *r->postBodyFilePath();
    ASSERT_TRUE(runToEnd(r));
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    // The compressed upload arrives as gzip bytes, which would not equal the plain text, so the
    // body is compared in the plain case alone.
    if (!compressed) {
      EXPECT_EQ(server.requests().back().body, "payload");
    }
  }

  // A download that takes its time: it is looked at once it has begun, then cancelled.
  ScriptedResponse slow = ScriptedResponse::ok(std::string(64 * 1024, 'x'));
  // 65536 bytes with a pause of a millisecond after each take more than a minute, so the download
  // is certain to be unfinished when the block looks at its file. The head is sent without pauses.
  slow.trickle = std::chrono::milliseconds(1);
  slow.trickleBodyOnly = true;
  server.route("/down", slow);
  testing::TempDir destination;
  auto download = request(server.url("/down"));
  download->setDownloadDestinationPath((destination.path() / "out").string());
  download->setShowAccurateProgress(true);
  std::optional<bool> seen;
  WireHTTPRequest* downloading = download.get();  // the block must not own its request
  download->setBytesReceivedBlock([&, downloading](int64_t, uint64_t) {
    // Reports that come before the temporary file has a path are passed over, and so are those
    // after the first look, so the file is examined and the request cancelled once.
    if (seen || !downloading->temporaryFileDownloadPath()) return;
    seen = privateFileInTmp(*downloading->temporaryFileDownloadPath());
    downloading->cancel();
  });
  ASSERT_TRUE(runToEnd(download));
  // Tells apart a block that never saw a file from one that saw a file with the wrong place or
  // mode; the line below reads the value only after this one has passed.
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen) << download->temporaryFileDownloadPath().value_or("");
}

TEST_F(WireHTTPRequestTest, SixthRedirectFailsAndFileLocationsAreNotFollowed) {
  LoopbackHttpServer server;
  server.setHandler([&](const RecordedRequest& req) {
    if (req.path() == "/file") return ScriptedResponse::redirect(302, "file:///etc/passwd");
    // The path is a number behind a slash: "/1" gives 1, and the answer points to "2", which
    // resolves against "/1" to "/2". The chain has no end, so the engine's own limit has to stop
    // it.
    int n = std::stoi(req.path().substr(1));
    return ScriptedResponse::redirect(301, std::to_string(n + 1));  // relative: "/2", "/3", ...
  });
  auto r = request(server.url("/1"));
  ASSERT_TRUE(runToEnd(r));
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->code(), kTooMuchRedirectionErrorType);
  EXPECT_EQ(r->error()->localizedDescription(),
            "The request failed because it redirected too many times");
  // Requests for "/1" to "/6" go out: five redirects are followed, and the sixth answer, again a
  // redirect, ends the request with the error.
  EXPECT_EQ(server.requestCount(), 6u);
  EXPECT_EQ(server.requests().back().path(), "/6");

  auto f = request(server.url("/file"));
  ASSERT_TRUE(runToEnd(f));
  ASSERT_TRUE(f->error());
  // A redirect to a file URL is refused as a request that cannot be made, so a server cannot point
  // the client at the local disk.
  EXPECT_EQ(f->error()->code(), kUnableToCreateRequestErrorType);
}

TEST_F(WireHTTPRequestTest, CredentialsAndCookiesStayWithTheirOrigin) {
  testing::TempDir dir;
  testing::TlsTestCertificate cert(dir.path());
  LoopbackHttpServer::Options tls{cert.certificateFile(), cert.privateKeyFile()};
  LoopbackHttpServer secure(tls);
  LoopbackHttpServer plain;
  LoopbackHttpServer plainToo;
  // Every server redirects "/go" to the URL in its query and answers anything else, asking for
  // Basic credentials on "/private".
  auto serve = [](LoopbackHttpServer& server) {
    server.setHandler([](const RecordedRequest& r) {
      if (r.path() == "/go") {
        // The query has the form "status=307&to=URL". The status is the three characters after its
        // name; the target is everything after "to=", which therefore has to come last, as its own
        // text is not escaped.
        std::string status = r.target.substr(r.target.find("status=") + 7, 3);
        std::string to = r.target.substr(r.target.find("to=") + 3);
        return ScriptedResponse::redirect(std::stoi(status), to);
      }
      if (r.path() == "/private" && !r.header("Authorization")) {
        ScriptedResponse denied = ScriptedResponse::ok("denied");
        denied.status = 401;
        denied.headers = {{"WWW-Authenticate", "Basic realm=\"r\""}};
        return denied;
      }
      return ScriptedResponse::ok("t");
    });
  };
  serve(secure);
  serve(plain);
  serve(plainToo);
  const std::string sameHostOtherPath = plain.url("/t");
  const std::string otherPort = plainToo.url("/t");
  // The same server and port as `plain`, but addressed as "localhost" instead of by the address in
  // its own URLs. An origin is compared by the name written in the URL, so this counts as another
  // host although the connection ends at the same place.
  const std::string otherHost = "http://localhost:" + std::to_string(plain.port()) + "/t";
  // Which of the caller's "Authorization" and "Cookie" headers and the pre-emptive Basic header
  // reach the target. A 301 or 302 sends a GET afresh (no custom headers), but the pre-emptive
  // credentials are rebuilt for the same origin.
  struct Case {
    const char* name;
    LoopbackHttpServer* from;  // the server that redirects
    std::string to;            // the target URL
    int status;
    bool callerHeaders, preemptive;
  };
  const std::vector<Case> cases = {
      {"another port", &plain, otherPort, 307, false, false},
      {"another port, 308", &plain, otherPort, 308, false, false},
      {"another port, 302", &plain, otherPort, 302, false, false},
      {"another host", &plain, otherHost, 307, false, false},
      {"https to http", &secure, otherHost, 307, false, false},
      {"https to http, 301", &secure, otherHost, 301, false, false},
      {"the same origin", &plain, sameHostOtherPath, 307, true, true},
      {"the same origin, 302", &plain, sameHostOtherPath, 302, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool caller : {true, false}) {
      SCOPED_TRACE(caller ? "caller's headers" : "pre-emptive credentials");
      // Credentials and cookies kept from one turn could be sent on their own in the next and
      // would look like a leak across origins, so each turn starts with an empty session.
      WireHTTPRequest::clearSession();
      // The servers live through all the turns and keep their requests, so the counts at the start
      // mark where this turn's begin. The order must match the loop over the servers below, which
      // walks this array with `i`.
      size_t before[3] = {secure.requestCount(), plain.requestCount(), plainToo.requestCount()};
      auto r = request(c.from->url("/go?status=" + std::to_string(c.status) + "&to=" + c.to));
      r->setTrustedCertificatesPath(cert.caFile());
      if (caller) {
        r->addRequestHeader("Authorization", "Basic c2VjcmV0");
        r->addRequestHeader("Cookie", "session=1");
        r->addRequestHeader("Proxy-Authorization", "Basic cHJveHk=");
      } else {
        r->setUsername("u");
        r->setPassword("p");
        // As in the test of Basic credentials above, naming the scheme makes them go out without a
        // challenge, so the target receives them at once or not at all.
        r->setAuthenticationScheme("Basic");
      }
      ASSERT_TRUE(runToEnd(r));
      ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
      EXPECT_EQ(body(*r), "t");
      std::vector<RecordedRequest> landed;
      int i = 0;
      for (LoopbackHttpServer* server : {&secure, &plain, &plainToo}) {
        std::vector<RecordedRequest> got = server->requests();
        for (size_t k = before[i++]; k < got.size(); ++k) {
          if (got[k].path() == "/t") landed.push_back(got[k]);
        }
      }
      // The target may be any of the three servers, so all are searched for "/t". Exactly one hit
      // is required before its headers are judged; otherwise a missing request could pass as one
      // without credentials.
      ASSERT_EQ(landed.size(), 1u);
      const RecordedRequest& got = landed[0];
      // The 302 to the same origin shows the difference between the two columns: the caller's own
      // header is dropped with the other custom ones, but a header built from user name and
      // password is built again for the new request.
      EXPECT_EQ(got.header("Authorization").has_value(), caller ? c.callerHeaders : c.preemptive);
      EXPECT_EQ(got.header("Cookie").has_value(), caller && c.callerHeaders);
      EXPECT_FALSE(got.header("Proxy-Authorization"));  // never to an origin
    }
  }
}

TEST_F(WireHTTPRequestTest, ARedirectedRequestAnswersAChallengeOnlyAtItsOwnOrigin) {
  LoopbackHttpServer target;
  target.setHandler([](const RecordedRequest& r) {
    // Used by the second half: this server's own "/away" leads to its own "/private", so there the
    // redirect stays within one origin.
    if (r.path() == "/away") return ScriptedResponse::redirect(307, "/private");
    if (r.header("Authorization")) return ScriptedResponse::ok("welcome");
    ScriptedResponse denied = ScriptedResponse::ok("denied");
    denied.status = 401;
    denied.headers = {{"WWW-Authenticate", "Basic realm=\"r\""}};
    return denied;
  });
  LoopbackHttpServer origin;
  origin.route("/away", ScriptedResponse::redirect(307, target.url("/private")));

  // The request's user name and password were given for the origin it was made for; another
  // origin's challenge gets none of them.
  auto away = request(origin.url("/away"));
  // No scheme is named here, so nothing is sent in advance; the credentials could be used only as
  // an answer to the 401.
  away->setUsername("u");
  away->setPassword("p");
  ASSERT_TRUE(runToEnd(away));
  ASSERT_TRUE(away->error());
  EXPECT_EQ(away->error()->code(), kAuthenticationErrorType);
  // Looks at all the target's requests, not just the last, so a single attempt with credentials
  // would be found even if a later one went without.
  for (const RecordedRequest& r : target.requests()) EXPECT_FALSE(r.header("Authorization"));

  // At the same origin they answer the challenge as before.
  auto home = request(target.url("/away"));
  home->setUsername("u");
  home->setPassword("p");
  ASSERT_TRUE(runToEnd(home));
  EXPECT_EQ(body(*home), "welcome");
}

TEST_F(WireHTTPRequestTest, ARedirectSendsTheNewURLsCookiesOnce) {
  LoopbackHttpServer server;
  ScriptedResponse set = ScriptedResponse::ok("set");
  // The paths decide where each cookie goes: `a` everywhere, `b` below "/new" and `c` below
  // "/old". A redirect from one to the other must therefore drop `c` and take up `b`.
  set.headers = {{"Set-Cookie", "a=1; Path=/"},
                 {"Set-Cookie", "b=2; Path=/new"},
                 {"Set-Cookie", "c=3; Path=/old"}};
  server.route("/set", set);
  for (int status : {307, 308, 302}) {
    SCOPED_TRACE(status);
    ScriptedResponse moved = ScriptedResponse::redirect(status, "/new/page");
    moved.headers.push_back({"Set-Cookie", "d=4; Path=/new"});  // set by the redirect itself
    server.route("/old/page", moved);
    server.route("/new/page", ScriptedResponse::ok("new"));
    // Run on each turn because the session is cleared at the end of the one before, which removes
    // the cookies.
    ASSERT_TRUE(runToEnd(request(server.url("/set"))));
    auto r = request(server.url("/old/page"));
    r->appendPostData(base::Bytes{'x'});
    ASSERT_TRUE(runToEnd(r));
    EXPECT_EQ(body(*r), "new");
    std::vector<RecordedRequest> got = server.requests();
    ASSERT_GE(got.size(), 2u);
    // Splits a Cookie header into sorted names, as the order of the cookies is not part of the
    // test. "a=1; c=3" is cut at position 3, giving "a", and goes on at 5, where no separator
    // follows and the rest gives "c". Repeated names are kept, so a cookie sent twice makes the
    // list too long.
    auto names = [](std::string header) {
      std::vector<std::string> n;
      for (size_t at = 0; at < header.size();) {
        size_t end = header.find("; ", at);
        std::string pair = header.substr(at, end == std::string::npos ? end : end - at);
        n.push_back(pair.substr(0, pair.find('=')));
        at = end == std::string::npos ? header.size() : end + 2;
      }
      std::sort(n.begin(), n.end());
      return n;
    };
    // The last two requests are the one for "/old/page" and the one it was redirected to. The
    // first must lack `d`, which is set by the answer to it; the second must have it.
    EXPECT_EQ(names(got[got.size() - 2].header("Cookie").value_or("")),
              (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(names(got.back().header("Cookie").value_or("")),
              (std::vector<std::string>{"a", "b", "d"}));
    WireHTTPRequest::clearSession();
  }
}

// --- Time-outs, retries, TLS. ---

// Each attempt is sent long before its time-out (a second: the network thread may be run late on a
// loaded machine), and the server, whose threads may be run late too, is given time to read it.
TEST_F(WireHTTPRequestTest, SilentServerTimesOutAfterTheConfiguredRetries) {
  LoopbackHttpServer server;
  server.route("/s", ScriptedResponse::stall());
  for (int retries : {0, 2}) {
    size_t before = server.requestCount();
    auto r = request(server.url("/s"));
    r->setTimeOutSeconds(1);
    r->setNumberOfTimesToRetryOnTimeout(retries);
    ASSERT_TRUE(runToEnd(r, 20));
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code(), kRequestTimedOutErrorType);
    EXPECT_EQ(r->error()->localizedDescription(), "The request timed out");
    EXPECT_EQ(r->retryCount(), retries);
    // One first attempt and the retries, on top of what the server had seen before: 0 + 0 + 1 = 1
    // on the first turn and 1 + 2 + 1 = 4 on the second.
    const size_t attempts = before + retries + 1;
    EXPECT_TRUE(server.waitForRequests(attempts, std::chrono::seconds(30)));
    // Waiting for the number shows that it was reached; comparing it afterwards also catches an
    // attempt too many.
    EXPECT_EQ(server.requestCount(), attempts);
  }
}

// The network thread cannot run for a while (the process stopped by SIGSTOP or a debugger, or
// its machine frozen) past the request's time-out. What the connection received meanwhile is read
// before the request is judged silent, the stop itself is not counted as silence, and a server
// that still says nothing times the request out all the same.
TEST_F(WireHTTPRequestTest, TimeTheNetworkThreadCouldNotRunIsNotSilence) {
  struct Case {
    const char* name;
    double timeout;  // timeOutSeconds
    double stop;     // seconds the network thread does not run
    bool answerDuringStop;
    bool answerAfterStop;  // 0.1 s after the thread runs again
    bool answered;
  };
  // The stop is longer than the time-out in each row, so an engine that went by the clock alone
  // would fail all three requests. The rows differ in when the answer comes: during the stop,
  // after it, or not at all.
  const Case cases[] = {
      {"the answer came during a stop past the time-out", 0.3, 0.9, true, false, true},
      {"the answer comes after a long stop", 1.0, 2.5, false, true, true},
      {"nothing comes after a long stop", 0.3, 1.6, false, false, false},
  };
  const std::string text = "came while stopped";
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare TCP peer sends nothing until it is told to, so the test itself picks the moment of
    // the answer.
    testing::LoopbackTcpPeer peer(mainLoop_.get());
    auto r = request("http://127.0.0.1:" + std::to_string(peer.port()) + "/poll");
    r->setTimeOutSeconds(c.timeout);
    bool done = false;
    r->setCompletionBlock([&done] { done = true; });
    r->setFailedBlock([&done] { done = true; });
    r->startAsynchronous();
    // The blank line ends the request's head. From here on the request is fully sent and waits for
    // its answer, so the stop falls into the time that is watched for silence.
    ASSERT_TRUE(spinUntil([&] { return peer.received().find("\r\n\r\n") != std::string::npos; }));

    // The stop: a task holds the network thread.
    struct Hold {
      std::mutex mutex;
      std::condition_variable changed;
      bool holding = false;
      bool resumed = false;
    };
    // Shared with the posted task, which may still be waiting when a failed assertion leaves the
    // loop; its own limit of 30 seconds then lets the network thread go on.
    auto hold = std::make_shared<Hold>();
    context_->networkLoop().post([hold] {
      std::unique_lock<std::mutex> lock(hold->mutex);
      hold->holding = true;
      hold->changed.notify_all();
      hold->changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold->resumed; });
    });
    const auto stopped = std::chrono::steady_clock::now();
    {
      std::unique_lock<std::mutex> lock(hold->mutex);
      // Posting does not mean running: the test goes on only when the task reports that it has the
      // network thread, so that an answer sent below cannot be read before the stop.
      ASSERT_TRUE(
          hold->changed.wait_for(lock, std::chrono::seconds(10), [&] { return hold->holding; }));
    }
    if (c.answerDuringStop) {
      peer.send(response);
      const auto end = stopped + std::chrono::seconds(10);
      while (!peer.idle() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(peer.idle());
    }
    // The stop is measured from `stopped`, not from here, so time spent sending is part of it. The
    // cast is needed because the clock counts in whole units and does not accept a duration in
    // fractions of a second without one.
    std::this_thread::sleep_until(stopped + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(c.stop)));
    {
      std::lock_guard<std::mutex> lock(hold->mutex);
      hold->resumed = true;
    }
    hold->changed.notify_all();

    if (c.answerAfterStop) {
      settle(0.1);
      // In this row the time-out is 1.0 and the stop 2.5 seconds. Counted with the stop, the
      // silence is about 2.6 seconds and too long; counted without it, roughly 0.1, so the answer
      // must be accepted.
      peer.send(response);
    }
    ASSERT_TRUE(mainLoop_->runUntil([&] { return done; }, platform::seconds(20)));
    if (c.answered) {
      EXPECT_FALSE(r->error()) << r->error()->localizedDescription();
      EXPECT_EQ(r->responseStatusCode(), 200);
      EXPECT_EQ(body(*r), text);
    } else {
      ASSERT_TRUE(r->error());
      EXPECT_EQ(r->error()->code(), kRequestTimedOutErrorType);
    }
  }
}

TEST_F(WireHTTPRequestTest, UntrustedCertificateFailsWithTheSSLTextUnlessValidationIsOff) {
  testing::TempDir dir;
  testing::TlsTestCertificate cert(dir.path());
  LoopbackHttpServer server({cert.certificateFile(), cert.privateKeyFile()});
  server.route("/s", ScriptedResponse::ok("secret"));

  // Neither trusts the certificate nor switches validation off, so the handshake has to fail. It
  // is reported as a general connection failure, with the certificate named in the text and the
  // cause kept as the underlying error.
  auto r = request(server.url("/s"));
  ASSERT_TRUE(runToEnd(r));
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->code(), kConnectionFailureErrorType);
  EXPECT_EQ(r->error()->localizedDescription(),
            "A connection failure occurred: SSL problem (Possible causes may include a "
            "bad/expired/self-signed certificate, clock set to wrong date)");
  ASSERT_TRUE(underlyingError(*r->error()));

  auto lax = request(server.url("/s"));
  lax->setValidatesSecureCertificate(false);
  ASSERT_TRUE(runToEnd(lax));
  EXPECT_FALSE(lax->error());
  EXPECT_EQ(body(*lax), "secret");

  auto trusted = request(server.url("/s"));
  // Validation stays on; the request is merely told which authority to accept. This differs from
  // the one before, which takes the certificate without checking it.
  trusted->setTrustedCertificatesPath(cert.caFile());
  ASSERT_TRUE(runToEnd(trusted));
  EXPECT_EQ(body(*trusted), "secret");
}

TEST_F(WireHTTPRequestTest, MissingURLAndPresetErrorFinishWithoutTraffic) {
  auto none = WireHTTPRequest::requestWithURL(std::nullopt);
  ASSERT_TRUE(runToEnd(none));
  ASSERT_TRUE(none->error());
  EXPECT_EQ(none->error()->code(), kUnableToCreateRequestErrorType);

  LoopbackHttpServer server;
  auto preset = request(server.url("/"));
  preset->setError(wireError(kFileManagementError, "set by the owner"));
  bool called = false;
  preset->setFailedBlock([&] { called = true; });
  preset->startAsynchronous();
  // An error set before the start makes the request finish without calling its failed block, so
  // the test polls the state. runToEnd() would wait for a callback that is not coming.
  ASSERT_TRUE(spinUntil([&] { return preset->isFinished(); }));
  settle(0.05);
  EXPECT_FALSE(called);
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace portico::http

namespace portico::http {
namespace {

// A cache that records what it is asked to forget.
class RecordingCache final : public WireCacheDelegate {
 public:
  void clearCachedResponsesForStoragePolicy(int32_t policy) override { cleared.push_back(policy); }
  // The policies in the order they were passed, one entry for each call, so both the number of
  // calls and their arguments can be checked.
  std::vector<int32_t> cleared;
};

TEST_F(WireHTTPRequestTest, ARunningRequestShowsTheIndicatorUntilShortlyAfterItEnds) {
  testing::LoopbackHttpServer server;
  server.route("/r", testing::ScriptedResponse::ok("r"));
  std::vector<bool> seen;
  // Called on each change of the views, so it notes the indicator's state at every change and
  // shows flicker, which a look at the end would miss.
  platform().application->setViewsChangedHandler(
      [&] { seen.push_back(platform().application->isNetworkActivityIndicatorVisible()); });
  ASSERT_TRUE(runToEnd(request(server.url("/r"))));
  // The indicator goes out some time after the request has ended, so its last recorded state is
  // awaited before the exact sequence, once on and once off, is compared.
  EXPECT_TRUE(spinUntil([&] { return !seen.empty() && !seen.back(); }));
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_FALSE(WireHTTPRequest::isNetworkInUse());
  // The handler writes to the local `seen`, so it is removed before that vector goes out of scope.
  platform().application->setViewsChangedHandler({});
}

TEST_F(WireHTTPRequestTest, ExpiryDatesComeFromTheAgeGivenCacheControlOrExpires) {
  testing::LoopbackHttpServer server;
  auto with = [](std::vector<std::pair<std::string, std::string>> headers) {
    testing::ScriptedResponse r = testing::ScriptedResponse::ok("x");
    r.headers = std::move(headers);
    return r;
  };
  // Written with capitals and spaces around the equals sign to show that the age is found
  // regardless of both.
  server.route("/age", with({{"Cache-Control", "public, Max-Age = 60"}}));
  server.route("/zero", with({{"Cache-Control", "max-age=0"},
                              {"Expires", "Sun, 06 Nov 1994 08:49:37 GMT"}}));
  server.route("/expires", with({{"Expires", "06 Nov 1994 08:49 GMT"}}));
  server.route("/none", with({{"Cache-Control", "no-cache"}}));
  server.route("/bad", with({{"Expires", "soon"}}));
  auto finished = [&](const char* path) {
    auto r = request(server.url(path));
    // Not an ASSERT, because that returns without a value, which a lambda returning the request
    // does not allow.
    EXPECT_TRUE(runToEnd(r)) << path;
    return r;
  };
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  struct Case {
    const char* path;
    double maxAge;
    std::optional<double> fromNow;  // seconds from now
    std::optional<double> at;       // a fixed date
  };
  // An age passed by the caller wins over the headers: 5 beats the server's 60, and -30 gives a
  // date in the past. With 0 the headers decide. A max-age of 0 leaves the matter to Expires, and
  // the date without seconds lies 37 seconds before the one with them. "no-cache" alone or an
  // unreadable date gives none.
  const Case cases[] = {
      {"/age", 0, 60, {}},           {"/age", 5, 5, {}},
      {"/zero", 0, {}, 784111777.0}, {"/expires", 0, {}, 784111740.0},
      {"/none", 0, {}, {}},          {"/none", -30, -30, {}},
      {"/bad", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.maxAge));
    auto r = finished(c.path);
    // The expiry is worked out from the current time, which moves on during the call. Readings
    // before and after give the bounds it must lie between.
    double before = now();
    std::optional<base::Date> expiry = WireHTTPRequest::expiryDateForRequest(*r, c.maxAge);
    double after = now();
    if (c.fromNow) {
      ASSERT_TRUE(expiry);
      EXPECT_GE(expiry->secondsSince1970, before + *c.fromNow);
      EXPECT_LE(expiry->secondsSince1970, after + *c.fromNow);
    } else if (c.at) {
      ASSERT_TRUE(expiry);
      EXPECT_EQ(expiry->secondsSince1970, *c.at);
    } else {
      EXPECT_FALSE(expiry);
    }
  }
}

// Servers name days and months in English whatever the user's language: under a German locale
// (which names December "Dez") their dates still read, German names are not taken for them, and
// no text, however wrong, ends anything but "no date".
TEST(WireHTTPRequestDateTest, DatesReadWithEnglishNamesUnderAGermanLocale) {
  portico::testing::CommaLocale german;
  // A fatal failure inside a called function leaves just that function. The macro ends this test
  // as well, so the dates are not read under the wrong locale.
  ASSERT_NO_FATAL_FAILURE(german.enter());
  // An offset is taken off to reach UTC: 10:11:12 +0130 is 08:41:12, which is 5400 seconds less
  // than the first row. Without seconds the time counts from the full minute, 12 less. Upper case,
  // missing spaces and extra spaces are accepted, but hour 24, day 32, a cut offset or an unknown
  // zone name give no date.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"Tue, 15 Dec 2026 10:11:12 GMT", 1797329472.0},
      {"tuesday, 15 DECEMBER 2026 10:11:12 UTC", 1797329472.0},
      {"  Tue,15 Dec 2026  10:11:12 GMT ", 1797329472.0},
      {"15 Dec 2026 10:11 GMT", 1797329460.0},
      {"Tue, 15 Dec 2026 10:11:12 +0130", 1797324072.0},
      {"Sun, 1 Mar 2026 00:00:00 Z", 1772323200.0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777.0},
      {"Di, 15 Dez 2026 10:11:12 GMT", std::nullopt},
      {"15 Dez 2026 10:11:12 GMT", std::nullopt},
      {"Tue, 15 Dec 2026 10:11:12 +ab12", std::nullopt},
      {"Tue, 15 Dec 2026 10:11:12 -1", std::nullopt},
      {"Tue, 15 Dec 2026 10:11:12 CET", std::nullopt},
      {"Tue, 15 Dec 2026 24:11:12 GMT", std::nullopt},
      {"Tue, 32 Dec 2026 10:11:12 GMT", std::nullopt},
      {"Tue, 15 Decx 2026 10:11:12 GMT", std::nullopt},
      {"Tue, 15 Dec 2026", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    std::optional<base::Date> date = WireHTTPRequest::dateFromRFC1123String(text);
    // Presence is compared first, and the value just when both sides have one, so a row that fails
    // does not read an empty optional and the rows after it still run.
    EXPECT_EQ(date.has_value(), expected.has_value()) << text;
    if (date && expected) {
      EXPECT_EQ(date->secondsSince1970, *expected) << text;
    }
  }
}

// A fractional age is read in the C form under a locale with a decimal comma.
TEST_F(WireHTTPRequestTest, TheAgeIsReadInTheCFormUnderACommaLocale) {
  testing::LoopbackHttpServer server;
  testing::ScriptedResponse response = testing::ScriptedResponse::ok("x");
  response.headers = {{"Cache-Control", "max-age=90.5"}};
  server.route("/age", response);
  auto r = request(server.url("/age"));
  ASSERT_TRUE(runToEnd(r));
  // Entered after the response has arrived, so what runs under the comma locale is the reading of
  // the age and not the exchange with the server.
  portico::testing::CommaLocale comma;
  ASSERT_NO_FATAL_FAILURE(comma.enter());
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::optional<base::Date> expiry = WireHTTPRequest::expiryDateForRequest(*r, 0);
  const double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(expiry);
  // A reader that followed the locale would stop at the point and see 90, half a second below this
  // bound.
  EXPECT_GE(expiry->secondsSince1970, before + 90.5);
  EXPECT_LE(expiry->secondsSince1970, after + 90.5);
}

TEST_F(WireHTTPRequestTest, ClearingTheSessionClearsTheDefaultCachesSessionResponses) {
  EXPECT_EQ(WireHTTPRequest::defaultCache(), nullptr);
  WireHTTPRequest::clearSession();  // no cache: nothing to ask
  auto cache = std::make_shared<RecordingCache>();
  WireHTTPRequest::setDefaultCache(cache);
  EXPECT_EQ(WireHTTPRequest::defaultCache(), cache);
  WireHTTPRequest::clearSession();
  // One entry for two calls of clearSession(): the first came before there was a cache to tell.
  EXPECT_EQ(cache->cleared, std::vector<int32_t>{0});
  EXPECT_TRUE(WireHTTPRequest::isMultitaskingSupported());
}

}  // namespace
}  // namespace portico::http
