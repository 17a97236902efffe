/*
 * Turns pictures into two-plane 4:2:0 buffers and back: a full-size luma plane, and a chroma plane
 * with one Cb/Cr pair for every 2x2 block of pixels. The pixels are either owned by the buffer or
 * borrowed from memory that a holder stands for, and readers go through the same plane pointers in
 * both cases. Outside readers get those pointers only while the lock count is above zero, whereas
 * drawing a picture reads the planes without a lock.
 */
#include "platform/media/PixelBuffer.h"

#include <algorithm>
#include <cmath>

#include "platform/media/Image.h"

namespace portico::platform {

namespace {

// The bytes `rows` rows of `bytesPerRow` need when the last holds only `lastRow` bytes.
uint64_t planeBytes(uint64_t rows, uint64_t bytesPerRow, uint64_t lastRow) {
  // The last row needs no padding: 3 rows of 5 bytes at a stride of 8 need 2 * 8 + 5 = 21 bytes,
  // not 24. Zero rows are answered first because the unsigned rows - 1 would wrap.
  return rows == 0 ? 0 : (rows - 1) * bytesPerRow + lastRow;
}

uint8_t clampByte(int value) { return uint8_t(std::clamp(value, 0, 255)); }

}  // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::createNV12(uint32_t width, uint32_t height,
                                                     base::Bytes luma, size_t lumaBytesPerRow,
                                                     base::Bytes chroma, size_t chromaBytesPerRow) {
  // An odd width still needs a pair for its last column: width 5 gives 3 pairs, 6 bytes. Widening
  // before the + 1 keeps the largest width from wrapping to 0.
  const uint64_t chromaRow = 2 * ((uint64_t(width) + 1) / 2);
  if (lumaBytesPerRow < width || chromaBytesPerRow < chromaRow) return nullptr;
  if (luma.size() < planeBytes(height, lumaBytesPerRow, width) ||
      chroma.size() < planeBytes((uint64_t(height) + 1) / 2, chromaBytesPerRow, chromaRow)) {
    return nullptr;
  }
  return createRaw(kPixelFormat420v, width, height, std::move(luma), lumaBytesPerRow,
                   std::move(chroma), chromaBytesPerRow);
}

// Takes any format and checks no sizes; createNV12() does its checks before it calls this.
std::shared_ptr<PixelBuffer> PixelBuffer::createRaw(uint32_t format, uint32_t width,
                                                    uint32_t height, base::Bytes plane0,
                                                    size_t bytesPerRow0, base::Bytes plane1,
                                                    size_t bytesPerRow1) {
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
  buffer->format_ = format;
  buffer->width_ = width;
  buffer->height_ = height;
  // With both planes empty the count is 0, so the per-plane getters answer 0 or null for every
  // index.
  buffer->planeCount_ = plane0.empty() && plane1.empty() ? 0 : 2;
  buffer->owned_[0] = std::move(plane0);
  buffer->owned_[1] = std::move(plane1);
  // The pointers are taken after the moves, so they point into the storage this buffer keeps.
  for (size_t plane : {0, 1}) {
    if (!buffer->owned_[plane].empty()) buffer->planes_[plane] = buffer->owned_[plane].data();
  }
  buffer->bytesPerRow_[0] = bytesPerRow0;
  buffer->bytesPerRow_[1] = bytesPerRow1;
  return buffer;
}

// Copies nothing. The plane lengths are not known here, so the caller must supply memory that
// covers all rows at the given strides.
std::shared_ptr<PixelBuffer> PixelBuffer::wrapNV12(uint32_t width, uint32_t height,
                                                   const uint8_t* luma, size_t lumaBytesPerRow,
                                                   const uint8_t* chroma, size_t chromaBytesPerRow,
                                                   std::shared_ptr<const void> holder) {
  const uint64_t chromaRow = 2 * ((uint64_t(width) + 1) / 2);
  if (luma == nullptr || chroma == nullptr || width == 0 || height == 0 ||
      lumaBytesPerRow < width || chromaBytesPerRow < chromaRow) {
    return nullptr;
  }
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
  buffer->format_ = kPixelFormat420v;
  buffer->width_ = width;
  buffer->height_ = height;
  buffer->planeCount_ = 2;
  buffer->planes_[0] = luma;
  buffer->planes_[1] = chroma;
  buffer->bytesPerRow_[0] = lumaBytesPerRow;
  buffer->bytesPerRow_[1] = chromaBytesPerRow;
  // Keeps the borrowed planes' owner alive as long as the buffer.
  buffer->holder_ = std::move(holder);
  return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::fromImage(const Image& picture, uint32_t width,
                                                    uint32_t height) {
  if (picture.empty() || width == 0 || height == 0) return nullptr;
  // Turned first, because turning can swap the width and height compared below.
  const Image upright = picture.upright();
  base::Result<Image> drawn = upright.pixelWidth() == width && upright.pixelHeight() == height
                                  ? base::Result<Image>(upright)
                                  : upright.scaled(width, height);
  if (!drawn.ok() || drawn->empty()) return nullptr;
  const base::Bytes& rgba = drawn->rgba();
  const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  base::Bytes luma(uint64_t(width) * height);
  base::Bytes chroma(uint64_t(cw) * 2 * ch);
  // BT.601 video range in 8-bit fixed point: Y = 16 + (66R + 129G + 25B) / 256, and so on.
  auto lumaOf = [](int r, int g, int b) { return (66 * r + 129 * g + 25 * b + 128) / 256 + 16; };
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = rgba.data() + uint64_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      // White gives (220 * 255 + 128) / 256 + 16 = 235 and black gives 16, the two ends of video
      // range.
      luma[uint64_t(y) * width + x] = clampByte(lumaOf(row[4 * x], row[4 * x + 1], row[4 * x + 2]));
    }
  }
  for (uint32_t cy = 0; cy < ch; ++cy) {
    for (uint32_t cx = 0; cx < cw; ++cx) {
      int r = 0, g = 0, b = 0, n = 0;
      // At an odd right or bottom edge the block holds only 2 pixels or 1, so the sums are divided
      // by the counted n, which is at least 1.
      for (uint32_t y = 2 * cy; y < std::min(2 * cy + 2, height); ++y) {
        for (uint32_t x = 2 * cx; x < std::min(2 * cx + 2, width); ++x) {
          const uint8_t* p = rgba.data() + (uint64_t(y) * width + x) * 4;
          r += p[0], g += p[1], b += p[2], ++n;
        }
      }
      r /= n, g /= n, b /= n;
      uint8_t* pair = chroma.data() + (uint64_t(cy) * cw + cx) * 2;
      // Cb comes first, then Cr. Any grey gives 128 for both, since each row of factors sums to 0;
      // pure red gives 91 and 240.
      pair[0] = clampByte((-38 * r - 74 * g + 112 * b + 128) / 256 + 128);
      pair[1] = clampByte((112 * r - 94 * g - 18 * b + 128) / 256 + 128);
    }
  }
  auto frame = createNV12(width, height, std::move(luma), width, std::move(chroma), size_t(cw) * 2);
  // Lets drawPicture() return these exact pixels instead of converting back from the averaged
  // chroma.
  if (frame) frame->picture_ = std::make_shared<const Image>(*drawn);
  return frame;
}

std::shared_ptr<const Image> PixelBuffer::drawPicture() const {
  if (picture_) return picture_;
  if (format_ != kPixelFormat420v || planeCount_ != 2 || refusesLock_ || width_ == 0 ||
      planes_[0] == nullptr || planes_[1] == nullptr) {
    return nullptr;
  }
  base::Bytes rgba(uint64_t(width_) * height_ * 4);
  // The inverse of fromImage()'s formula: R = 1.164 (Y - 16) + 1.596 (Cr - 128), and so on.
  for (uint32_t y = 0; y < height_; ++y) {
    const uint8_t* lumaRow = planes_[0] + uint64_t(y) * bytesPerRow_[0];
    // One chroma row serves two luma rows, as one pair serves two columns below.
    const uint8_t* chromaRow = planes_[1] + uint64_t(y / 2) * bytesPerRow_[1];
    uint8_t* out = rgba.data() + uint64_t(y) * width_ * 4;
    for (uint32_t x = 0; x < width_; ++x) {
      const int c = 298 * (lumaRow[x] - 16);
      const int d = chromaRow[(x / 2) * 2] - 128, e = chromaRow[(x / 2) * 2 + 1] - 128;
      // Luma 235 with neutral chroma gives (298 * 219 + 128) >> 8 = 255. Luma 255 would give 278,
      // which the clamp brings to 255 where a plain cast would wrap.
      out[4 * x] = clampByte((c + 409 * e + 128) >> 8);
      out[4 * x + 1] = clampByte((c - 100 * d - 208 * e + 128) >> 8);
      out[4 * x + 2] = clampByte((c + 516 * d + 128) >> 8);
      out[4 * x + 3] = 255;
    }
  }
  base::Result<Image> picture = Image::fromRGBA(width_, height_, std::move(rgba));
  if (!picture.ok()) return nullptr;
  return std::make_shared<const Image>(std::move(*picture));
}

size_t PixelBuffer::bytesPerRowOfPlane(size_t plane) const {
  return plane < planeCount_ ? bytesPerRow_[plane] : 0;
}

size_t PixelBuffer::heightOfPlane(size_t plane) const {
  if (plane >= planeCount_) return 0;
  // Chroma rows round up, so height 5 has 3.
  return plane == 0 ? height_ : (size_t(height_) + 1) / 2;
}

bool PixelBuffer::lockBaseAddress(bool readOnly) {
  (void)readOnly;  // the pixels never change, so every lock is a read-only one
  // A refused lock leaves the count alone, so it must not be paired with an unlock.
  if (refusesLock_) return false;
  ++locks_;
  return true;
}

void PixelBuffer::unlockBaseAddress() {
  // Locks nest: the addresses stay available until the last unlock, and an extra unlock is
  // ignored.
  if (locks_ > 0) --locks_;
}

const uint8_t* PixelBuffer::baseAddressOfPlane(size_t plane) const {
  if (plane >= planeCount_ || locks_ == 0) return nullptr;
  return planes_[plane];
}

}  // namespace portico::platform
