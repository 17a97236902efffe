#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "barcode/HostTime.h"
#include "barcode/ScanImage.h"
#include "platform/Geometry.h"

namespace portico::platform {
class CaptureOutput;
class CaptureVideoDataOutput;
class RunLoop;
class SerialQueue;
struct SampleBuffer;
}  // namespace portico::platform

namespace portico::barcode {

class ScanCaptureReader;
class ScanCVImage;

// What the capture reader tells its client, on the main thread. didTrackSymbols is optional (the
// unfiltered symbols of every frame that decoded any, for tracking); didReadNewSymbolsFromImage is
// always sent (a result image whose symbols are the frame's), and no other frame is scanned until
// it returns.
struct ScanCaptureDelegate {
  std::function<void(ScanCaptureReader&, const std::shared_ptr<ScanSymbolSet>&)> didTrackSymbols;
  std::function<void(ScanCaptureReader&, const std::shared_ptr<ScanImage>&)>
      didReadNewSymbolsFromImage;
};

// Turns live camera frames into barcode results. Its video data output (captureOutput()) is added
// to a capture session; every frame arrives on the serial queue "ScanCaptureReader", and its luma
// plane is scanned in place as an 8-bit grey "Y800" image. Results, the frame rate and the frame
// size are posted to the main loop. State is one atomic word: bit 0 enabled, bit 1 result pending,
// bit 2 capture requested; frames are dropped while it is disabled or a result is pending.
//
// Thread rule: the frame path runs on the reader's queue; everything else on the main thread. The
// scanner's own recursive lock (ScanImageScanner::mutex()) guards the scan, the image's size and
// crop, the scanner's cache and the delegate.
class ScanCaptureReader : public std::enable_shared_from_this<ScanCaptureReader> {
 public:
  // A reader scanning with `scanner`, posting to `mainLoop`, timing frames with `clock`. Starts
  // disabled.
  static std::shared_ptr<ScanCaptureReader> create(std::shared_ptr<ScanImageScanner> scanner,
                                                   std::shared_ptr<platform::RunLoop> mainLoop,
                                                   HostClock clock = {});
  // A reader with a scanner of its own whose densities are 3 × 3.
  static std::shared_ptr<ScanCaptureReader> create(std::shared_ptr<platform::RunLoop> mainLoop,
                                                   HostClock clock = {});
  ~ScanCaptureReader();
  ScanCaptureReader(const ScanCaptureReader&) = delete;
  ScanCaptureReader& operator=(const ScanCaptureReader&) = delete;

  // The output a session delivers frames to (it drops late frames).
  std::shared_ptr<platform::CaptureOutput> captureOutput() const;
  const std::shared_ptr<ScanImageScanner>& scanner() const { return scanner_; }

  // The client; held weakly. Set under the scanner lock.
  void setCaptureDelegate(std::weak_ptr<ScanCaptureDelegate> delegate);

  bool enableReader() const;
  // NO clears the whole state word; YES enables and, when it was disabled, clears the pending bit
  // and applies enableCache() to the scanner (emptying its cache).
  void setEnableReader(bool enable);
  // Applies enableCache() to the scanner, emptying its cache.
  void flushCache();
  // The next scanned frame is delivered as a result, even without new symbols.
  void captureFrame();

  // The region scanned, normalised over the frame (origin top-left). Default (0, 0, 1, 1).
  platform::Rect scanCrop() const { return scanCrop_; }
  void setScanCrop(platform::Rect crop);
  bool enableCache() const { return enableCache_; }
  // Stored only; it reaches the scanner at the next enable or flushCache().
  void setEnableCache(bool enable) { enableCache_ = enable; }

  // The frame size (luma bytes per row × rows) and frame rate last posted to the main thread.
  platform::Size size() const { return size_; }
  double framesPerSecond() const { return framesPerSecond_; }
  // Observers of size() and framesPerSecond(), told on the main thread after each change.
  void setSizeObserver(std::function<void()> observer) { sizeObserver_ = std::move(observer); }
  void setFramesPerSecondObserver(std::function<void()> observer) {
    fpsObserver_ = std::move(observer);
  }

  // The frame path, for one sample (the output calls it on the reader's queue; tests may call it
  // from their own thread while nothing else delivers frames).
  void captureOutput(const platform::SampleBuffer& sample);

  // The smoothed frame interval in seconds (reader's queue; for tests between frames).
  double frameInterval() const { return dtFrame_; }
  // The raw state word.
  uint32_t state() const { return state_.load(); }

 private:
  ScanCaptureReader(std::shared_ptr<ScanImageScanner> scanner,
                    std::shared_ptr<platform::RunLoop> mainLoop, HostClock clock);
  void initResult();
  void cropUpdate();
  void didReadNewSymbolsFromImage(const std::shared_ptr<ScanCVImage>& result);

  // What the output's blocks reach the reader through; cleared (under its mutex, so after a frame
  // being read) when the reader goes. Not a WeakFactory: the frames are read on the reader's
  // queue, and the destructor must wait for one being read, which a weak reference cannot do.
  struct Alive {
    std::mutex mutex;
    ScanCaptureReader* reader = nullptr;  // guarded by mutex
  };

  std::shared_ptr<ScanImageScanner> scanner_;
  std::shared_ptr<platform::RunLoop> mainLoop_;
  HostClock clock_;
  std::shared_ptr<platform::CaptureVideoDataOutput> output_;
  std::shared_ptr<platform::SerialQueue> queue_;
  std::weak_ptr<ScanCaptureDelegate> delegate_;  // guarded by the scanner lock
  std::shared_ptr<ScanImage> image_;             // "Y800"; guarded by the scanner lock
  std::shared_ptr<Alive> alive_;
  std::shared_ptr<ScanCVImage> result_;  // reader's queue
  mutable std::atomic<uint32_t> state_{0};
  platform::Rect scanCrop_{{0, 0}, {1, 1}};  // guarded by the scanner lock
  bool enableCache_ = true;
  // Main thread.
  platform::Size size_;
  double framesPerSecond_ = 0;
  std::function<void()> sizeObserver_;
  std::function<void()> fpsObserver_;
  // Reader's queue (width and height also under the scanner lock).
  uint32_t frameCount_ = 0;
  uint32_t width_ = 0, height_ = 0;
  double tFrame_ = 0, tFps_ = 0;
  std::atomic<double> tScan_{0};
  double dtFrame_ = 0;
};

}  // namespace portico::barcode
