/*
 * Runs the exception logger over real HTTP against a loopback server and checks the requests it
 * makes: a form with the report, then an upload of the attachment, then a request linking the two.
 * The fixture connects logger, server and a fake run loop, and each test calls send, waits in
 * settle and inspects the recorded requests. The server's count keeps growing during a test, so
 * expected counts are cumulative. Time passes only when a test advances the loop's clock, which
 * lets the one-minute limit be tested without waiting. The last test reaches the same service
 * through HLAPIManager.
 */
#include "sdk/hallo/SDKExceptionLogger.h"

#include <gtest/gtest.h>

#include "base/Text.h"
#include "platform/device/DeviceProfile.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/text/TextEncoding.h"
#include "sdk/hallo/HLAPIManager.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

namespace portico::sdk::hallo {
namespace {

using portico::testing::LoopbackHttpServer;
using portico::testing::RecordedRequest;
using portico::testing::ScriptedResponse;

// The report form is posted in GB 18030 while the literals here are UTF-8, so a body must be
// decoded before it is compared. Undecodable input gives a marker text, which makes the comparison
// fail with a readable message.
std::string fromGB18030(const std::string& body) {
  auto text =
      platform::text::decode(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                             platform::text::Encoding::GB18030);
  return text ? *text : "<not GB 18030>";
}

// The logger against a loopback feedback service that answers a report id and an upload reply.
class SDKExceptionLoggerTest : public portico::testing::PlatformFixture {
 protected:
  SDKExceptionLoggerTest() {
    // The logger counts its minute on the loop's clock, which only the tests move: while the
    // loopback service, which shares a loaded machine with many other programs, has yet to
    // answer, the loop waits for it rather than jumping its clock to the URL loader's timers.
    loop().setIdleRealWait(std::chrono::seconds(30));
    // The handler reads the reply members when a request arrives, so a test can change them
    // between two sends. Other paths, including the final link request, get an empty success
    // reply.
    server_.setHandler([this](const RecordedRequest& r) {
      if (r.path() == "/ft/commentInner.fb") return ScriptedResponse::ok(reportReply_);
      if (r.path() == "/ft/file.fb") return ScriptedResponse::ok(uploadReply_, "application/json");
      return ScriptedResponse::ok("");
    });
    SDKExceptionLogger::Services services;
    services.mainRunLoop = platform().mainRunLoop;
    services.urlLoader = platform::net::CurlURLLoader::create();
    services.deviceProfile = std::make_shared<platform::DeviceProfile>("com.portico.demo");
    services.bundle = std::make_shared<platform::Bundle>(
        bundleFolder_.path(),
        base::Dictionary::make({{"CFBundleDisplayName", base::Value("Portico")},
                                {"CFBundleVersion", base::Value("1.0.0")}}));
    services.feedbackURL = server_.url("/");
    logger_ = std::make_unique<SDKExceptionLogger>(std::move(services));
  }

  // Waits until `count` requests arrived and the logger is idle again.
  void settle(size_t count) {
    // The count alone is not enough, because a request is counted before the logger has handled
    // its reply. A status of 0 shows that the exchange has ended.
    spinUntil([&] { return server_.requestCount() >= count && logger_->feedBackStatus() == 0; },
              std::chrono::seconds(30), "feedback requests");
    // Runs whatever is still queued, so that a surplus request has a chance to show up in the
    // count checks that follow.
    loop().runUntilIdle();
  }

  portico::testing::TempDir bundleFolder_;
  // With these defaults a report that has an attachment runs through all three requests: C42
  // becomes the report id and F7 the id of the uploaded file.
  std::string reportReply_ = "C42";
  std::string uploadReply_ = R"({"success":true,"fileId":"F7"})";
  LoopbackHttpServer server_;  // ends before the replies its handler reads go
  // Declared last and therefore destroyed first, while the server it talks to still exists.
  std::unique_ptr<SDKExceptionLogger> logger_;
};

// Follows one report through the whole exchange and pins the exact bytes, since the form layout,
// the multipart framing and the ids passed between the steps are all part of the protocol.
TEST_F(SDKExceptionLoggerTest, MediaReportUploadsTheThumbnailAndLinksIt) {
  message::HLMediaMessage media;
  media.title = std::string(513, 't');
  media.thumbData = base::Bytes(2000, 0xAB);
  logger_->send("webpage title 513 > 512", &media, "hlapp", false);
  settle(3);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/ft/commentInner.fb?cid");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  std::string form = fromGB18030(requests[0].body);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(form.rfind("feedbackId=16025&productId=29001&userName=HLSDK&title=IOS SDK "
                       "分享Log分享失败2.2&content=",
                       0),
            0u)
      << form;
  EXPECT_NE(form.find("&resolution=750 * 1334; iPhone/8.4; Portico/1.0.0"), std::string::npos)
      << form;
  std::string report =
      "OS:iOS8.4\ndevice:iPhone7,2\napp:hlapp,Portico,1.0.0\n sdkversion:2.2"
      "\n operation:HLMediaMessage\n data:{title:" +
      std::string(513, 't') + ",desc:nil}\n stacktrace:nil\n reason:webpage title 513 > 512";
  // Skips the nine characters of "&content=".
  size_t from = form.find("&content=") + 9;
  std::string content = form.substr(from, form.find("&resolution=") - from);
  // No separator may remain unescaped in the content. That is also why the search for
  // "&resolution=" above cannot stop inside the report text.
  EXPECT_EQ(content.find_first_of("!*'();:@&=+$,/?#[] \n"), std::string::npos);
  EXPECT_EQ(base::text::percentUnescape(content), report);

  EXPECT_EQ(requests[1].target, "/ft/file.fb?op=up");
  EXPECT_EQ(requests[1].header("Content-Type"),
            "multipart/form-data; boundary=---------------------------147378yjzmmhywcltrlf6641449");
  // In the body each delimiter is the boundary from the header with two more dashes in front, and
  // the closing one has two more at the end, as multipart requires.
  std::string head =
      "\r\n-----------------------------147378yjzmmhywcltrlf6641449\r\nContent-Disposition: "
      "form-data; name=\"Filedata\"; filename=\"dddd\"\r\nContent-Type: application/octet-stream; "
      "charset=UTF-8\r\n\r\n";
  EXPECT_EQ(requests[1].body,
            head + std::string(2000, '\xAB') +
                "\r\n-----------------------------147378yjzmmhywcltrlf6641449--\r\n");
  EXPECT_EQ(requests[2].target, "/ft/upCmtAttach.fb");
  // Joins both earlier replies: cid is the answer to the report, pictureId the fileId from the
  // upload.
  EXPECT_EQ(requests[2].body, "cid=C42&productId=29001&pictureId=F7");
  EXPECT_EQ(logger_->cid(), "C42");
}

// Tries a refusal that still carries a fileId, JSON that is not an object, and bytes that are not
// valid UTF-8. Each must end after the second request, with no link sent.
TEST_F(SDKExceptionLoggerTest, UploadReplyThatIsNotASuccessLinksNothing) {
  for (std::string reply : {std::string(R"({"success":false,"fileId":"F"})"), std::string("[]"),
                            std::string("\xFF\xFF")}) {
    SCOPED_TRACE(reply);
    uploadReply_ = reply;
    size_t before = server_.requestCount();
    message::HLImageObject image;
    image.imageData = base::Bytes{1, 2, 3};
    logger_->send("x", &image, "hlapp", false);
    settle(before + 2);
    EXPECT_EQ(server_.requestCount(), before + 2);
    // Moves past the one-minute limit, otherwise the next send would be suppressed and settle
    // would time out.
    loop().advance(std::chrono::seconds(61));
  }
  // An empty report id ends the exchange after step 1.
  reportReply_ = "";
  message::HLImageObject image;
  image.imageData = base::Bytes{1};
  size_t before = server_.requestCount();
  logger_->send("x", &image, "hlapp", false);
  settle(before + 1);
  EXPECT_EQ(server_.requestCount(), before + 1);
}

// Sends happen at 0, 30, 60, 61 and 122 seconds, and those at 30 and 60 are dropped. Exactly 60
// seconds is thus still too early. The send at 61 goes out, so a dropped report does not restart
// the minute.
TEST_F(SDKExceptionLoggerTest, OneReportPerMinute) {
  struct Step {
    int advance;
    bool posted;
  };
  int posted = 0;
  for (Step step :
       {Step{0, true}, Step{30, false}, Step{30, false}, Step{1, true}, Step{61, true}}) {
    loop().advance(std::chrono::seconds(step.advance));
    logger_->send("caught", nullptr, "hlapp", false);
    if (step.posted) ++posted;
    // After a dropped send the count is already reached, so this mainly runs the loop, giving a
    // wrongly sent request time to appear.
    settle(posted);
    EXPECT_EQ(server_.requestCount(), static_cast<size_t>(posted));
  }
  // No related object: no operation, data or stack trace, and nothing attached.
  std::string form = fromGB18030(server_.requests()[0].body);
  auto content = base::text::percentUnescape(form.substr(
      form.find("&content=") + 9, form.find("&resolution=") - form.find("&content=") - 9));
  EXPECT_EQ(
      content,
      "OS:iOS8.4\ndevice:iPhone7,2\napp:hlapp,Portico,1.0.0\n sdkversion:2.2\n reason:caught");
}

TEST_F(SDKExceptionLoggerTest, BigAttachmentAndWapLabel) {
  message::HLImageObject image;
  // An attachment of exactly the limit is already too big: the report is posted, but no upload
  // follows.
  image.imageData = base::Bytes(SDKExceptionLogger::kAttachmentLimit, 1);
  logger_->send("imageData too big", &image, "hlapp", true);
  settle(1);
  // Gives delayed work five more seconds to produce a second request before the count is checked.
  loop().advance(std::chrono::seconds(5));
  loop().runUntilIdle();
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_NE(fromGB18030(server_.requests()[0].body).find("title=wap分享Log分享失败2.2"),
            std::string::npos);
  EXPECT_EQ(logger_->feedBackStatus(), 0);
}

// Without a problem log of its own, the SDK sends its reports to the feedback service its
// registrations name.
TEST_F(SDKExceptionLoggerTest, HalloReportsGoToTheFeedbackServiceOfTheRegistrations) {
  HalloSettings settings = HalloSettings::fromRegistrations(
      base::Dictionary::make({{"HalloOwnAppId", base::Value("hallo-own")},
                              {"HalloFeedbackURL", base::Value(server_.url("/"))}}));
  EXPECT_EQ(settings.halloAppId, "hallo-own");
  HalloServices services;
  services.mainRunLoop = platform().mainRunLoop;
  services.urlLoader = platform::net::CurlURLLoader::create();
  services.deviceProfile = std::make_shared<platform::DeviceProfile>("com.portico.demo");
  HLAPIManager manager(std::move(services), std::move(settings));
  manager.log("a report", nullptr);
  // settle cannot be used here, because it watches the fixture's logger_ and this report is sent
  // by the manager.
  spinUntil([&] { return server_.requestCount() >= 1; }, std::chrono::seconds(30), "the report");
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests()[0].target, "/ft/commentInner.fb?cid");
}

}  // namespace
}  // namespace portico::sdk::hallo
