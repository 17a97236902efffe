// Live cameras on GStreamer: sessions over test pipelines (`--camera pipeline:...`) whose frames
// come through the real conversion, scaling and app sink, read by the real QR reader.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/media/CaptureSession.h"
#include "platform/media/Image.h"
#include "platform/media/gstreamer/VideoPipeline.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/SerialQueue.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/barcode/BarcodeFixtures.h"
#include "tests/support/PatientPipelines.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

void writePNG(const std::filesystem::path& path, const Image& picture) {
  base::Bytes png = *picture.PNGRepresentation();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(png.data(), 1, png.size(), f);
  std::fclose(f);
}

class CameraPipelineTest : public testing::PlatformFixture {
 protected:
  CameraPipelineTest() : PlatformFixture(GlibRunLoop::createForMainThread()) {}
  // The cameras' pipelines share the machine with many other test programs and may start late.
  portico::testing::PatientPipelines patience;
  RunLoop& mainLoop() { return *platform().mainRunLoop; }
  std::shared_ptr<CaptureSystem> camera(const std::string& form) {
    return CaptureSystem::fromCamera(form, platform().mainRunLoop, platform().notificationCenter);
  }
  // Records the names of `session`'s notifications, in order, in seen_ for as long as the
  // returned tokens are held. They must go before the session: a later session may be made at the
  // same address, and observers of the old one would then hear it too.
  [[nodiscard]] std::vector<ObserverToken> record(const std::shared_ptr<CaptureSession>& session) {
    std::vector<ObserverToken> tokens;
    for (const char* name :
         {kCaptureSessionDidStartRunningNotification, kCaptureSessionDidStopRunningNotification,
          kCaptureSessionRuntimeErrorNotification}) {
      tokens.push_back(notifications().addObserver(
          name, session.get(), [this](const Notification& n) { seen_.push_back(n.name); }));
    }
    return tokens;
  }
  // Runs what the outputs posted before now (their results hold the loop: none may be left for
  // the next test's loop on the same GLib context).
  void drain() {
    bool drained = false;
    mainLoop().post([&] { drained = true; });
    EXPECT_TRUE(mainLoop().runUntil([&] { return drained; }, std::chrono::seconds(30)));
  }
  std::vector<std::string> seen_;
};

// A QR code read from moving video: a scrolling test pattern under a QR picture, and a folder of
// frames in which the code moves, each through the pipeline at a size of its own that the session
// scales to its preset; the video output sees '420v' frames of the preset size only.
TEST_F(CameraPipelineTest, TheReaderReadsAQRCodeFromMovingVideo) {
  testing::TempDir dir;
  writePNG(dir.path() / "qr.png", barcode::test::qrPicture("overlay code", {200, 200, 10, 10, 5}));
  for (int i = 0; i < 4; ++i) {
    writePNG(dir.path() / ("frame" + std::to_string(i) + ".png"),
             barcode::test::qrPicture("moving code", {320, 240, uint32_t(20 + 40 * i), 40, 4}));
  }
  struct Case {
    std::string form;
    std::string text;
  } cases[] = {
      {"pipeline:videotestsrc pattern=smpte horizontal-speed=6 ! video/x-raw,width=480,height=360"
       " ! gdkpixbufoverlay location=\"" +
           (dir.path() / "qr.png").string() + "\" offset-x=120 offset-y=60",
       "overlay code"},
      {"pipeline:multifilesrc location=\"" + (dir.path() / "frame%d.png").string() +
           "\" loop=true caps=image/png,framerate=30/1 ! pngdec",
       "moving code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    auto system = camera(c.form);
    ASSERT_TRUE(system);
    EXPECT_EQ(system->authorizationStatus(), CaptureAuthorizationStatus::Authorized);
    auto session = system->makeSession();
    const std::vector<ObserverToken> recording = record(session);
    session->setSessionPreset(kCaptureSessionPreset640x480);
    session->addInput(*CaptureDeviceInput::create(system->defaultDevice()));
    auto reader = std::make_shared<CaptureMetadataOutput>(platform().mainRunLoop);
    reader->setMetadataObjectTypes({kMetadataObjectTypeQRCode});
    std::string read;
    reader->setMetadataObjectsDelegate(
        [&](const std::vector<MetadataObject>& objects) { read = objects.front().stringValue; });
    session->addOutput(reader);
    auto frames = std::make_shared<CaptureVideoDataOutput>();
    auto queue = std::make_shared<SerialQueue>("frames");
    std::mutex mutex;
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> shapes;  // format, width, height
    frames->setSampleBufferDelegate(
        [&](const SampleBuffer& s) {
          std::lock_guard lock(mutex);
          shapes.emplace(s.imageBuffer->pixelFormatType(), s.imageBuffer->width(),
                         s.imageBuffer->height());
        },
        queue);
    session->addOutput(frames);
    seen_.clear();
    session->startRunning();
    EXPECT_TRUE(mainLoop().runUntil([&] { return read == c.text; }, std::chrono::seconds(60)))
        << read;
    session->stopRunning();
    queue->sync([] {});  // the frames handed over before the stop have been looked at
    EXPECT_EQ(seen_, (std::vector<std::string>{kCaptureSessionDidStartRunningNotification,
                                               kCaptureSessionDidStopRunningNotification}));
    session->removeOutput(reader);
    reader.reset();  // waits for a frame being read
    drain();
    std::lock_guard lock(mutex);
    EXPECT_EQ(shapes,
              (std::set<std::tuple<uint32_t, uint32_t, uint32_t>>{{kPixelFormat420v, 640u, 480u}}));
  }
}

// A pipeline that cannot start, and one whose video ends, stop the session with a runtime error
// (after the start, as a camera that fails once running does); a stopped session can start again.
TEST_F(CameraPipelineTest, PipelinesThatFailOrEndAreRuntimeErrors) {
  struct Case {
    const char* form;
    std::vector<std::string> notifications;
  } cases[] = {
      {"pipeline:nosuchelement",
       {kCaptureSessionDidStartRunningNotification, kCaptureSessionRuntimeErrorNotification}},
      {"pipeline:videotestsrc num-buffers=3",
       {kCaptureSessionDidStartRunningNotification, kCaptureSessionRuntimeErrorNotification}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    auto system = camera(c.form);
    ASSERT_TRUE(system);
    auto session = system->makeSession();
    const std::vector<ObserverToken> recording = record(session);
    session->addInput(*CaptureDeviceInput::create(system->defaultDevice()));
    for (int round = 0; round < 2; ++round) {
      seen_.clear();
      session->startRunning();
      EXPECT_TRUE(mainLoop().runUntil([&] { return seen_.size() >= 2; }, std::chrono::seconds(30)));
      EXPECT_EQ(seen_, c.notifications);
      EXPECT_FALSE(session->isRunning());
    }
    drain();
  }
}

// A live camera makes frames of one size: a new preset while it runs starts it again at the new
// size.
TEST_F(CameraPipelineTest, ANewPresetWhileRunningChangesTheFrameSize) {
  auto system = camera("pipeline:videotestsrc pattern=ball");
  ASSERT_TRUE(system);
  auto session = system->makeSession();
  session->setSessionPreset(kCaptureSessionPreset640x480);
  session->addInput(*CaptureDeviceInput::create(system->defaultDevice()));
  auto frames = std::make_shared<CaptureVideoDataOutput>();
  auto queue = std::make_shared<SerialQueue>("frames");
  std::mutex mutex;
  std::pair<uint32_t, uint32_t> last;  // width, height
  // The frames reach the output on the camera's thread and its queue, never the main loop: a new
  // size wakes the loop, which checks its condition only after a callback.
  frames->setSampleBufferDelegate(
      [&](const SampleBuffer& s) {
        std::lock_guard lock(mutex);
        std::pair<uint32_t, uint32_t> size{s.imageBuffer->width(), s.imageBuffer->height()};
        if (size == last) return;
        last = size;
        mainLoop().post([] {});
      },
      queue);
  session->addOutput(frames);
  auto lastIs = [&](uint32_t w, uint32_t h) {
    std::lock_guard lock(mutex);
    return last == std::make_pair(w, h);
  };
  session->startRunning();
  EXPECT_TRUE(mainLoop().runUntil([&] { return lastIs(640, 480); }, std::chrono::seconds(30)));
  session->setSessionPreset(kCaptureSessionPresetMedium);
  EXPECT_TRUE(session->isRunning());
  EXPECT_TRUE(mainLoop().runUntil([&] { return lastIs(480, 360); }, std::chrono::seconds(30)));
  session->stopRunning();
  queue->sync([] {});
  drain();
}

// The forms that name no camera here. This machine's "auto" may or may not find one; when it
// does, every camera found is a device of the system.
TEST_F(CameraPipelineTest, FormsWithoutACameraGiveNoCaptureSystem) {
  EXPECT_EQ(camera(""), nullptr);
  EXPECT_EQ(camera("none"), nullptr);
  EXPECT_EQ(camera("/dev/no-such-video-device"), nullptr);
  EXPECT_EQ(camera("no such camera node"), nullptr);
  EXPECT_FALSE(desktopHasCamera("no such camera node"));
  std::vector<CameraInfo> found = listCameras();
  auto automatic = camera("auto");
  EXPECT_EQ(automatic == nullptr, found.empty());
  if (automatic) {
    EXPECT_EQ(automatic->devices().size(), found.size());
  }
  for (const char* keyword : {"auto", "none", "pipeline:videotestsrc"}) {
    EXPECT_TRUE(isCameraKeyword(keyword)) << keyword;
  }
  EXPECT_FALSE(isCameraKeyword("shots"));
}

// A pipeline's frames are its own memory, held by the frame: they stay whole after the pipeline
// has gone (a result image keeps its frame for as long as it likes).
TEST(VideoPipelineTest, FramesStayReadableAfterThePipelineGoes) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::shared_ptr<PixelBuffer> first;
  auto pipeline = VideoPipeline::start(
      VideoSource::fromDescription("videotestsrc pattern=white"), {64, 48},
      GlibRunLoop::createForMainThread(),
      [&](std::shared_ptr<PixelBuffer> frame) {
        std::lock_guard lock(mutex);
        if (!first) first = std::move(frame);
        arrived.notify_all();
      },
      [](const std::string&) {});
  ASSERT_TRUE(pipeline.ok()) << pipeline.error().localizedDescription();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return first != nullptr; }));
  }
  pipeline->reset();
  ASSERT_EQ(first->width(), 64u);
  ASSERT_TRUE(first->lockBaseAddress(true));
  std::set<int> luma, chroma;
  for (size_t row = 0; row < first->heightOfPlane(0); ++row) {
    const uint8_t* line = first->baseAddressOfPlane(0) + row * first->bytesPerRowOfPlane(0);
    luma.insert(line, line + first->width());
  }
  for (size_t row = 0; row < first->heightOfPlane(1); ++row) {
    const uint8_t* line = first->baseAddressOfPlane(1) + row * first->bytesPerRowOfPlane(1);
    chroma.insert(line, line + first->width());
  }
  first->unlockBaseAddress();
  EXPECT_EQ(luma, std::set<int>{235});
  EXPECT_EQ(chroma, std::set<int>{128});
}

// Frames made from planes (a live camera's) show as pictures: the video-range formula inverted.
TEST(PixelBufferPictureTest, NV12FramesDrawAsTheirColours) {
  struct Case {
    uint8_t y, cb, cr;
    uint8_t r, g, b;
  } cases[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 255, 255, 255}, {82, 90, 240, 255, 0, 0}};
  for (const Case& c : cases) {
    // 3 × 2 pixels with padded rows: the padding must not show.
    auto frame = PixelBuffer::createNV12(3, 2, base::Bytes{c.y, c.y, c.y, 0, c.y, c.y, c.y, 0}, 4,
                                         base::Bytes{c.cb, c.cr, c.cb, c.cr, 9, 9}, 6);
    ASSERT_TRUE(frame);
    std::shared_ptr<const Image> picture = frame->drawPicture();
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->pixelWidth(), 3u);
    ASSERT_EQ(picture->pixelHeight(), 2u);
    const base::Bytes& rgba = picture->rgba();
    for (size_t i = 0; i < rgba.size(); i += 4) {
      EXPECT_NEAR(rgba[i], c.r, 2);
      EXPECT_NEAR(rgba[i + 1], c.g, 2);
      EXPECT_NEAR(rgba[i + 2], c.b, 2);
      EXPECT_EQ(rgba[i + 3], 255);
    }
  }
  auto other = PixelBuffer::createRaw(0x42475241, 1, 1, base::Bytes(4), 4, {}, 0);
  EXPECT_EQ(other->drawPicture(), nullptr);
}

}  // namespace
}  // namespace portico::platform
