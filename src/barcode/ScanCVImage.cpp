/*
 * Turns a two-plane camera buffer into packed RGB bytes on a background queue. requestConversion
 * queues convertCVtoRGB, waitUntilConverted blocks on it, and picture does both before widening
 * the result to RGBA. mutex_ guards the pixel buffer, the pending operation and the RGB result,
 * but is not held while pixels are converted. A run clears the first two, so a filled rgbBuffer_
 * marks the image as converted.
 */
#include "barcode/ScanCVImage.h"

#include <algorithm>
#include <cstdio>

#include "barcode/HostTime.h"
#include "base/Log.h"
#include "base/Number.h"
#include "platform/media/Image.h"
#include "platform/media/PixelBuffer.h"
#include "platform/runloop/OperationQueue.h"

namespace portico::barcode {

namespace {

// Needed because luma outside 16 to 235 overshoots: a neutral pixel with luma 255 works out at
// 278, and one with luma 0 at -18.
uint8_t clampByte(int32_t value) { return uint8_t(std::clamp<int32_t>(value, 0, 255)); }

// The bytes `rows` rows of `bytesPerRow` need when the last is only `lastRow` bytes long.
uint64_t needed(uint64_t rows, uint64_t bytesPerRow, uint64_t lastRow) {
  // Three rows of stride 16 whose last holds 10 bytes need 2 * 16 + 10 = 42. The zero test stops
  // the unsigned rows - 1 from wrapping.
  return rows == 0 ? 0 : (rows - 1) * bytesPerRow + lastRow;
}

}  // namespace

std::optional<base::Bytes> convertNV12ToRGB(const NV12Planes& frame) {
  const uint64_t w = frame.width, h = frame.height;
  // One chroma pair covers two pixels, rounded up: a width of 5 needs 3 pairs, 6 bytes.
  const uint64_t chromaRow = 2 * ((w + 1) / 2);
  if (frame.luma.data() == nullptr || frame.chroma.data() == nullptr) return std::nullopt;
  if (frame.lumaBytesPerRow < w || frame.chromaBytesPerRow < chromaRow) return std::nullopt;
  if (frame.luma.size() < needed(h, frame.lumaBytesPerRow, w) ||
      frame.chroma.size() < needed((h + 1) / 2, frame.chromaBytesPerRow, chromaRow)) {
    return std::nullopt;
  }
  base::Bytes rgb(3 * w * h);
  uint8_t* out = rgb.data();
  for (uint64_t y = 0; y < h; ++y) {
    const uint8_t* L = frame.luma.data() + y * frame.lumaBytesPerRow;
    const uint8_t* C = frame.chroma.data() + (y / 2) * frame.chromaBytesPerRow;
    for (uint64_t x = 0; x < w; ++x) {
      // Fixed point with 4096 as one; adding 2048 rounds to nearest. For neutral chroma, luma 235
      // gives (4769 * 219 + 2048) / 4096 = 255, and luma 16 gives 0.
      int32_t Yp = 4769 * (int32_t(L[x]) - 16);
      int32_t U = int32_t(C[2 * (x / 2)]) - 128;
      int32_t V = int32_t(C[2 * (x / 2) + 1]) - 128;
      *out++ = clampByte((Yp + 6537 * V + 2048) / 4096);
      *out++ = clampByte((Yp - 1604 * U - 3329 * V + 2048) / 4096);
      *out++ = clampByte((Yp + 8263 * U + 2048) / 4096);
    }
  }
  return rgb;
}

// --- ScanCVImage ---

std::shared_ptr<ScanCVImage> ScanCVImage::create() {
  std::shared_ptr<ScanCVImage> image(new ScanCVImage());
  // requestConversion needs an owning pointer to hand to the queue; self_ is weak so that the
  // image does not own itself.
  image->self_ = image;
  image->setFormat(fourcc("CV2P"));
  return image;
}

ScanCVImage::~ScanCVImage() = default;

// One queue serves all images, one conversion at a time.
platform::OperationQueue& ScanCVImage::conversionQueue() {
  static platform::OperationQueue* queue = [] {
    // Kept for the life of the process: conversions may still be queued at exit.
    auto* made = new platform::OperationQueue("ScanCVImage");
    made->setMaxConcurrentOperationCount(1);
    return made;
  }();
  return *queue;
}

void ScanCVImage::setPixelBuffer(std::shared_ptr<platform::PixelBuffer> buffer) {
  std::lock_guard lock(mutex_);
  pixelBuffer_ = std::move(buffer);
}

std::shared_ptr<platform::PixelBuffer> ScanCVImage::pixelBuffer() const {
  std::lock_guard lock(mutex_);
  return pixelBuffer_;
}

std::shared_ptr<const base::Bytes> ScanCVImage::rgbBuffer() const {
  std::lock_guard lock(mutex_);
  return rgbBuffer_;
}

uint32_t ScanCVImage::rgbWidth() const {
  std::lock_guard lock(mutex_);
  return rgbWidth_;
}

uint32_t ScanCVImage::rgbHeight() const {
  std::lock_guard lock(mutex_);
  return rgbHeight_;
}

void ScanCVImage::requestConversion() {
  {
    std::lock_guard lock(mutex_);
    if (conversion_ || rgbBuffer_) return;
  }
  platform::OperationQueue& queue = conversionQueue();
  // Waits without mutex_, because a conversion of this image needs that lock to finish. Another
  // thread may queue one meanwhile, hence the second check below.
  queue.waitUntilAllOperationsAreFinished();
  std::lock_guard lock(mutex_);
  if (conversion_ || rgbBuffer_) return;
  std::shared_ptr<ScanCVImage> self = self_.lock();
  if (!self) return;
  // The operation keeps the image alive until it has run.
  conversion_ = platform::Operation::block([self] { self->convertCVtoRGB(); });
  queue.addOperation(conversion_);
}

// Copies the pointer and waits unlocked, for the same reason as requestConversion. With nothing
// pending it returns at once.
void ScanCVImage::waitUntilConverted() {
  std::shared_ptr<platform::Operation> conversion;
  {
    std::lock_guard lock(mutex_);
    conversion = conversion_;
  }
  if (conversion) conversion->waitUntilFinished();
}

void ScanCVImage::convertCVtoRGB() {
  const double start = steadyHostSeconds();
  std::shared_ptr<platform::PixelBuffer> buffer = pixelBuffer();
  if (format() == fourcc("CV2P") && buffer && buffer->lockBaseAddress(true)) {
    const uint32_t w = buffer->width(), h = buffer->height();
    // The planes point into the buffer's own memory, so the conversion must finish before
    // unlockBaseAddress. A plane without a base address stays null and convertNV12ToRGB rejects
    // it.
    NV12Planes planes;
    planes.width = w;
    planes.height = h;
    planes.lumaBytesPerRow = buffer->bytesPerRowOfPlane(0);
    planes.chromaBytesPerRow = buffer->bytesPerRowOfPlane(1);
    if (const uint8_t* luma = buffer->baseAddressOfPlane(0)) {
      planes.luma = {luma, planes.lumaBytesPerRow * buffer->heightOfPlane(0)};
    }
    if (const uint8_t* chroma = buffer->baseAddressOfPlane(1)) {
      planes.chroma = {chroma, planes.chromaBytesPerRow * buffer->heightOfPlane(1)};
    }
    std::optional<base::Bytes> rgb = convertNV12ToRGB(planes);
    buffer->unlockBaseAddress();
    if (rgb) {
      auto kept = std::make_shared<const base::Bytes>(std::move(*rgb));
      // setData gets a plain pointer into the bytes `kept` owns; moving the shared_ptr into
      // rgbBuffer_ leaves them at the same address.
      setData(kept->data(), kept->size());
      std::lock_guard lock(mutex_);
      rgbBuffer_ = std::move(kept);
      rgbWidth_ = w;
      rgbHeight_ = h;
    }
  }
  base::log("ScanCVImage: convert time " + base::formatGeneral(steadyHostSeconds() - start) + "s");
  // Runs after a failure too, so a later request can queue again. It also breaks the ring in which
  // the image holds the operation and the operation holds the image.
  std::lock_guard lock(mutex_);
  pixelBuffer_.reset();
  conversion_.reset();
}

// Blocks until the conversion is done and gives nothing if it failed. The const_cast lets a const
// image fill its RGB result on first use.
std::optional<platform::Image> ScanCVImage::picture(platform::ImageOrientation orientation) const {
  auto* self = const_cast<ScanCVImage*>(this);
  self->requestConversion();
  self->waitUntilConverted();
  std::shared_ptr<const base::Bytes> rgb;
  uint32_t w = 0, h = 0;
  {
    std::lock_guard lock(mutex_);
    rgb = rgbBuffer_;
    w = rgbWidth_, h = rgbHeight_;
  }
  if (!rgb) return std::nullopt;
  base::Bytes rgba(uint64_t(w) * h * 4);
  // Three bytes in, four out: the third pixel is read at 6 and written at 8, with opaque alpha.
  for (uint64_t i = 0, o = 0; i < rgb->size(); i += 3, o += 4) {
    rgba[o] = (*rgb)[i], rgba[o + 1] = (*rgb)[i + 1], rgba[o + 2] = (*rgb)[i + 2],
    rgba[o + 3] = 255;
  }
  auto made = platform::Image::fromRGBA(w, h, std::move(rgba), orientation);
  if (!made.ok()) return std::nullopt;
  return *made;
}

}  // namespace portico::barcode
