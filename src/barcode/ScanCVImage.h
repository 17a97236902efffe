#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "barcode/ScanImage.h"
#include "base/Value.h"

namespace portico::platform {
class Operation;
class OperationQueue;
class PixelBuffer;
}  // namespace portico::platform

namespace portico::barcode {

// One 4:2:0 bi-planar, video-range camera frame (NV12): plane 0 luma, one byte per pixel; plane 1
// interleaved (Cb, Cr) pairs, one pair for each 2 × 2 block of pixels. Rows may be padded.
struct NV12Planes {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> luma;
  size_t lumaBytesPerRow = 0;
  std::span<const uint8_t> chroma;
  size_t chromaBytesPerRow = 0;
};

// The frame converted to packed 24-bit RGB (R, G, B; rows of exactly 3 · width bytes) with the
// BT.601 video-range formula in 12-bit fixed point. Empty when a plane is missing or too short:
// luma rows narrower than the width, chroma rows narrower than the pairs an odd width needs
// (2 · ⌈width / 2⌉ bytes), or fewer rows than the frame's.
std::optional<base::Bytes> convertNV12ToRGB(const NV12Planes& frame);

// The result image of the capture reader: a "CV2P" image that keeps the camera frame in which
// barcodes were found. The colour picture is made only when asked for: the first request queues a
// conversion to RGB on one process-wide queue that runs one conversion at a time; the frame is let
// go once it has run, and the RGB pixels stay for the image's life. Thread rule: thread-safe (the
// capture reader fills it on its queue, the main thread asks for pictures).
class ScanCVImage : public ScanImage {
 public:
  // A fresh image of format "CV2P".
  static std::shared_ptr<ScanCVImage> create();
  ~ScanCVImage() override;

  // The process-wide conversion queue (at most one operation at a time), made on first use.
  static platform::OperationQueue& conversionQueue();

  void setPixelBuffer(std::shared_ptr<platform::PixelBuffer> buffer);
  std::shared_ptr<platform::PixelBuffer> pixelBuffer() const;
  // The converted pixels (3 · width · height bytes of the frame's width and height), or null
  // before a conversion has succeeded.
  std::shared_ptr<const base::Bytes> rgbBuffer() const;
  // The frame's width and height in pixels as converted (0 before).
  uint32_t rgbWidth() const;
  uint32_t rgbHeight() const;

  // Queues the conversion unless one is under way or done: first waits until every conversion
  // already on the shared queue has finished, so at most one is queued in the process. Returns at
  // once after that.
  void requestConversion();
  // Waits until the queued or running conversion has finished; at once when there is none.
  void waitUntilConverted();
  // The conversion itself (run by the shared queue): converts the frame to RGB, logs
  // "ScanCVImage: convert time %gs" and lets the frame go, also when nothing could be converted.
  void convertCVtoRGB();

  // The frame's picture, shown with `orientation`: requests the conversion and waits for it.
  // Nothing when the conversion produced no pixels.
  std::optional<platform::Image> picture(platform::ImageOrientation orientation) const override;
  using ScanImage::picture;

 private:
  ScanCVImage() = default;

  std::weak_ptr<ScanCVImage> self_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::PixelBuffer> pixelBuffer_;  // guarded by mutex_
  std::shared_ptr<const base::Bytes> rgbBuffer_;        // guarded by mutex_
  uint32_t rgbWidth_ = 0, rgbHeight_ = 0;               // guarded by mutex_
  std::shared_ptr<platform::Operation> conversion_;     // guarded by mutex_
};

}  // namespace portico::barcode
