/*
 * Feeds a capture reader made-up frames under a hand-set clock and checks what reaches its
 * delegate, its state word, its frame timing and the log. The fixture collects delivered images,
 * tracked symbol sets and rate reports in vectors. Deliveries are posted to the main loop, so they
 * show up there only once that loop has run. One test goes through a fake camera session instead,
 * and the last leaves the reader out to check how an NV12 image becomes a picture on a shared
 * conversion queue.
 */
#include "barcode/ScanCaptureReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "barcode/ScanCVImage.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/fake/FakeCaptureSystem.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/barcode/BarcodeFixtures.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlatformFixture.h"

namespace portico::barcode {
namespace {

using platform::PixelBuffer;
using platform::SampleBuffer;

// A frame of `picture` at 640 × 480.
SampleBuffer frameOf(const platform::Image& picture) {
  // The invalid-sample cases further down show what the reader insists on: a first value of 1, a
  // true second value and a buffer that is not null.
  return SampleBuffer{1, true, true, PixelBuffer::fromImage(picture, 640, 480)};
}

SampleBuffer blankFrame(uint32_t w = 640, uint32_t h = 480) {
  base::Bytes rgba(uint64_t(w) * h * 4, 255);
  return SampleBuffer{1, true, true,
                      PixelBuffer::fromImage(*platform::Image::fromRGBA(w, h, rgba), w, h)};
}

// Counts matching lines, because a mere presence check could not tell one conversion from two.
size_t countLines(const testing::LogCapture& log, std::string_view text) {
  size_t n = 0;
  for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

class ScanCaptureReaderTest : public testing::PlatformFixture {
 protected:
  ScanCaptureReaderTest() {
    // The reader asks this lambda for the time, so gaps and frame rates are exact and need no
    // waiting.
    reader = ScanCaptureReader::create(platform().mainRunLoop, [this] { return now.load(); });
    delegate->didReadNewSymbolsFromImage = [this](ScanCaptureReader&,
                                                  const std::shared_ptr<ScanImage>& image) {
      results.push_back(image);
    };
    delegate->didTrackSymbols = [this](ScanCaptureReader&,
                                       const std::shared_ptr<ScanSymbolSet>& set) {
      tracked.push_back(set);
    };
    reader->setCaptureDelegate(delegate);
    reader->setFramesPerSecondObserver([this] { fpsReports.push_back(reader->framesPerSecond()); });
  }

  // Runs the frame path for `sample` at host time `at`, then the main loop's posted calls.
  void frame(double at, const SampleBuffer& sample) {
    now = at;
    reader->captureOutput(sample);
    // Without this a result would stay pending and the following frame would be dropped.
    loop().runUntilIdle();
  }

  // Atomic because with a capture session the reader works on a queue of its own and may read the
  // clock from there.
  std::atomic<double> now{100.0};
  std::shared_ptr<ScanCaptureReader> reader;
  std::shared_ptr<ScanCaptureDelegate> delegate = std::make_shared<ScanCaptureDelegate>();
  std::vector<std::shared_ptr<ScanImage>> results;
  std::vector<std::shared_ptr<ScanSymbolSet>> tracked;
  std::vector<double> fpsReports;
};

TEST_F(ScanCaptureReaderTest, FrameTimingRestartsAfterAGapAndReportsTheRateOncePerSecond) {
  reader->setEnableReader(true);
  frame(100.0, blankFrame());
  frame(102.5, blankFrame());  // 2.5 s gap: the window restarts
  // Two frames 2.5 s apart give half the gap, 2.5 / 2 = 1.25.
  EXPECT_DOUBLE_EQ(reader->frameInterval(), 1.25);
  EXPECT_TRUE(fpsReports.empty());
  double t = 102.5;
  // The clock advances before each frame, so the last one comes at 102.5 + 75 / 30 = 105.0. That
  // span holds two full seconds but not a third.
  for (int i = 0; i < 75; ++i) frame(t += 1.0 / 30, blankFrame());
  EXPECT_NEAR(reader->frameInterval(), 1.0 / 30, 1e-6);
  // 75 frames over 2.5 s: two reports, the second close to 30 fps.
  ASSERT_EQ(fpsReports.size(), 2u);
  EXPECT_NEAR(fpsReports.back(), 30, 0.01);
  EXPECT_EQ(reader->size(), (platform::Size{640, 480}));
}

TEST_F(ScanCaptureReaderTest, APendingResultDropsFramesUntilTheDelegateReturns) {
  reader->setEnableCache(false);
  reader->setEnableReader(true);
  SampleBuffer qr = frameOf(test::qrPicture("hello", {640, 480, 200, 120, 4}));
  now = 1;
  // Called directly, not through frame(), so that the posted delivery stays in the loop and the
  // pending bit can be seen: 1 for enabled plus 2 for pending makes 3.
  reader->captureOutput(qr);
  EXPECT_EQ(reader->state(), 3u);  // enabled, pending
  reader->captureOutput(qr);       // dropped: not even counted
  reader->captureOutput(qr);
  // The buffer is unlocked before the delegate has run, so a waiting result keeps no lock on it.
  EXPECT_EQ(qr.imageBuffer->lockCount(), 0);
  loop().runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(reader->state(), 1u);
  auto symbols = results[0]->symbols()->symbols();
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0]->data(), "hello");
  EXPECT_EQ(results[0]->size(), (platform::Size{640, 480}));
  EXPECT_EQ(results[0]->format(), ScanImage::fourcc("CV2P"));
  ASSERT_EQ(tracked.size(), 1u);
  // Tracking gets the set unfiltered, so it also shows codes that the cache holds back.
  EXPECT_FALSE(tracked[0]->filterSymbols());
  // The delegate returned: the next frame is scanned again.
  frame(2, qr);
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(ScanCaptureReaderTest, ACaptureRequestDeliversAnEmptySetAndLogsTheScan) {
  testing::LogCapture log;
  log.start();
  reader->setEnableReader(true);
  frame(1, blankFrame());
  EXPECT_TRUE(results.empty());
  reader->captureFrame();
  EXPECT_EQ(reader->state(), 5u);
  frame(2, blankFrame());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->symbols()->count(), 0);
  EXPECT_TRUE(tracked.empty());
  EXPECT_EQ(reader->state(), 1u);  // capture bit answered, pending cleared by the hand-over
  // The logged st=5 is enabled (1) plus capture request (4), the word as it stood before the
  // request was cleared. The crop is the whole frame because this test sets none.
  EXPECT_TRUE(
      log.contains("ScanCaptureReader: scan image: 640x480 crop={{0, 0}, {640, 480}} "
                   "ngood=0 nraw=0 st=5"));
  EXPECT_TRUE(log.contains("ScanCaptureReader: latency: delegate="));
}

TEST_F(ScanCaptureReaderTest, TheCacheHoldsACodeBackAfterItsFirstSightingUntilReenabled) {
  reader->setEnableReader(true);  // the cache is on by default
  SampleBuffer qr = frameOf(test::qrPicture("cached", {640, 480, 100, 100, 4}));
  frame(1, qr);
  ASSERT_EQ(results.size(), 1u);
  // Seen again: zbar's filter holds it back (n = 0, m = 1), so it is only tracked.
  frame(1.03, qr);
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(tracked.size(), 2u);
  // Disabling clears the whole word, pending and capture bits included; enabling again empties
  // the cache, so the code passes once more.
  reader->captureFrame();
  reader->setEnableReader(false);
  EXPECT_EQ(reader->state(), 0u);
  // A scan would have raised the tracked count even with the cache on, so an unchanged 2 shows
  // that the frame never got that far.
  frame(1.06, qr);  // disabled: dropped
  EXPECT_EQ(tracked.size(), 2u);
  reader->setEnableReader(true);
  frame(1.09, qr);
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(ScanCaptureReaderTest, BadSamplesAndBuffersAreLoggedAndLeftUnlocked) {
  testing::LogCapture log;
  log.start();
  reader->setEnableReader(true);
  auto bgra = PixelBuffer::createRaw(0x42475241, 4, 4, base::Bytes(64), 16, {}, 0);
  // The format is one the reader accepts and both planes are present, but the size is zero, so
  // this buffer gets past the format check and fails on its data.
  auto zero = PixelBuffer::createRaw(platform::kPixelFormat420v, 0, 0, base::Bytes(1), 0,
                                     base::Bytes(1), 0);
  auto refusing = blankFrame().imageBuffer;
  refusing->setRefusesLock(true);
  struct Case {
    SampleBuffer sample;
    const char* line;
  } cases[] = {
      {{2, true, true, blankFrame().imageBuffer}, "ScanCaptureReader: ERROR: invalid sample"},
      {{1, false, true, blankFrame().imageBuffer}, "ScanCaptureReader: ERROR: invalid sample"},
      {{1, true, true, nullptr}, "ScanCaptureReader: ERROR: invalid sample"},
      {{1, true, true, bgra}, "ScanCaptureReader: ERROR: invalid buffer format"},
      {{1, true, true, zero}, "ScanCaptureReader: ERROR: invalid buffer data"},
      {{1, true, true, refusing}, "ScanCaptureReader: ERROR: invalid buffer data"},
  };
  for (const Case& c : cases) {
    frame(1, c.sample);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    if (c.sample.imageBuffer) {
      EXPECT_EQ(c.sample.imageBuffer->lockCount(), 0) << c.line;
    }
  }
  EXPECT_TRUE(results.empty());
  // Only the enabled bit is left. A pending bit left behind by a rejected frame would make the
  // reader drop the frames after it.
  EXPECT_EQ(reader->state(), 1u);
}

TEST_F(ScanCaptureReaderTest, TheCropFollowsTheFrameSize) {
  reader->setEnableCache(false);
  // The crop is in fractions of the frame: at 640 × 480 it covers columns 320 to 640, so a code at
  // column 40 is missed and one at column 400 is found. Pixels can be worked out only once a
  // frame's size is known.
  reader->setScanCrop({{0.5, 0}, {0.5, 1}});  // before the first frame
  reader->setScanCrop({{0.5, 0}, {0.5, 1}});  // the same: nothing
  reader->setEnableReader(true);
  frame(1, frameOf(test::qrPicture("left", {640, 480, 40, 100, 4})));
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(tracked.empty());
  frame(2, frameOf(test::qrPicture("right", {640, 480, 400, 100, 4})));
  ASSERT_EQ(results.size(), 1u);
}

TEST_F(ScanCaptureReaderTest, FramesFromASessionArriveOnTheReadersQueue) {
  platform::FakeCaptureSystem camera(platform().mainRunLoop, platform().notificationCenter);
  auto session = camera.makeSession();
  session->setSessionPreset(platform::kCaptureSessionPreset640x480);
  session->addInput(*platform::CaptureDeviceInput::create(camera.defaultDevice()));
  session->addOutput(reader->captureOutput());
  session->startRunning();
  reader->setEnableCache(false);
  reader->setEnableReader(true);
  const platform::Image code = test::qrPicture("from the camera", {640, 480, 220, 140, 4});
  // A picture is pushed on every turn, so the wait does not depend on any single frame getting
  // through the queues.
  ASSERT_TRUE(spinUntil([&] {
    camera.pushPicture(code);
    return !results.empty();
  }));
  EXPECT_EQ(results[0]->symbols()->symbols()[0]->data(), "from the camera");
  auto picture = results[0]->picture();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixelWidth(), 640u);
}

TEST(ScanCVImageTest, OneConversionPerImageAndTheNextImageWaits) {
  auto makeImage = [](uint32_t w, uint32_t h, uint8_t Y, uint8_t Cb, uint8_t Cr) {
    // One chroma pair serves a 2 × 2 block, rounded up: 5 × 3 needs 3 pairs in each of 2 rows, 12
    // bytes.
    base::Bytes luma(uint64_t(w) * h, Y), chroma(uint64_t((w + 1) / 2) * 2 * ((h + 1) / 2));
    for (size_t i = 0; i + 1 < chroma.size(); i += 2) chroma[i] = Cb, chroma[i + 1] = Cr;
    auto image = ScanCVImage::create();
    image->setSize({double(w), double(h)});
    image->setPixelBuffer(PixelBuffer::createNV12(w, h, luma, w, chroma, 2 * ((w + 1) / 2)));
    return image;
  };
  testing::LogCapture log;
  log.start();
  platform::OperationQueue& queue = ScanCVImage::conversionQueue();
  EXPECT_EQ(queue.maxConcurrentOperationCount(), 1);
  auto red = makeImage(5, 3, 81, 90, 240);  // odd size: the last pair and row are shared
  red->requestConversion();
  red->requestConversion();
  // Waits for the conversion requested above; the log count below shows that all these calls
  // shared a single run.
  auto first = red->picture();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pixelWidth(), 5u);
  EXPECT_EQ(first->pixelHeight(), 3u);
  // Pixel 14 is the last one, row 2 and column 4, so its chroma is the third pair of the second
  // chroma row.
  EXPECT_EQ(first->rgba()[4 * 14], 254);
  EXPECT_EQ(red->pixelBuffer(), nullptr);  // let go after the conversion
  // The buffer is gone by now, so this picture has to come from the stored result.
  auto again = red->picture(platform::ImageOrientation::Right);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->orientation(), platform::ImageOrientation::Right);
  EXPECT_EQ(countLines(log, "ScanCVImage: convert time"), 1u);
  auto grey = makeImage(4, 2, 126, 128, 128);
  auto picture = grey->picture();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgba()[0], 128);
  EXPECT_EQ(countLines(log, "ScanCVImage: convert time"), 2u);
  // A frame whose chroma rows are too short converts nothing and still lets the frame go.
  auto shortRows = ScanCVImage::create();
  // Five columns need 2 × 3 = 6 chroma bytes a row and this buffer has 4.
  shortRows->setPixelBuffer(PixelBuffer::createRaw(platform::kPixelFormat420v, 5, 2,
                                                   base::Bytes(10), 5, base::Bytes(4), 4));
  EXPECT_FALSE(shortRows->picture());
  EXPECT_EQ(shortRows->pixelBuffer(), nullptr);
}

}  // namespace
}  // namespace portico::barcode
