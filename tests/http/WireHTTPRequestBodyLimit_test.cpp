// The bound on what a request keeps of a response body in memory, against hostile servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "http/WireHTTPRequest.h"
#include "tests/http/WireHTTPRequestFixture.h"
#include "tests/support/FileBytes.h"

namespace portico::http {
namespace {

using testing::deflated;
using testing::LoopbackHttpServer;
using testing::ScriptedResponse;

constexpr uint64_t kDefaultLimit = WireHTTPRequest::kDefaultMaximumResponseBodySize;

// The finish and fail reports a request made.
struct Reports {
  int finished = 0;
  int failed = 0;
};

class WireHTTPRequestBodyLimitTest : public WireHTTPRequestTest {
 protected:
  // Runs `r` to its end, and a moment longer to see that nothing more is reported.
  Reports runAndCount(const std::shared_ptr<WireHTTPRequest>& r) {
    auto reports = std::make_shared<Reports>();
    auto delegate = std::make_shared<WireHTTPRequestDelegate>();
    delegate->requestFinished = [reports](WireHTTPRequest&) { ++reports->finished; };
    delegate->requestFailed = [reports](WireHTTPRequest&) { ++reports->failed; };
    r->setDelegate(delegate);
    EXPECT_TRUE(runToEnd(r));
    settle(0.1);
    return *reports;
  }

  // Expects `r` to have failed once, with the connection-failure error naming `limit`, holding
  // nothing of the body.
  static void expectTooLarge(const WireHTTPRequest& r, const Reports& reports, uint64_t limit,
                             const std::string& label) {
    EXPECT_EQ(reports.failed, 1) << label;
    EXPECT_EQ(reports.finished, 0) << label;
    ASSERT_TRUE(r.error()) << label;
    EXPECT_EQ(r.error()->domain(), kWireHTTPRequestErrorDomain) << label;
    EXPECT_EQ(r.error()->code(), kConnectionFailureErrorType) << label;
    EXPECT_EQ(r.error()->localizedDescription(),
              "A connection failure occurred: the response body is larger than " +
                  std::to_string(limit) + " bytes")
        << label;
    EXPECT_FALSE(r.rawResponseData()) << label;
    EXPECT_FALSE(r.responseData()) << label;
  }
};

ScriptedResponse gzipped(std::string body) {
  ScriptedResponse r = ScriptedResponse::ok(std::move(body));
  r.headers = {{"Content-Encoding", "gzip"}};
  return r;
}

ScriptedResponse endless(ScriptedResponse r) {
  r.action = ScriptedResponse::Action::kEndless;
  return r;
}

// Hostile servers under the default limit: a chunked body that never ends, gzip bombs (64 KiB on
// the wire, 64 MiB decoded) inflated as they come or kept compressed, an endless gzip body whose
// compressed stream ended long ago, and a length announced far past the limit whose body never
// comes. Each request fails once, stops reading (what it read stays put), and the engine goes on
// serving the same server on a fresh connection.
TEST_F(WireHTTPRequestBodyLimitTest, HostileBodiesFailOnceAndStopBeingRead) {
  LoopbackHttpServer server;
  const std::string bomb = deflated(std::string(size_t{1} << 20, '\0'), 31, 64);
  server.route("/endless", endless(ScriptedResponse::ok(std::string(65536, 'x'))));
  server.route("/bomb", gzipped(bomb));
  server.route("/trailing", endless(gzipped(deflated("short", 31) + std::string(65536, 'j'))));
  ScriptedResponse announced;
  announced.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nabc";
  server.route("/announced", announced);
  server.route("/fine", ScriptedResponse::ok("fine"));

  struct Case {
    const char* path;
    bool waitToInflate;
  };
  for (Case c : {Case{"/endless", true}, Case{"/bomb", true}, Case{"/bomb", false},
                 Case{"/trailing", true}, Case{"/announced", true}}) {
    const std::string label = std::string(c.path) + " wait " + std::to_string(c.waitToInflate);
    auto r = request(server.url(c.path));
    r->setShouldWaitToInflateCompressedResponses(c.waitToInflate);
    Reports reports = runAndCount(r);
    expectTooLarge(*r, reports, kDefaultLimit, label);
    // Reading ended with the failure: at most one block past the limit came in.
    const uint64_t read = r->totalBytesRead();
    EXPECT_LE(read, kDefaultLimit + 262144) << label;
    settle(0.1);
    EXPECT_EQ(r->totalBytesRead(), read) << label;

    auto after = request(server.url("/fine"));
    ASSERT_TRUE(runToEnd(after)) << label;
    EXPECT_EQ(bodyText(after->responseData()), "fine") << label;
  }
}

// A small limit set on the request, met exactly and passed by one byte: counted after decoding,
// across reads of any size (one chunk, 7-byte chunks, a byte at a time from a trickling server),
// and checked against an announced length before the body is read.
TEST_F(WireHTTPRequestBodyLimitTest, TheLimitIsCountedToTheByteAfterDecoding) {
  LoopbackHttpServer server;
  constexpr uint64_t kLimit = 100;
  auto chunked = [](size_t n, size_t chunkSize) {
    ScriptedResponse r = ScriptedResponse::ok(std::string(n, 'c'));
    r.framing = ScriptedResponse::Framing::kChunked;
    r.chunkSize = chunkSize;
    return r;
  };
  // Without a length, so that nothing is announced and the bytes are counted as they come.
  auto trickled = [](size_t n) {
    ScriptedResponse r = ScriptedResponse::ok(std::string(n, 't'));
    r.framing = ScriptedResponse::Framing::kCloseDelimited;
    r.trickle = std::chrono::milliseconds(1);
    return r;
  };
  struct Case {
    std::string name;
    ScriptedResponse response;
    bool waitToInflate;
    bool fits;
  };
  std::vector<Case> cases;
  for (size_t n : {kLimit, kLimit + 1}) {
    const bool fits = n == kLimit;
    const std::string size = std::to_string(n);
    cases.push_back({"one chunk " + size, chunked(n, 0), true, fits});
    cases.push_back({"7-byte chunks " + size, chunked(n, 7), true, fits});
    cases.push_back({"trickled " + size, trickled(n), true, fits});
    cases.push_back({"announced " + size, ScriptedResponse::ok(std::string(n, 'a')), true, fits});
    // A few dozen bytes on the wire that decode to the size.
    for (bool wait : {true, false}) {
      cases.push_back({"gzip " + size, gzipped(deflated(std::string(n, 'z'), 31)), wait, fits});
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string label = c.name + " wait " + std::to_string(c.waitToInflate);
    const std::string path = "/case" + std::to_string(i);
    server.route(path, c.response);
    auto r = request(server.url(path));
    r->setMaximumResponseBodySize(kLimit);
    r->setShouldWaitToInflateCompressedResponses(c.waitToInflate);
    Reports reports = runAndCount(r);
    if (c.fits) {
      EXPECT_EQ(reports.finished, 1) << label;
      EXPECT_FALSE(r->error()) << label;
      ASSERT_TRUE(r->responseData()) << label;
      EXPECT_EQ(r->responseData()->size(), kLimit) << label;
    } else {
      expectTooLarge(*r, reports, kLimit, label);
      // A body announced past the limit is refused on its head: none of it is read.
      if (c.name.starts_with("announced")) {
        EXPECT_EQ(r->totalBytesRead(), 0u) << label;
      }
    }
  }
}

// Only a body kept in memory is bounded: a file download (plain, or a gzip body inflated into the
// file), a body handed to a data block and a HEAD response announcing a long body all go through
// under a limit they pass.
TEST_F(WireHTTPRequestBodyLimitTest, BodiesNotKeptInMemoryAreNotBounded) {
  LoopbackHttpServer server;
  const std::string plain(5000, 'p');
  const std::string decoded(size_t{1} << 20, 'g');
  server.route("/plain", ScriptedResponse::ok(plain));
  server.route("/gz", gzipped(deflated(decoded, 31)));
  constexpr uint64_t kLimit = 1000;
  testing::TempDir dir;

  for (bool wait : {true, false}) {
    for (const char* path : {"/plain", "/gz"}) {
      const std::string label = std::string(path) + " wait " + std::to_string(wait);
      const std::string file = (dir / ("out" + std::to_string(wait))).string();
      auto r = request(server.url(path));
      r->setMaximumResponseBodySize(kLimit);
      r->setShouldWaitToInflateCompressedResponses(wait);
      r->setDownloadDestinationPath(file);
      ASSERT_TRUE(runToEnd(r)) << label;
      EXPECT_FALSE(r->error()) << label;
      EXPECT_EQ(testing::readFile(file), path == std::string("/plain") ? plain : decoded) << label;
    }
  }

  auto taken = request(server.url("/plain"));
  taken->setMaximumResponseBodySize(kLimit);
  std::string received;
  taken->setDataReceivedBlock(
      [&received](const base::Bytes& b) { received.append(b.begin(), b.end()); });
  ASSERT_TRUE(runToEnd(taken));
  settle(0.05);
  EXPECT_FALSE(taken->error());
  EXPECT_EQ(received, plain);

  auto head = request(server.url("/plain"));
  head->setRequestMethod("HEAD");
  head->setMaximumResponseBodySize(kLimit);
  ASSERT_TRUE(runToEnd(head));
  EXPECT_FALSE(head->error());
  EXPECT_EQ(head->contentLength(), plain.size());
}

// A body inflated as it comes and not kept in memory goes on a bounded piece at a time, however
// much one read block of it decodes to: a data block gets every byte of a gzip bomb (a 256 KiB
// block of it decodes to about 256 MB) in pieces of at most 256 KiB, and a download gets the
// whole decoded file, with the raw bytes read counted as they were.
TEST_F(WireHTTPRequestBodyLimitTest, InflatedBodiesNotKeptInMemoryGoOnInBoundedPieces) {
  LoopbackHttpServer server;
  constexpr size_t kDecoded = size_t{64} << 20;
  const std::string bomb = deflated(std::string(size_t{1} << 20, '\0'), 31, kDecoded >> 20);
  server.route("/bomb", gzipped(bomb));

  auto taken = request(server.url("/bomb"));
  taken->setShouldWaitToInflateCompressedResponses(false);
  uint64_t total = 0;
  size_t largest = 0;
  bool allZero = true;
  taken->setDataReceivedBlock([&](const base::Bytes& b) {
    largest = std::max(largest, b.size());
    total += b.size();
    allZero = allZero && (b.empty() || (b.front() == 0 && b.back() == 0));
  });
  ASSERT_TRUE(runToEnd(taken));
  settle(0.05);
  EXPECT_FALSE(taken->error());
  EXPECT_EQ(total, kDecoded);
  EXPECT_LE(largest, size_t{262144});
  EXPECT_TRUE(allZero);
  EXPECT_EQ(taken->totalBytesRead(), bomb.size());

  testing::TempDir dir;
  const std::string file = (dir / "bomb").string();
  auto downloaded = request(server.url("/bomb"));
  downloaded->setShouldWaitToInflateCompressedResponses(false);
  downloaded->setDownloadDestinationPath(file);
  ASSERT_TRUE(runToEnd(downloaded));
  EXPECT_FALSE(downloaded->error());
  EXPECT_EQ(downloaded->totalBytesRead(), bomb.size());
  const std::string written = testing::readFile(file);
  EXPECT_EQ(written.size(), kDecoded);
  EXPECT_EQ(written.find_first_not_of('\0'), std::string::npos);
}

// A data block is handed at most 1 MiB of an inflated body before the main thread has taken it:
// a block that cancels the request on its first piece gets no more than that, where a read block
// of the bomb decodes to hundreds of times as much.
TEST_F(WireHTTPRequestBodyLimitTest, InflationWaitsForTheMainThreadToTakeWhatItWasHanded) {
  LoopbackHttpServer server;
  server.route("/bomb", gzipped(deflated(std::string(size_t{1} << 20, '\0'), 31, 256)));
  auto r = request(server.url("/bomb"));
  r->setShouldWaitToInflateCompressedResponses(false);
  uint64_t total = 0;
  r->setDataReceivedBlock([&](const base::Bytes& b) {
    if (total == 0 && !b.empty()) r->cancel();
    total += b.size();
  });
  Reports reports = runAndCount(r);
  EXPECT_EQ(reports.failed, 1);
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->code(), kRequestCancelledErrorType);
  EXPECT_GT(total, 0u);
  EXPECT_LE(total, uint64_t{1} << 20);
}

// The default holds 32 MiB and not a byte more; a caller that needs more raises it on the
// request, and a copy of the request keeps the raised limit.
TEST_F(WireHTTPRequestBodyLimitTest, TheDefaultLimitCanBeRaisedPerRequest) {
  LoopbackHttpServer server;
  ScriptedResponse big = ScriptedResponse::ok(std::string(kDefaultLimit + 1, 'b'));
  big.framing = ScriptedResponse::Framing::kChunked;
  big.chunkSize = size_t{1} << 20;
  server.route("/big", big);

  auto byDefault = request(server.url("/big"));
  Reports reports = runAndCount(byDefault);
  expectTooLarge(*byDefault, reports, kDefaultLimit, "default");

  auto raised = request(server.url("/big"));
  raised->setMaximumResponseBodySize(kDefaultLimit + 1);
  auto copied = raised->copy();
  for (const auto& r : {raised, copied}) {
    ASSERT_TRUE(runToEnd(r));
    EXPECT_FALSE(r->error());
    ASSERT_TRUE(r->rawResponseData());
    EXPECT_EQ(r->rawResponseData()->size(), kDefaultLimit + 1);
  }
}

}  // namespace
}  // namespace portico::http
