/*
 * Checks the capture code from single frames up to whole sessions. The first tests build pixel
 * buffers from pictures or raw planes and read their bytes back; the session tests then feed
 * frames from a picture folder, a scripted fake or a source pushed by hand, and watch what reaches
 * the outputs and which notifications are posted. Delegates of video outputs run on a serial
 * queue's thread, so tests guard shared results with a mutex or an atomic, or read them after a
 * sync on that queue. The last test covers system sounds made from files.
 */
#include "platform/media/CaptureSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/Exception.h"
#include "platform/device/SystemSound.h"
#include "platform/media/Image.h"
#include "platform/media/SystemSoundFile.h"
#include "platform/media/fake/FakeCaptureSystem.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/SerialQueue.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/barcode/BarcodeFixtures.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/WavFile.h"

namespace portico::platform {
namespace {

// An opaque picture of one colour, so whichever pixel scaling picks or blends, the expected result
// is the same.
Image solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  // Widening the first factor makes the whole product 64-bit, so large sizes do not wrap at 32
  // bits.
  base::Bytes rgba(uint64_t(w) * h * 4);
  for (uint64_t i = 0; i < rgba.size(); i += 4)
    rgba[i] = r, rgba[i + 1] = g, rgba[i + 2] = b, rgba[i + 3] = 255;
  return *Image::fromRGBA(w, h, std::move(rgba));
}

// The first luma and chroma bytes of a frame.
struct Sampled {
  uint8_t y, cb, cr;
};
// Plane addresses are null while a frame is unlocked, so the bytes are copied out between lock and
// unlock. Plane 1 interleaves the chroma, Cb first and then Cr, which is why its first two bytes
// make one pair.
Sampled sample(PixelBuffer& frame) {
  EXPECT_TRUE(frame.lockBaseAddress(true));
  Sampled s{frame.baseAddressOfPlane(0)[0], frame.baseAddressOfPlane(1)[0],
            frame.baseAddressOfPlane(1)[1]};
  frame.unlockBaseAddress();
  return s;
}

TEST(PixelBufferTest, PicturesBecomeVideoRangeNV12AndShortPlanesAreRefused) {
  struct Case {
    uint8_t r, g, b;
    Sampled want;
  } cases[] = {
      {0, 0, 0, {16, 128, 128}}, {255, 255, 255, {235, 128, 128}}, {255, 0, 0, {82, 90, 240}}};
  for (const Case& c : cases) {
    // 8 × 6 is scaled to 5 × 3 so that both sides are odd and the chroma plane has to round up.
    auto frame = PixelBuffer::fromImage(solid(8, 6, c.r, c.g, c.b), 5, 3);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixelFormatType(), kPixelFormat420v);
    EXPECT_EQ(frame->planeCount(), 2u);
    EXPECT_EQ(frame->bytesPerRowOfPlane(0), 5u);
    EXPECT_EQ(frame->bytesPerRowOfPlane(1), 6u);  // three pairs for an odd width
    // Three rows of luma need two rows of chroma, the last one serving a single row.
    EXPECT_EQ(frame->heightOfPlane(1), 2u);
    Sampled got = sample(*frame);
    // One step of tolerance leaves room for rounding in the colour conversion.
    EXPECT_NEAR(got.y, c.want.y, 1);
    EXPECT_NEAR(got.cb, c.want.cb, 1);
    EXPECT_NEAR(got.cr, c.want.cr, 1);
    // The lock taken in sample() has been given back.
    EXPECT_EQ(frame->lockCount(), 0);
  }
  // Each of these three differs in one number. Chroma needs 2 rows × 6 bytes = 12, so 11 bytes are
  // too few; a row of 5 cannot hold three pairs; the last one fits exactly.
  EXPECT_EQ(PixelBuffer::createNV12(5, 3, base::Bytes(15), 5, base::Bytes(11), 6), nullptr);
  EXPECT_EQ(PixelBuffer::createNV12(5, 3, base::Bytes(15), 5, base::Bytes(12), 5), nullptr);
  EXPECT_NE(PixelBuffer::createNV12(5, 3, base::Bytes(15), 5, base::Bytes(12), 6), nullptr);
}

// A frame over memory someone else holds: the planes are that memory, the holder lives as long as
// the frame, and shapes that do not fit are refused.
TEST(PixelBufferTest, WrappedPlanesAreNotCopiedAndKeepTheirHolder) {
  // Two luma rows of three pixels, each with one padding byte, then one chroma row of two pairs:
  // (7, 8) and (9, 9).
  auto memory = std::make_shared<base::Bytes>(base::Bytes{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 9});
  // Both addresses are taken before the holder is moved into the frame, after which `memory` is
  // null.
  const uint8_t* luma = memory->data();
  const uint8_t* chroma = memory->data() + 8;
  // Watches the memory without keeping it alive, so that only the frame decides when it goes.
  std::weak_ptr<base::Bytes> held = memory;
  auto frame = PixelBuffer::wrapNV12(3, 2, luma, 4, chroma, 4, std::move(memory));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixelFormatType(), kPixelFormat420v);
  EXPECT_EQ(frame->bytesPerRowOfPlane(0), 4u);
  EXPECT_EQ(frame->heightOfPlane(1), 1u);
  EXPECT_EQ(frame->baseAddressOfPlane(0), nullptr);  // not locked
  ASSERT_TRUE(frame->lockBaseAddress(true));
  // The same addresses as passed in, which proves that nothing was copied.
  EXPECT_EQ(frame->baseAddressOfPlane(0), luma);
  EXPECT_EQ(frame->baseAddressOfPlane(1), chroma);
  frame->unlockBaseAddress();
  EXPECT_FALSE(held.expired());
  frame.reset();
  EXPECT_TRUE(held.expired());

  // One buffer stands in for both planes, since a refusal depends on the arguments and not on the
  // contents.
  const uint8_t bytes[8] = {};
  struct Refused {
    uint32_t width, height;
    const uint8_t *luma, *chroma;
    // At width 3 a luma row needs 3 bytes and a chroma row 4 (two pairs), so rows of 2 and 3 are
    // each one byte short. The other cases have a null plane or no width.
    size_t lumaRow, chromaRow;
  } refused[] = {
      {3, 2, nullptr, bytes, 4, 4}, {3, 2, bytes, nullptr, 4, 4}, {3, 2, bytes, bytes, 2, 4},
      {3, 2, bytes, bytes, 4, 3},   {0, 2, bytes, bytes, 4, 4},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(
        PixelBuffer::wrapNV12(r.width, r.height, r.luma, r.lumaRow, r.chroma, r.chromaRow, nullptr),
        nullptr)
        << r.width << " " << r.lumaRow << " " << r.chromaRow;
  }
}

class CaptureSessionTest : public testing::PlatformFixture {
 protected:
};

TEST_F(CaptureSessionTest, FolderFramesComeInNameOrderLoopedAtThePresetSize) {
  testing::TempDir dir;
  auto write = [&](const char* name, const Image& picture) {
    base::Bytes png = *picture.PNGRepresentation();
    std::FILE* f = std::fopen((dir.path() / name).c_str(), "wb");
    std::fwrite(png.data(), 1, png.size(), f);
    std::fclose(f);
  };
  // Written before a.png, so that the order of creation differs from the order of names.
  write("b.png", solid(64, 48, 255, 255, 255));
  write("a.png", solid(32, 32, 0, 0, 0));
  // A file that is no picture must be passed over; as a frame it would upset the sequence checked
  // below.
  std::fclose(std::fopen((dir.path() / "notes.txt").c_str(), "w"));
  auto system =
      CaptureSystem::fromFolder(dir.path(), platform().mainRunLoop, platform().notificationCenter);
  ASSERT_TRUE(system);
  // An empty folder path gives no capture system at all.
  EXPECT_EQ(CaptureSystem::fromFolder({}, platform().mainRunLoop, platform().notificationCenter),
            nullptr);
  EXPECT_EQ(system->authorizationStatus(), CaptureAuthorizationStatus::Authorized);
  ASSERT_EQ(system->devices().size(), 2u);
  EXPECT_EQ(system->defaultDevice()->position(), CaptureDevicePosition::Back);

  auto session = system->makeSession();
  EXPECT_EQ(session->sessionPreset(), kCaptureSessionPresetHigh);
  EXPECT_FALSE(session->canSetSessionPreset("nonsense"));
  session->setSessionPreset(kCaptureSessionPreset640x480);
  session->addInput(*CaptureDeviceInput::create(system->defaultDevice()));
  auto output = std::make_shared<CaptureVideoDataOutput>();
  // Every frame is kept, so that a loaded machine cannot drop one and change the order seen.
  output->setAlwaysDiscardsLateVideoFrames(false);
  auto queue = std::make_shared<SerialQueue>("test");
  // The delegate writes `seen` on the queue's thread while the test reads it on the main thread.
  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint8_t>> seen;  // width, first luma byte
  output->setSampleBufferDelegate(
      [&](const SampleBuffer& s) {
        std::lock_guard lock(mutex);
        seen.emplace_back(s.imageBuffer->width(), sample(*s.imageBuffer).y);
      },
      queue);
  session->addOutput(output);
  int started = 0;
  ObserverToken token =
      notifications().addObserver(kCaptureSessionDidStartRunningNotification, session.get(),
                                  [&](const Notification&) { ++started; });
  session->startRunning();
  // Starting a running session posts nothing more. The count is checked before the loop spins, so
  // the first start must have notified at once.
  session->startRunning();
  EXPECT_EQ(started, 1);
  auto count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  auto t0 = loop().now();
  ASSERT_TRUE(spinUntil([&] { return count() >= 3; }));
  // Three frames at 30 a second take 0.1 s, less a millisecond of tolerance. Had the first come
  // right at the start, two intervals (0.067 s) would be enough, so it must come one interval
  // later.
  EXPECT_GE(loop().now() - t0, seconds(3.0 / 30 - 0.001));
  session->stopRunning();
  std::lock_guard lock(mutex);
  // The width is 640 for pictures of 32 and 64 pixels, since frames are scaled to the preset. The
  // luma byte tells the files apart.
  EXPECT_EQ(seen[0], std::make_pair(640u, uint8_t(16)));   // a.png, black
  EXPECT_EQ(seen[1], std::make_pair(640u, uint8_t(235)));  // b.png, white
  EXPECT_EQ(seen[2], std::make_pair(640u, uint8_t(16)));   // looped
}

TEST_F(CaptureSessionTest, ScriptedSessionNotificationsLocksAndAuthorisation) {
  FakeCaptureSystem system(platform().mainRunLoop, platform().notificationCenter);
  auto session = system.makeSession();
  std::vector<std::string> names;
  std::optional<base::Error> error;
  std::vector<ObserverToken> tokens;
  for (const char* name :
       {kCaptureSessionRuntimeErrorNotification, kCaptureSessionDidStartRunningNotification,
        kCaptureSessionDidStopRunningNotification, kCaptureSessionWasInterruptedNotification,
        kCaptureSessionInterruptionEndedNotification}) {
    // The names land in one list whatever the notification, which makes their order across kinds
    // checkable. The error is kept only from a notification that carries one.
    tokens.push_back(notifications().addObserver(name, session.get(), [&](const Notification& n) {
      names.push_back(n.name);
      if (auto e = captureSessionError(n)) error = e;
    }));
  }
  session->startRunning();
  session->interrupt();
  session->endInterruption();
  // An error stops the session by itself and posts only the runtime error, with no notification of
  // a stop.
  session->raiseRuntimeError(
      base::Error::withDescription(kCaptureErrorDomain, kCaptureErrorMediaServicesReset, "reset"));
  EXPECT_FALSE(session->isRunning());
  session->stopRunning();  // not running: nothing
  EXPECT_EQ(names, (std::vector<std::string>{kCaptureSessionDidStartRunningNotification,
                                             kCaptureSessionWasInterruptedNotification,
                                             kCaptureSessionInterruptionEndedNotification,
                                             kCaptureSessionRuntimeErrorNotification}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kCaptureErrorMediaServicesReset);
  EXPECT_EQ(error->localizedDescription(), "reset");

  system.refusePreset(kCaptureSessionPreset640x480);
  EXPECT_FALSE(session->canSetSessionPreset(kCaptureSessionPreset640x480));
  // Setting a refused preset changes nothing and reports nothing, so callers have to ask
  // canSetSessionPreset first.
  session->setSessionPreset(kCaptureSessionPreset640x480);
  EXPECT_EQ(session->sessionPreset(), kCaptureSessionPresetHigh);

  auto device = system.defaultDevice();
  // The next two lock requests fail and the third succeeds.
  device->refuseLocks(2);
  EXPECT_FALSE(device->lockForConfiguration().ok());
  EXPECT_FALSE(device->setTorchMode(1));  // not locked
  EXPECT_FALSE(device->lockForConfiguration().ok());
  ASSERT_TRUE(device->lockForConfiguration().ok());
  EXPECT_TRUE(device->setTorchMode(1));
  EXPECT_TRUE(device->setFocusMode(kCaptureFocusModeContinuousAutoFocus));
  // Refused requests count too: two failures and one success.
  EXPECT_EQ(device->lockRequests(), 3);
  // The second device has no torch, so support has to be asked of each device.
  EXPECT_FALSE(system.devices()[1]->isTorchModeSupported(1));

  for (auto status : {CaptureAuthorizationStatus::Denied, CaptureAuthorizationStatus::Restricted}) {
    system.setAuthorizationStatus(status);
    // Without permission a session can still be made; it is the start that throws.
    EXPECT_THROW(system.makeSession()->startRunning(), base::Exception);
  }
}

TEST_F(CaptureSessionTest, VideoOutputDropsFramesWhileItsDelegateIsBusy) {
  FakeCaptureSystem system(platform().mainRunLoop, platform().notificationCenter);
  auto session = system.makeSession();
  session->addInput(*CaptureDeviceInput::create(system.defaultDevice()));
  auto output = std::make_shared<CaptureVideoDataOutput>();
  auto queue = std::make_shared<SerialQueue>("ScanCaptureReader");
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int delivered = 0;
  output->setSampleBufferDelegate(
      [&](const SampleBuffer&) {
        std::unique_lock lock(mutex);
        // Holds the queue in the first frame until the test has pushed the rest, which makes the
        // drops certain instead of a matter of timing.
        cv.wait(lock, [&] { return release; });
        ++delivered;
      },
      queue);
  session->addOutput(output);
  auto frame = PixelBuffer::fromImage(solid(4, 4, 9, 9, 9), 4, 4);
  // Counted neither as delivered nor as dropped, as the totals below show.
  system.pushFrame({1, true, true, frame});  // not running: nothing
  session->startRunning();
  // The first frame occupies the delegate; the second and third find it busy and are dropped, so
  // pushing does not wait for the delegate.
  for (int i = 0; i < 3; ++i) system.pushFrame({1, true, true, frame});
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the delegate cannot miss the change between testing the flag and
    // going to sleep.
    release = true;
  }
  cv.notify_all();
  // The queue runs its blocks in order, so once this empty one has run, the delegate has returned
  // and `delivered` can be read without the lock.
  queue->sync([] {});
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(output->droppedFrames(), 2u);
}

TEST_F(CaptureSessionTest, MetadataOutputReadsQRCodesInsideTheRectOfInterestOnly) {
  FakeCaptureSystem system(platform().mainRunLoop, platform().notificationCenter);
  auto session = system.makeSession();
  session->setSessionPreset(kCaptureSessionPreset640x480);
  session->addInput(*CaptureDeviceInput::create(system.defaultDevice()));
  auto output = std::make_shared<CaptureMetadataOutput>(platform().mainRunLoop);
  std::vector<std::vector<MetadataObject>> calls;
  output->setMetadataObjectsDelegate([&](const auto& objects) { calls.push_back(objects); });
  // A type the output does not support is left out of the list without an error.
  output->setMetadataObjectTypes({kMetadataObjectTypeQRCode, "org.gs1.EAN-13"});
  EXPECT_EQ(output->metadataObjectTypes(), std::vector<std::string>{kMetadataObjectTypeQRCode});
  // In fractions of the frame: of 640 pixels, x from 320 to 640.
  output->setRectOfInterest({{0.5, 0}, {0.5, 1}});  // the right half
  session->addOutput(output);
  session->startRunning();
  using barcode::test::Placement;
  // One frame holds both codes; only the one inside the rectangle is read. The reader, idle
  // before the first frame, takes this one and posts what it found, which ends the spin.
  const Image left = barcode::test::qrPicture("left", Placement{640, 480, 40, 40, 4});
  const Image right = barcode::test::qrPicture("right", Placement{640, 480, 420, 200, 4});
  base::Bytes both(left.rgba().begin(), left.rgba().end());
  // Taking the darker byte of the two pictures keeps the dark parts of each code on the light
  // ground of the other.
  for (size_t i = 0; i < both.size(); ++i) both[i] = std::min(both[i], right.rgba()[i]);
  ASSERT_TRUE(system.pushPicture(*Image::fromRGBA(640, 480, std::move(both))));
  ASSERT_TRUE(spinUntil([&] { return !calls.empty(); }));
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_EQ(calls[0][0].type, kMetadataObjectTypeQRCode);
  EXPECT_EQ(calls[0][0].stringValue, "right");
  // Positions count from the left of the whole frame. Counted from the rectangle they could not
  // reach 400, as it is only 320 wide.
  EXPECT_GE(calls[0][0].bounds.origin.x, 400);
}

// A camera that hands its frames over itself, on a thread of the test's choosing.
class PushingSource final : public CaptureSession::Source {
 public:
  // No frame and a zero interval: nothing can be pulled from this source, so what the outputs get
  // came through push().
  std::shared_ptr<PixelBuffer> nextFrame(Size) override { return nullptr; }
  double frameInterval() const override { return 0; }
  CaptureAuthorizationStatus authorizationStatus() const override {
    return CaptureAuthorizationStatus::Authorized;
  }
  // Keeps the sink for push() and ignores the device, the size and the failure sink, as this
  // source does not fail.
  base::Result<void> startFrames(const CaptureDevice&, Size, FrameSink deliver,
                                 FailureSink) override {
    sink_ = std::move(deliver);
    return {};
  }
  // Frames pushed after this are dropped, because push() tests the sink first.
  void stopFrames() override { sink_ = nullptr; }
  // Hands `frame` over on a thread of its own, as a camera's streaming thread does.
  void push(const std::shared_ptr<PixelBuffer>& frame) {
    // Joining at once means the sink has returned when push() does. It also lets the lambda
    // capture by reference, and leaves `sink_` without a lock, since the two threads do not touch
    // it at the same time.
    if (sink_) std::thread([&] { sink_(frame); }).join();
  }

 private:
  FrameSink sink_;
};

// An output that takes frames on the main thread only, and says where they came.
class MainThreadOutput final : public CaptureOutput {
 public:
  explicit MainThreadOutput(RunLoop& loop) : loop_(loop) {}
  void deliver(const SampleBuffer&) override {
    ++frames;
    // Counted rather than asserted here, so that one check after all the steps covers every
    // delivery.
    if (!loop_.isCurrentThread()) ++offMainThread;
  }
  // Plain integers, because deliveries are expected on the thread that reads them.
  int frames = 0;
  int offMainThread = 0;

 private:
  RunLoop& loop_;
};

// A live camera's frames reach the outputs that take frames on any thread straight from the
// camera's thread, with no turn of the main loop; the other outputs get them on the main thread.
// Once the main thread has interrupted the session or removed an output, no frame takes the old
// way.
TEST_F(CaptureSessionTest, LiveFramesGoStraightToOutputsThatTakeThemOnAnyThread) {
  auto source = std::make_shared<PushingSource>();
  auto session = std::make_shared<CaptureSession>(source, platform().mainRunLoop,
                                                  platform().notificationCenter);
  session->addInput(*CaptureDeviceInput::create(std::make_shared<CaptureDevice>(
      "camera", CaptureDevicePosition::Back, CaptureDevice::Capabilities{})));
  auto video = std::make_shared<CaptureVideoDataOutput>();
  auto queue = std::make_shared<SerialQueue>("frames");
  // Raised on the queue's thread and read on the test's.
  std::atomic<int> videoFrames{0};
  video->setSampleBufferDelegate([&](const SampleBuffer&) { ++videoFrames; }, queue);
  auto mainOnly = std::make_shared<MainThreadOutput>(*platform().mainRunLoop);
  session->addOutput(video);
  session->addOutput(mainOnly);
  session->startRunning();
  auto frame = PixelBuffer::fromImage(solid(4, 4, 9, 9, 9), 4, 4);

  // The counts are running totals. The interrupted step stays at 1 and 1, and the next goes to 2
  // and 2, not 3: a frame that arrives during an interruption is lost, not held back. Removing an
  // output freezes its count alone.
  struct Step {
    const char* what;
    std::function<void()> change;
    int video, mainOnly;  // frames each has had after the step's frame
  } steps[] = {
      {"running", [] {}, 1, 1},
      {"interrupted", [&] { session->interrupt(); }, 1, 1},
      {"interruption ended", [&] { session->endInterruption(); }, 2, 2},
      {"video output removed", [&] { session->removeOutput(video); }, 2, 3},
      {"video output added again, main-thread one removed",
       [&] {
         session->addOutput(video);
         session->removeOutput(mainOnly);
       },
       3, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    source->push(frame);
    // Waits for the delegate only; the main loop has not turned yet, so a frame seen by now came
    // straight from the pushing thread.
    queue->sync([] {});
    EXPECT_EQ(videoFrames.load(), step.video);  // before the main loop has run
    // Lets the frame posted to the main thread arrive. The video count is then checked again, to
    // show that the loop did not deliver the same frame a second time.
    loop().runUntilIdle();
    queue->sync([] {});
    EXPECT_EQ(videoFrames.load(), step.video);
    EXPECT_EQ(mainOnly->frames, step.mainOnly);
  }
  EXPECT_EQ(mainOnly->offMainThread, 0);
  session->stopRunning();
}

TEST(SystemSoundFileTest, SoundFilesMakeSoundsAndMissingFilesAStatus) {
  testing::TempDir dir;
  // WAV data under a .caf name, which must still be accepted.
  ASSERT_TRUE(testing::writeWavFile(dir.path() / "photoShutter.caf", 8000, 800));
  SystemSound sounds;
  uint32_t id = 0;
  EXPECT_EQ(createSystemSound(sounds, dir.path() / "photoShutter.caf", &id), 0);
  // Ids for sound files lie above the vibration's, so the two cannot be confused.
  EXPECT_GT(id, kSystemSoundIdVibrate);
  EXPECT_EQ(sounds.soundFile(id), dir.path() / "photoShutter.caf");
  // A value to recognise afterwards: a failed call must leave the caller's id as it was.
  uint32_t untouched = 7;
  EXPECT_NE(createSystemSound(sounds, dir.path() / "missing.caf", &untouched), 0);
  EXPECT_EQ(untouched, 7u);
}

}  // namespace
}  // namespace portico::platform
