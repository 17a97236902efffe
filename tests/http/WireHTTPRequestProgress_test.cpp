#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "http/WireHTTPRequest.h"
#include "http/WireHTTPRequestDelegate.h"
#include "tests/http/WireHTTPRequestFixture.h"

namespace portico::http {
namespace {

using testing::LoopbackHttpServer;
using testing::ScriptedResponse;

// What a progress delegate was told, in order.
struct ProgressRecord {
  std::vector<int64_t> received;
  std::vector<int64_t> sent;
  std::vector<int64_t> downloadSize;
  std::vector<int64_t> uploadSize;

  std::shared_ptr<WireProgressDelegate> delegate() {
    auto d = std::make_shared<WireProgressDelegate>();
    d->requestDidReceiveBytes = [this](WireHTTPRequest&, int64_t n) { received.push_back(n); };
    d->requestDidSendBytes = [this](WireHTTPRequest&, int64_t n) { sent.push_back(n); };
    d->requestIncrementDownloadSizeBy = [this](WireHTTPRequest&, int64_t n) {
      downloadSize.push_back(n);
    };
    d->requestIncrementUploadSizeBy = [this](WireHTTPRequest&, int64_t n) {
      uploadSize.push_back(n);
    };
    return d;
  }
};

int64_t totalOfSteps(const std::vector<int64_t>& values) {
  return std::accumulate(values.begin(), values.end(), int64_t{0});
}

// However the body is framed and however it is cut into reads, the increments a download reports
// add up to the size it announced, each one positive: a body of known length announces its
// length, one of unknown length counts as a single unit that is reported once it has ended.
TEST_F(WireHTTPRequestTest, DownloadIncrementsSumToItsSize) {
  struct Case {
    const char* name;
    ScriptedResponse::Framing framing;
    size_t size;
    bool announced;  // a length in the head
  };
  const Case cases[] = {
      {"length", ScriptedResponse::Framing::kContentLength, 700000, true},
      {"chunked", ScriptedResponse::Framing::kChunked, 300000, false},
      {"close", ScriptedResponse::Framing::kCloseDelimited, 300000, false},
      {"single", ScriptedResponse::Framing::kContentLength, 1, true},
  };
  LoopbackHttpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse response = ScriptedResponse::ok(std::string(c.size, 'b'));
    response.framing = c.framing;
    response.chunkSize = 4096;
    server.route(std::string("/") + c.name, response);
    ProgressRecord record;
    auto progress = record.delegate();
    auto r = request(server.url(std::string("/") + c.name));
    r->setDownloadProgressDelegate(progress);
    ASSERT_TRUE(runToEnd(r));
    settle(0.05);
    EXPECT_EQ(r->totalBytesRead(), c.size);
    const int64_t size = c.announced ? static_cast<int64_t>(c.size) : 1;
    EXPECT_EQ(totalOfSteps(record.downloadSize), size);
    EXPECT_EQ(totalOfSteps(record.received), size);
    for (int64_t n : record.received) EXPECT_GT(n, 0);
  }
}

// On a throttled link the first measurement of an upload is what the socket's send buffer took at
// once: the upload announces its whole size, then takes that buffer back from the size, and the
// bytes it reports as sent make up exactly the size that is left.
TEST_F(WireHTTPRequestTest, AThrottledUploadAnnouncesItsSizeAndTakesBackTheSendBuffer) {
  constexpr uint64_t kLimit = 16384;
  const std::string payload(3 * kLimit, 'u');
  LoopbackHttpServer server;
  server.setHandler([&](const testing::RecordedRequest& r) {
    return ScriptedResponse::ok(r.body == payload ? "intact" : "damaged");
  });
  WireHTTPRequest::setMaxBandwidthPerSecond(kLimit);
  ProgressRecord record;
  auto progress = record.delegate();
  auto upload = request(server.url("/put"));
  upload->appendPostData(base::Bytes(payload.begin(), payload.end()));
  upload->setUploadProgressDelegate(progress);
  const bool ended = runToEnd(upload, 30);
  WireHTTPRequest::setMaxBandwidthPerSecond(0);
  ASSERT_TRUE(ended);
  settle(0.05);
  EXPECT_EQ(bodyText(upload->responseData()), "intact");

  const int64_t size = static_cast<int64_t>(payload.size());
  ASSERT_EQ(record.uploadSize.size(), 2u);
  EXPECT_EQ(record.uploadSize[0], size);
  const int64_t buffered = -record.uploadSize[1];
  EXPECT_GT(buffered, 0);
  EXPECT_LT(buffered, size);
  EXPECT_EQ(totalOfSteps(record.sent), size - buffered);
  for (int64_t n : record.sent) EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace portico::http
