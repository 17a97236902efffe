#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace portico::testing {

// A GIF87a/89a file of one frame: a 4-colour global table (`palette`, RGB), `indices` (one per
// pixel, row by row, each 0-3) and, when given, a graphics control block naming the transparent
// index. The image data is LZW with a clear code before every second pixel, so every code keeps
// the starting width: valid for any decoder, and simple enough to write here.
inline std::vector<uint8_t> gifFile(uint16_t width, uint16_t height,
                                    const std::array<std::array<uint8_t, 3>, 4>& palette,
                                    const std::vector<uint8_t>& indices,
                                    std::optional<uint8_t> transparent = std::nullopt) {
  std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  auto u16 = [&out](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  u16(width);
  u16(height);
  out.push_back(0x81);  // global colour table of 2^(1+1) = 4 entries
  out.push_back(0);     // background index
  out.push_back(0);     // aspect ratio
  for (const auto& c : palette) out.insert(out.end(), c.begin(), c.end());
  if (transparent) {
    out.insert(out.end(), {0x21, 0xF9, 4, 0x01, 0, 0, *transparent, 0});
  }
  out.push_back(0x2C);  // image descriptor
  u16(0);
  u16(0);
  u16(width);
  u16(height);
  out.push_back(0);  // no local table, not interlaced
  out.push_back(2);  // LZW minimum code size
  // Codes of 3 bits: 4 = clear, 5 = end.
  std::vector<uint8_t> codes;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i % 2 == 0) codes.push_back(4);
    codes.push_back(indices[i]);
  }
  codes.push_back(5);
  std::vector<uint8_t> packed;
  uint32_t bits = 0;
  int count = 0;
  for (uint8_t code : codes) {
    bits |= static_cast<uint32_t>(code) << count;
    count += 3;
    while (count >= 8) {
      packed.push_back(static_cast<uint8_t>(bits & 0xFF));
      bits >>= 8;
      count -= 8;
    }
  }
  if (count > 0) packed.push_back(static_cast<uint8_t>(bits & 0xFF));
  for (size_t i = 0; i < packed.size(); i += 255) {
    size_t n = std::min<size_t>(255, packed.size() - i);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), packed.begin() + i, packed.begin() + i + n);
  }
  out.push_back(0);     // end of the image data
  out.push_back(0x3B);  // trailer
  return out;
}

}  // namespace portico::testing
