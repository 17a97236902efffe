#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/Value.h"

namespace portico::platform {

class Image;

// The pixel format code of 4:2:0 bi-planar, video-range frames ('420v'): plane 0 luma, one byte
// per pixel; plane 1 interleaved (Cb, Cr) pairs, one pair for each 2 × 2 block of pixels.
inline constexpr uint32_t kPixelFormat420v = 0x34323076;

// One camera frame in memory. Planes are read only between lockBaseAddress() and
// unlockBaseAddress(); locks nest and are counted, so a test can see that every lock was given
// back. The pixels never change after the buffer is made. Thread-safe.
class PixelBuffer {
 public:
  // A '420v' frame of width × height pixels: `luma` holds height rows of `lumaBytesPerRow` bytes,
  // `chroma` ⌈height / 2⌉ rows of `chromaBytesPerRow` bytes. Null when a plane is shorter than
  // that or a row is narrower than the pixels it holds (width, 2 · ⌈width / 2⌉).
  static std::shared_ptr<PixelBuffer> createNV12(uint32_t width, uint32_t height, base::Bytes luma,
                                                 size_t lumaBytesPerRow, base::Bytes chroma,
                                                 size_t chromaBytesPerRow);
  // The same over planes in memory that `holder` keeps (a camera's mapped frame): nothing is
  // copied, and the buffer holds `holder` until it goes. The planes must hold full rows (height ×
  // `lumaBytesPerRow`, ⌈height / 2⌉ × `chromaBytesPerRow` bytes) and stay unchanged while held.
  // Null when a plane is missing or a row is narrower than the pixels it holds.
  static std::shared_ptr<PixelBuffer> wrapNV12(uint32_t width, uint32_t height, const uint8_t* luma,
                                               size_t lumaBytesPerRow, const uint8_t* chroma,
                                               size_t chromaBytesPerRow,
                                               std::shared_ptr<const void> holder);
  // `picture` (shown upright) drawn to fill width × height and converted to a '420v' frame with
  // the BT.601 video-range formula (luma 16-235, chroma 16-240), rows of exactly `width` bytes.
  // Null when the picture is empty or cannot be drawn at that size.
  static std::shared_ptr<PixelBuffer> fromImage(const Image& picture, uint32_t width,
                                                uint32_t height);
  // A buffer of any format code and plane layout, for tests of readers that must refuse it.
  // Planes may be empty (no planes at all when both are).
  static std::shared_ptr<PixelBuffer> createRaw(uint32_t format, uint32_t width, uint32_t height,
                                                base::Bytes plane0, size_t bytesPerRow0,
                                                base::Bytes plane1, size_t bytesPerRow1);

  uint32_t pixelFormatType() const { return format_; }
  // The size in pixels.
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // 2 for NV12 frames; 0 when the buffer has no planes.
  size_t planeCount() const { return planeCount_; }
  size_t bytesPerRowOfPlane(size_t plane) const;
  // Rows of `plane`: height for plane 0, ⌈height / 2⌉ for plane 1, 0 past the planes.
  size_t heightOfPlane(size_t plane) const;
  // Takes a lock on the planes' memory. Fails (false) only for a buffer made to refuse locks.
  bool lockBaseAddress(bool readOnly = true);
  void unlockBaseAddress();
  // The first byte of `plane`; null without a lock or past the planes.
  const uint8_t* baseAddressOfPlane(size_t plane) const;
  // The locks taken and not given back.
  int lockCount() const { return locks_.load(); }
  // The picture the frame was made from (fromImage()), drawn at the frame's size; null for frames
  // made from planes. Previews show it.
  const std::shared_ptr<const Image>& picture() const { return picture_; }
  // The frame as a picture: picture() when it has one, else a '420v' frame converted to RGBA with
  // the BT.601 video-range formula; null for other formats or a buffer that refuses its lock.
  std::shared_ptr<const Image> drawPicture() const;
  // Makes every later lockBaseAddress() fail (a buffer whose memory went away).
  void setRefusesLock(bool refuses) { refusesLock_ = refuses; }

 private:
  PixelBuffer() = default;

  uint32_t format_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  size_t planeCount_ = 0;
  base::Bytes owned_[2];                           // the planes' bytes, unless `holder_` keeps them
  const uint8_t* planes_[2] = {nullptr, nullptr};  // null for an empty plane
  size_t bytesPerRow_[2] = {0, 0};
  std::shared_ptr<const void> holder_;
  std::atomic<int> locks_{0};
  std::atomic<bool> refusesLock_{false};
  std::shared_ptr<const Image> picture_;
};

// One sample handed to a video data output: normally exactly one frame, valid and ready.
struct SampleBuffer {
  int numSamples = 1;
  bool valid = true;
  bool dataReady = true;
  std::shared_ptr<PixelBuffer> imageBuffer;
};

}  // namespace portico::platform
