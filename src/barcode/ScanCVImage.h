#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/Value.h"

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

}  // namespace portico::barcode
