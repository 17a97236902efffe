/*
 * Covers the work a share waits for before it goes to Koko, along with the presence query and the
 * image scaling. A share with a preview address returns 7 at once, and the download then runs
 * against a scripted web server while the test drives the loop. An image, an unusable answer or
 * the time-out each lead to the send. Several tests run the loop a few rounds more after the first
 * result, to catch a second one. The checks on context().tasks() show that the single task slot is
 * given back.
 */
#include "sdk/koko_message/KokoApiTask.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/media/Image.h"
#include "tests/sdk/koko_message/KokoMessageFixture.h"
#include "tests/support/GifFile.h"

namespace portico::sdk::koko_message {
namespace {

// Returned as a string because scripted responses take their body in that form and previewOf()
// returns the same type.
std::string pngBytes(uint32_t width = 4, uint32_t height = 4) {
  auto image = platform::Image::fromRGBA(width, height, base::Bytes(width * height * 4, 200));
  auto png = image->PNGRepresentation();
  return std::string(png->begin(), png->end());
}

class KokoApiTaskTest : public KokoMessageFixture {
 protected:
  void SetUp() override {
    loop().setIdleRealWait(std::chrono::seconds(2));
    registerApp();
    installKoko();
  }
  // The preview is passed as an address and not as bytes, which is what makes the send wait for a
  // download.
  std::shared_ptr<KokoBaseReq> linkWithPreviewAt(const std::string& preview,
                                                 std::string title = "News") {
    return SendMessageToKokoReq::reqWithContent(KokoApiNewsObject::objectWithURL(
        platform::net::URL::parse("http://news.example/a"), std::move(title), "Body",
        platform::net::URL::parse(preview)));
  }
  // The preview image bytes Koko found beside the n-th URL (none when absent).
  std::optional<std::string> previewOf(size_t n) {
    // The index is not checked, so call waitForOpened() first. Each later level may be missing,
    // and any gap ends in "no preview" instead of a null access.
    base::DictionaryRef large = koko_->opened()[n].generalLargeData.asDictionary();
    base::DictionaryRef root = large ? large->get("root").asDictionary() : nullptr;
    const base::Value* data = root ? root->find("previewimagedata") : nullptr;
    if (!data || !data->asData()) return std::nullopt;
    return std::string(data->asData()->begin(), data->asData()->end());
  }
  void waitForOpened(size_t count) {
    // "At least" keeps an extra send from hanging the wait; tests that care about duplicates
    // compare the exact size afterwards.
    spinUntil([&] { return koko_->opened().size() >= count; }, std::chrono::seconds(60),
              "Koko opened");
  }
};

TEST_F(KokoApiTaskTest, ImagePreviewIsFetchedAndTheShareSentOnce) {
  const std::string png = pngBytes();
  web_.route("/p.png", testing::ScriptedResponse::ok(png, "image/png"));
  EXPECT_EQ(facade().sendReq(linkWithPreviewAt(web_.url("/p.png"))), 7);
  // The 7 only says that the send is deferred: nothing may have reached Koko yet.
  EXPECT_TRUE(koko_->opened().empty());
  waitForOpened(1);
  for (int i = 0; i < 5; ++i) loop().runUntilIdle();
  ASSERT_EQ(koko_->opened().size(), 1u);
  // The link keeps the original address even though the downloaded bytes travel beside it on the
  // pasteboard.
  EXPECT_EQ(koko_->opened()[0].decoded.at("previewimageUrl"), web_.url("/p.png"));
  EXPECT_EQ(previewOf(0), png);
  EXPECT_EQ(web_.requestCount(), 1u);
  EXPECT_EQ(context().tasks().running(), nullptr);
}

// A preview image of 2 MB is more than Koko takes (1 MiB): the resend fails the link check, so
// nothing reaches Koko and Koko will never answer; the caller hears that failure once instead.
TEST_F(KokoApiTaskTest, APreviewTooLargeForKokoReportsTheFailedSendOnce) {
  // Noise does not compress: 820 x 640 RGBA pixels make a PNG of about 2 MB.
  base::Bytes pixels(820 * 640 * 4);
  // The fixed seed gives the same pixels on every run, and the unsigned arithmetic wraps in a
  // defined way. The top byte is used because the low bits of such a generator repeat after short
  // periods.
  uint32_t state = 12345;
  for (uint8_t& byte : pixels) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  auto png = platform::Image::fromRGBA(820, 640, pixels)->PNGRepresentation();
  ASSERT_TRUE(png.ok());
  // Guards the premise of the test. The 820 x 640 x 4 = 2099200 bytes of noise must stay well
  // above the limit of 1048576 after PNG encoding, or the send would succeed.
  ASSERT_GT(png->size(), 2'000'000u);
  web_.route("/big.png",
             testing::ScriptedResponse::ok(std::string(png->begin(), png->end()), "image/png"));
  std::vector<int32_t> heard;
  // The immediate result and the final one are separate: 7 comes back now, and the callback brings
  // the real code once the resend has been tried.
  EXPECT_EQ(facade().sendReqReportingDeferred(linkWithPreviewAt(web_.url("/big.png")), false,
                                              [&](int32_t code) { heard.push_back(code); }),
            7);
  spinUntil([&] { return !heard.empty(); }, std::chrono::seconds(60), "the deferred send");
  for (int i = 0; i < 5; ++i) loop().runUntilIdle();
  // Comparing the whole vector checks both the code and that it was reported just once, even after
  // the extra loop rounds.
  EXPECT_EQ(heard, std::vector<int32_t>{kKokoMessageInvalid});
  EXPECT_TRUE(koko_->opened().empty());
  // A failed send must free the slot too, or the share below would wait forever.
  EXPECT_EQ(context().tasks().running(), nullptr);
  // A preview that fits is sent, and the caller hears that it went.
  web_.route("/p.png", testing::ScriptedResponse::ok(pngBytes(), "image/png"));
  heard.clear();
  EXPECT_EQ(facade().sendReqReportingDeferred(linkWithPreviewAt(web_.url("/p.png")), false,
                                              [&](int32_t code) { heard.push_back(code); }),
            7);
  waitForOpened(1);
  // No more loop rounds are run here, so the report must have come by the time the opened URL is
  // seen.
  EXPECT_EQ(heard, std::vector<int32_t>{kKokoSendOK});
}

TEST_F(KokoApiTaskTest, APageThatIsNoImageSendsTheShareWithoutPreview) {
  web_.route("/page", testing::ScriptedResponse::ok("<html>hi</html>", "text/html"));
  EXPECT_EQ(facade().sendReq(linkWithPreviewAt(web_.url("/page"))), 7);
  waitForOpened(1);
  EXPECT_EQ(previewOf(0), std::nullopt);
  // Content that is not an image costs only the preview bytes; the address itself stays in the
  // link.
  EXPECT_EQ(koko_->opened()[0].decoded.at("previewimageUrl"), web_.url("/page"));
}

TEST_F(KokoApiTaskTest, AStalledDownloadSendsOnceAtTheTimeOutAndLateBytesAreIgnored) {
  KokoApiPreviewTask::setTimeout(std::nullopt);  // the SDK's own
  std::promise<void> release;
  // A shared future can be copied into the handler, which an ordinary future cannot.
  std::shared_future<void> released = release.get_future().share();
  const std::string png = pngBytes();
  web_.setHandler([released, png](const testing::RecordedRequest&) {
    // The wait is bounded so that the server's handler returns even if the test never gets as far
    // as releasing it.
    released.wait_for(std::chrono::seconds(30));
    return testing::ScriptedResponse::ok(png, "image/png");
  });
  auto start = loop().now();
  EXPECT_EQ(facade().sendReq(linkWithPreviewAt(web_.url("/slow.png"))), 7);
  waitForOpened(1);
  // Measured on the loop's own clock: the send must not happen before five seconds have passed.
  EXPECT_GE(loop().now() - start, platform::seconds(5));
  EXPECT_EQ(previewOf(0), std::nullopt);
  // Released only after the share has gone out, which makes the answer a late one.
  release.set_value();
  // The late answer finds no request waiting for it.
  loop().advance(platform::seconds(10));
  for (int i = 0; i < 5; ++i) loop().runUntilIdle();
  // Still one: the image that came after the time-out must not trigger a second send.
  EXPECT_EQ(koko_->opened().size(), 1u);
}

TEST_F(KokoApiTaskTest, TwoQuickSharesAreBothSentInOrder) {
  const std::string png = pngBytes();
  web_.route("/p.png", testing::ScriptedResponse::ok(png, "image/png"));
  EXPECT_EQ(facade().sendReq(linkWithPreviewAt(web_.url("/p.png"), "first")), 7);
  // No loop round has run since the first call, so that share is still unfinished and this one has
  // to wait its turn. It is deferred with the same 7, not refused.
  EXPECT_EQ(facade().sendReq(linkWithPreviewAt(web_.url("/p.png"), "second")), 7);
  waitForOpened(2);
  EXPECT_EQ(koko_->opened()[0].decoded.at("title"), "first");
  EXPECT_EQ(koko_->opened()[1].decoded.at("title"), "second");
  EXPECT_EQ(previewOf(1), png);
  EXPECT_EQ(context().tasks().waitingCount(), 0u);
}

TEST_F(KokoApiTaskTest, AFilePreviewIsNeverRead) {
  const std::filesystem::path secret = home() / "secret.png";
  // The file exists and holds a valid PNG, so a missing preview can only come from the address
  // being a file address. The share itself still goes out.
  std::ofstream(secret, std::ios::binary) << pngBytes();
  EXPECT_EQ(facade().sendReq(linkWithPreviewAt("file://" + secret.string())), 7);
  waitForOpened(1);
  EXPECT_EQ(previewOf(0), std::nullopt);
}

TEST_F(KokoApiTaskTest, ScaleImageToFit) {
  // 1000 × 500: left half black, middle 500 columns white, right quarter black.
  base::Bytes rgba(1000 * 500 * 4, 0);
  for (uint32_t y = 0; y < 500; ++y) {
    // Pixels lie row by row, four bytes each, so (x, y) starts at (y * 1000 + x) * 4. Columns 250
    // to 749 are white and the rest black, which shows later which part of the width was kept.
    for (uint32_t x = 0; x < 1000; ++x) {
      uint8_t* p = &rgba[(y * 1000 + x) * 4];
      bool middle = x >= 250 && x < 750;
      p[0] = p[1] = p[2] = middle ? 255 : 0;
      p[3] = 255;
    }
  }
  auto wide = std::make_shared<const platform::Image>(
      *platform::Image::fromRGBA(1000, 500, std::move(rgba)));
  // The height sets the scale: 500 becomes 140 at 0.28, and the width becomes 280. Cutting the
  // middle 140 columns keeps source columns 250 to 749, so the result is all white. Squeezing the
  // whole width, or cutting from the left, would leave black.
  auto fitted = KokoApiScaleImageToFit(wide, 140, 140);
  ASSERT_NE(fitted, nullptr);
  EXPECT_EQ(fitted->pixelWidth(), 140u);
  EXPECT_EQ(fitted->pixelHeight(), 140u);
  // The samples lie near both edges and in the centre of row 70. The threshold of 200 leaves room
  // for blending at the borders.
  for (uint32_t x : {2u, 70u, 137u}) EXPECT_GT(fitted->rgba()[(70 * 140 + x) * 4], 200) << x;

  auto small = std::make_shared<const platform::Image>(
      *platform::Image::fromRGBA(100, 80, base::Bytes(100 * 80 * 4, 1)));
  // An image that already fits comes back as the same object, without a copy.
  EXPECT_EQ(KokoApiScaleImageToFit(small, 140, 140), small);

  auto tall = std::make_shared<const platform::Image>(
      *platform::Image::fromRGBA(100, 300, base::Bytes(100 * 300 * 4, 9)));
  // The width of 100 fits within 140, so nothing is scaled; the height is cut from 300 to 140.
  auto cut = KokoApiScaleImageToFit(tall, 140, 140);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->pixelWidth(), 100u);
  EXPECT_EQ(cut->pixelHeight(), 140u);
  EXPECT_EQ(KokoApiScaleImageToFit(nullptr, 140, 140), nullptr);
  // A negative size gives null, as a missing image does, so callers must check the result.
  EXPECT_EQ(KokoApiScaleImageToFit(tall, -1, 140), nullptr);
}

TEST_F(KokoApiTaskTest, PresenceAnswerReachesTheDelegate) {
  web_.setHandler([](const testing::RecordedRequest& request) {
    EXPECT_EQ(request.target, "/getonline?Type=1&1111111111:2222222222:3333333333:");
    // Three numbers are asked about but two statuses come back: the last piece ends in 2 and is
    // left out.
    return testing::ScriptedResponse::ok("11111111111;22222222220;33333333332;");
  });
  // The answer comes after the call has returned, so the delegate is handed over as a shared
  // pointer.
  auto delegate = std::make_shared<KokoApiInterfaceDelegate>();
  std::vector<std::map<std::string, std::string>> answers;
  delegate->isOnlineResponse = [&](const std::map<std::string, std::string>& statuses) {
    answers.push_back(statuses);
  };
  facade().getKokoUinOnlineStatues({"1111111111", "2222222222", "3333333333"}, delegate);
  spinUntil([&] { return !answers.empty(); }, std::chrono::seconds(60), "presence");
  EXPECT_EQ(answers[0],
            (std::map<std::string, std::string>{{"1111111111", "YES"}, {"2222222222", "NO"}}));
  // The query is also reported once, under type 15.
  EXPECT_EQ(reportsSinceLastCall({"report_type=15"}).size(), 1u);
}

TEST_F(KokoApiTaskTest, AFailedPresenceQueryCallsNothingAndFreesTheSlot) {
  KokoMessageSettings closed = settings();
  // A loopback port on which nothing normally listens, so the connection fails without a scripted
  // answer.
  closed.presenceURL = "http://127.0.0.1:1";
  settings_ = closed;
  // The old context was set up with the earlier settings, so it and the facade are dropped and the
  // registration is repeated under the new ones.
  context_.reset();
  facade_.reset();
  registerApp();
  installKoko();
  auto delegate = std::make_shared<KokoApiInterfaceDelegate>();
  bool called = false;
  delegate->isOnlineResponse = [&](const std::map<std::string, std::string>&) { called = true; };
  facade().getKokoUinOnlineStatues({"1"}, delegate);
  loop().runUntilIdle();
  // A failure makes no callback that could be waited for, so the test watches for the task slot to
  // become free.
  spinUntil([&] { return context().tasks().running() == nullptr; }, std::chrono::seconds(120),
            "failed presence");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace portico::sdk::koko_message
