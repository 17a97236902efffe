#include "barcode/ScanCVImage.h"

#include <algorithm>

namespace portico::barcode {

namespace {

uint8_t clampByte(int32_t value) { return uint8_t(std::clamp<int32_t>(value, 0, 255)); }

// The bytes `rows` rows of `bytesPerRow` need when the last is only `lastRow` bytes long.
uint64_t needed(uint64_t rows, uint64_t bytesPerRow, uint64_t lastRow) {
  return rows == 0 ? 0 : (rows - 1) * bytesPerRow + lastRow;
}

}  // namespace

std::optional<base::Bytes> convertNV12ToRGB(const NV12Planes& frame) {
  const uint64_t w = frame.width, h = frame.height;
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

}  // namespace portico::barcode
