/*
 * Scans each camera frame's luma plane for barcodes on a serial queue and hands what it finds to a
 * delegate on the main loop. A frame passes the state word, then sample and buffer checks, is
 * scanned under the scanner's lock, and may end as a result image posted to the main loop. Posting
 * sets the pending bit, which holds back further frames until the delegate call has returned. The
 * posted blocks hold the reader weakly, so they do nothing once it has gone.
 */
#include "barcode/ScanCaptureReader.h"

#include <cstdio>
#include <string>

#include "barcode/ScanCVImage.h"
#include "base/Log.h"
#include "base/Number.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/PixelBuffer.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/SerialQueue.h"

namespace portico::barcode {

namespace {

// Separate bits of state_, changed by atomic operations without a lock. A frame is scanned only
// when the low two bits equal kEnabled: 1 and 5 pass, while 3 (a result is pending) and 0 do not.
constexpr uint32_t kEnabled = 1;
constexpr uint32_t kPending = 2;
constexpr uint32_t kCapture = 4;

}  // namespace

std::shared_ptr<ScanCaptureReader> ScanCaptureReader::create(
    std::shared_ptr<ScanImageScanner> scanner, std::shared_ptr<platform::RunLoop> mainLoop,
    HostClock clock) {
  std::shared_ptr<ScanCaptureReader> reader(
      new ScanCaptureReader(std::move(scanner), std::move(mainLoop), std::move(clock)));
  // The queue's blocks reach the reader through `alive`, never by owning it: the reader goes on
  // the main thread, which waits for a frame being read (a queue cannot wait for itself).
  reader->output_->setSampleBufferDelegate(
      [alive = reader->alive_](const platform::SampleBuffer& sample) {
        std::lock_guard lock(alive->mutex);
        if (alive->reader != nullptr) alive->reader->captureOutput(sample);
      },
      reader->queue_);
  return reader;
}

std::shared_ptr<ScanCaptureReader> ScanCaptureReader::create(
    std::shared_ptr<platform::RunLoop> mainLoop, HostClock clock) {
  auto scanner = std::make_shared<ScanImageScanner>();
  scanner->setSymbology(0, kZbarConfigXDensity, 3);
  scanner->setSymbology(0, kZbarConfigYDensity, 3);
  return create(std::move(scanner), std::move(mainLoop), std::move(clock));
}

// An empty clock falls back to steadyHostSeconds. Both timers start at construction, so the first
// frame's interval is measured from here.
ScanCaptureReader::ScanCaptureReader(std::shared_ptr<ScanImageScanner> scanner,
                                     std::shared_ptr<platform::RunLoop> mainLoop, HostClock clock)
    : scanner_(std::move(scanner)),
      mainLoop_(std::move(mainLoop)),
      clock_(clock ? std::move(clock) : steadyHostSeconds),
      output_(std::make_shared<platform::CaptureVideoDataOutput>()),
      queue_(std::make_shared<platform::SerialQueue>("ScanCaptureReader")),
      image_(ScanImage::create()),
      alive_(std::make_shared<Alive>()) {
  alive_->reader = this;
  tFrame_ = tFps_ = clock_();
  image_->setFormat(ScanImage::fourcc("Y800"));
  initResult();
  output_->setAlwaysDiscardsLateVideoFrames(true);
}

// The order matters. The client is dropped first, then the output loses its block, and last the
// alive mutex is taken, which waits for a frame being read; a block that runs later finds a null
// reader and returns.
ScanCaptureReader::~ScanCaptureReader() {
  {
    std::lock_guard lock(scanner_->mutex());
    delegate_.reset();
  }
  output_->setSampleBufferDelegate({}, queue_);
  std::lock_guard lock(alive_->mutex);
  alive_->reader = nullptr;
}

std::shared_ptr<platform::CaptureOutput> ScanCaptureReader::captureOutput() const {
  return output_;
}

void ScanCaptureReader::initResult() { result_ = ScanCVImage::create(); }

void ScanCaptureReader::setCaptureDelegate(std::weak_ptr<ScanCaptureDelegate> delegate) {
  std::lock_guard lock(scanner_->mutex());
  delegate_ = std::move(delegate);
}

bool ScanCaptureReader::enableReader() const { return (state_.fetch_or(0) & kEnabled) != 0; }

// Disabling also forgets a pending result and an unserved capture request. Enabling an enabled
// reader changes nothing and leaves the scanner's cache alone.
void ScanCaptureReader::setEnableReader(bool enable) {
  if (!enable) {
    state_.fetch_and(0);
    return;
  }
  uint32_t previous = state_.fetch_or(kEnabled);
  if ((previous & kEnabled) == 0) {
    state_.fetch_and(~kPending);
    std::lock_guard lock(scanner_->mutex());
    scanner_->setEnableCache(enableCache_);
  }
}

void ScanCaptureReader::flushCache() {
  std::lock_guard lock(scanner_->mutex());
  scanner_->setEnableCache(enableCache_);
}

// A request made while disabled keeps its bit through the next enable, so it is served by the
// first frame scanned after that.
void ScanCaptureReader::captureFrame() { state_.fetch_or(kCapture, std::memory_order_relaxed); }

void ScanCaptureReader::setScanCrop(platform::Rect crop) {
  std::lock_guard lock(scanner_->mutex());
  if (crop == scanCrop_) return;
  scanCrop_ = crop;
  cropUpdate();
}

// Turns the normalised crop into pixels: (0.25, 0, 0.5, 1) on a 1280 × 720 frame gives x 320 and
// width 640. Before the first frame both sizes are 0 and so is the crop; that frame's size change
// calls this again. Callers already hold the lock, which works because it is recursive.
void ScanCaptureReader::cropUpdate() {
  std::lock_guard lock(scanner_->mutex());
  const double w = width_, h = height_;
  image_->setCrop({{scanCrop_.origin.x * w, scanCrop_.origin.y * h},
                   {scanCrop_.size.width * w, scanCrop_.size.height * h}});
}

void ScanCaptureReader::captureOutput(const platform::SampleBuffer& sample) {
  // 1. Nothing at all while disabled or while a result is pending.
  const uint32_t s = state_.fetch_or(0);
  // The snapshot s is used for the whole frame, so a capture request arriving after this point is
  // left for a later one.
  if ((s & 3) != kEnabled) return;

  // Counted before the checks below, so a rejected sample uses up a sequence number too.
  image_->setSequence(frameCount_++);

  // Frame timing: a gap of more than two seconds restarts the rate window.
  const double now = clock_();
  const double dt = now - tFrame_;
  tFrame_ = now;
  if (dt > 2.0) {
    tFps_ = now;
    dtFrame_ = 0;
  } else if (dtFrame_ == 0) {
    dtFrame_ = dt;
  }
  // Each new interval weighs half: a smoothed 0.04 s followed by a gap of 0.06 s gives 0.05 s, or
  // 20 frames per second. The rate is posted at most once a second.
  dtFrame_ = (dtFrame_ + dt) / 2;
  if (now - tFps_ >= 1.0) {
    const double fps = 1.0 / dtFrame_;
    std::weak_ptr<ScanCaptureReader> weak = weak_from_this();
    mainLoop_->post([weak, fps] {
      auto self = weak.lock();
      if (!self) return;
      self->framesPerSecond_ = fps;
      if (self->fpsObserver_) self->fpsObserver_();
    });
    tFps_ = now;
  }

  const std::shared_ptr<platform::PixelBuffer>& buffer = sample.imageBuffer;
  if (sample.numSamples != 1 || !sample.valid || !sample.dataReady || !buffer) {
    base::log("ScanCaptureReader: ERROR: invalid sample");
    return;
  }
  if (buffer->pixelFormatType() != platform::kPixelFormat420v || buffer->planeCount() == 0) {
    base::log("ScanCaptureReader: ERROR: invalid buffer format");
    return;
  }
  // The width is the row's byte count, padding included, so the scanner can treat the plane as
  // contiguous rows of w bytes.
  const uint64_t w = buffer->bytesPerRowOfPlane(0), h = buffer->heightOfPlane(0);
  const bool locked = buffer->lockBaseAddress(true);
  if (!locked || w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX) {
    base::log("ScanCaptureReader: ERROR: invalid buffer data");
    // A buffer that was locked is given back on every path.
    if (locked) buffer->unlockBaseAddress();
    return;
  }
  const uint8_t* luma = buffer->baseAddressOfPlane(0);
  if (luma == nullptr) {
    base::log("ScanCaptureReader: ERROR: invalid data");
    buffer->unlockBaseAddress();
    return;
  }

  int64_t n = 0;
  std::shared_ptr<ScanSymbolSet> symbols;
  std::shared_ptr<ScanCaptureDelegate> delegate;
  {
    // Held through the whole scan, so setScanCrop and setCaptureDelegate on the main thread wait
    // until it ends.
    std::lock_guard lock(scanner_->mutex());
    // The luma plane is scanned where the camera wrote it; sizes are 64-bit and cannot wrap.
    image_->setData(luma, w * h);
    // Both sizes start at 0, so the first good frame counts as a change and posts its size. The
    // crop must be recomputed before the scan because it is kept in pixels.
    if (w != width_ || h != height_) {
      width_ = uint32_t(w);
      height_ = uint32_t(h);
      const platform::Size size{double(w), double(h)};
      std::weak_ptr<ScanCaptureReader> weak = weak_from_this();
      mainLoop_->post([weak, size] {
        auto self = weak.lock();
        if (!self) return;
        self->size_ = size;
        if (self->sizeObserver_) self->sizeObserver_();
      });
      image_->setSize(size);
      cropUpdate();
    }
    n = scanner_->scanImage(*image_);
    symbols = scanner_->results();
    delegate = delegate_.lock();
  }
  const bool tracks = delegate && delegate->didTrackSymbols;
  const double tDone = clock_();

  if (n >= 0 && symbols) {
    // With the filter off, m counts every decoded symbol, while n is the scan's own return value.
    // A frame with n = 0 and m > 0 yields no result unless a capture was asked for, but it is
    // still tracked.
    symbols->setFilterSymbols(false);
    const int m = symbols->count();
    if (m > 0 || (s & kCapture)) {
      base::logf("ScanCaptureReader: scan image: %dx%d crop=%s ngood=%d nraw=%d st=%d", int(w),
                 int(h), platform::stringFromRect(image_->crop()).c_str(), int(n), m, int(s));
    }
    if (n != 0 || (s & kCapture)) {
      result_->setSize({double(w), double(h)});
      result_->setPixelBuffer(buffer);
      result_->setSymbols(symbols.get());
      tScan_ = tDone;
      // Sets pending and clears the capture bit only if this frame saw it: 5 ^ 6 = 3 and 1 ^ 2 =
      // 3. It comes before the post, so the main loop cannot clear the bit before it is set.
      state_.fetch_xor((s & kCapture) | kPending);
      std::weak_ptr<ScanCaptureReader> weak = weak_from_this();
      std::shared_ptr<ScanCVImage> result = result_;
      mainLoop_->post([weak, result] {
        if (auto self = weak.lock()) self->didReadNewSymbolsFromImage(result);
      });
      // The posted image now belongs to the client's side; a fresh one keeps later frames from
      // writing into it.
      initResult();
    }
    if (m != 0 && tracks) {
      std::weak_ptr<ScanCaptureReader> weak = weak_from_this();
      mainLoop_->post([weak, symbols] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<ScanCaptureDelegate> delegate;
        {
          // The delegate is looked up again here, as it may have been replaced or released since
          // the frame was scanned.
          std::lock_guard lock(self->scanner_->mutex());
          delegate = self->delegate_.lock();
        }
        if (delegate && delegate->didTrackSymbols) delegate->didTrackSymbols(*self, symbols);
      });
    }
  }

  {
    std::lock_guard lock(scanner_->mutex());
    // The image must stop pointing into the buffer before the buffer is unlocked. The earlier
    // error returns never set this pointer, so they only unlock.
    image_->setData(nullptr, 0);
  }
  buffer->unlockBaseAddress();
}

void ScanCaptureReader::didReadNewSymbolsFromImage(const std::shared_ptr<ScanCVImage>& result) {
  const double start = clock_();
  std::shared_ptr<ScanCaptureDelegate> delegate;
  {
    std::lock_guard lock(scanner_->mutex());
    delegate = delegate_.lock();
  }
  if (delegate && delegate->didReadNewSymbolsFromImage) {
    delegate->didReadNewSymbolsFromImage(*this, result);
  }
  // Cleared even when there is no delegate, or no further frame would be scanned. Only this bit is
  // touched, so a captureFrame() made inside the callback survives.
  state_.fetch_and(~kPending);
  const double end = clock_();
  base::logf("ScanCaptureReader: latency: delegate=%ss total=%ss",
             base::formatGeneral(end - start).c_str(),
             base::formatGeneral(end - tScan_.load()).c_str());
}

}  // namespace portico::barcode
