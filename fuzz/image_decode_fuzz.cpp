// Feeds arbitrary bytes to the JPEG and PNG decoders. Whatever decodes must survive the image
// operations and write back: a PNG that decodes to the same pixels, and a JPEG. A PNG taken by the
// one-pass decoder must decode to the same pixels by libpng, also once every chunk's CRC has been
// made right, so that changed bytes reach the picture data.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "platform/media/Image.h"
#include "platform/media/ImageCodecs.h"

using portico::platform::Image;
namespace codec = portico::platform::codec;

namespace {

constexpr uint64_t kMaxPixels = 1 << 16;

uint32_t crc32(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// `png` with the CRC of every whole chunk set to what its type and data give.
std::vector<uint8_t> withCrcsMended(std::span<const uint8_t> png) {
  std::vector<uint8_t> out(png.begin(), png.end());
  for (size_t at = 8; at + 12 <= out.size();) {
    const uint32_t length = uint32_t(out[at]) << 24 | uint32_t(out[at + 1]) << 16 |
                            uint32_t(out[at + 2]) << 8 | out[at + 3];
    if (length > out.size() - at - 12) break;
    const uint32_t crc = crc32(out.data() + at + 4, length + 4);
    for (int i = 0; i < 4; ++i) out[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
    at += 12 + length;
  }
  return out;
}

// A PNG the one-pass decoder takes is one that Image decodes to the same pixels, and so does
// libpng, unless zlib finds the compressed stream malformed where libdeflate is lenient (as with
// the reserved length codes of a fixed Huffman block); its checksums still had to match.
void checkDecodersAgree(std::span<const uint8_t> png) {
  auto common = codec::decodeCommonPNG(png, kMaxPixels);
  if (!common) return;
  auto image = Image::decode(png, {.maxPixels = kMaxPixels});
  PORTICO_CHECK(image.ok() && image->rgba() == common->rgba());
  auto byLibpng = codec::decodePNGWithLibpng(png, kMaxPixels);
  PORTICO_CHECK(byLibpng.ok() ? byLibpng->rgba() == common->rgba()
                              : byLibpng.error().localizedDescription().find("IDAT: invalid") !=
                                    std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (codec::isPNG(std::span(data, size))) {
    checkDecodersAgree(std::span(data, size));
    checkDecodersAgree(withCrcsMended(std::span(data, size)));
  }
  // Small pictures keep each run fast; the bound itself is what is under test for large ones.
  auto image = Image::decode(std::span(data, size), {.maxPixels = kMaxPixels});
  if (!image.ok()) return 0;
  PORTICO_CHECK(image->rgba().size() == size_t{image->pixelWidth()} * image->pixelHeight() * 4);
  auto png = image->PNGRepresentation();
  PORTICO_CHECK(png.ok());
  auto again = Image::decode(*png);
  PORTICO_CHECK(again.ok() && again->rgba() == image->rgba());
  // JPEG has no room for a side over 65,500 pixels.
  PORTICO_CHECK(image->JPEGRepresentation(0.5).ok() ||
                std::max(image->pixelWidth(), image->pixelHeight()) > 65500);
  Image upright = image->upright();
  PORTICO_CHECK(upright.width() == image->width() && upright.height() == image->height());
  auto scaled = image->scaled(image->pixelWidth() / 3 + 1, image->pixelHeight() * 2);
  PORTICO_CHECK(scaled.ok());
  PORTICO_CHECK(image->greyPixels().size() == size_t{image->pixelWidth()} * image->pixelHeight());
  return 0;
}
