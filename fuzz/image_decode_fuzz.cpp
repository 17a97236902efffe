// Feeds arbitrary bytes to the JPEG and PNG decoders. Whatever decodes must survive the image
// operations and write back: a PNG that decodes to the same pixels, and a JPEG. A PNG taken by the
// one-pass decoder must decode to the same pixels by libpng.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/Exception.h"
#include "platform/media/Image.h"
#include "platform/media/ImageCodecs.h"

using portico::platform::Image;
namespace codec = portico::platform::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small pictures keep each run fast; the bound itself is what is under test for large ones.
  auto image = Image::decode(std::span(data, size), {.maxPixels = 1 << 16});
  // A PNG the one-pass decoder takes is one libpng decodes to the same pixels.
  if (auto common = codec::decodeCommonPNG(std::span(data, size), 1 << 16)) {
    auto byLibpng = codec::decodePNGWithLibpng(std::span(data, size), 1 << 16);
    PORTICO_CHECK(byLibpng.ok() && byLibpng->rgba() == common->rgba());
    PORTICO_CHECK(image.ok() && image->rgba() == common->rgba());
  }
  if (!image.ok()) return 0;
  PORTICO_CHECK(image->rgba().size() == size_t{image->pixelWidth()} * image->pixelHeight() * 4);
  auto png = image->PNGRepresentation();
  PORTICO_CHECK(png.ok());
  auto again = Image::decode(*png);
  PORTICO_CHECK(again.ok() && again->rgba() == image->rgba());
  PORTICO_CHECK(image->JPEGRepresentation(0.5).ok());
  Image upright = image->upright();
  PORTICO_CHECK(upright.width() == image->width() && upright.height() == image->height());
  auto scaled = image->scaled(image->pixelWidth() / 3 + 1, image->pixelHeight() * 2);
  PORTICO_CHECK(scaled.ok());
  PORTICO_CHECK(image->greyPixels().size() == size_t{image->pixelWidth()} * image->pixelHeight());
  return 0;
}
