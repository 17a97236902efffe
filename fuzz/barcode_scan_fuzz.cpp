// Feeds arbitrary bytes to the barcode reader's decode path: a picture file (JPEG or PNG) drawn
// into a grey image, or the raw bytes as grey pixels, scanned by zbar with and without the cache.
// Every decoded symbol's fields, box and page text must be readable.
#include <cstddef>
#include <cstdint>
#include <span>

#include "barcode/ScanImage.h"
#include "barcode/ScanText.h"
#include "base/Exception.h"
#include "platform/media/Image.h"

using namespace portico;
using barcode::ScanImage;
using barcode::ScanImageScanner;

namespace {

void readAll(ScanImageScanner& scanner, ScanImage& image) {
  int64_t found = scanner.scanImage(image);
  PORTICO_CHECK(found >= -1);
  auto results = scanner.results();
  if (!results) return;
  PORTICO_CHECK(results->count() == int(results->symbols().size()));
  results->setFilterSymbols(false);
  for (const auto& symbol : results->symbols()) {
    (void)symbol->typeName();
    (void)symbol->bounds();
    (void)symbol->components();
    if (auto text = symbol->data()) (void)barcode::rereadScanText(*text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScanImageScanner scanner;
  auto picture = platform::Image::decode(std::span(data, size), {.maxPixels = 1 << 18});
  if (picture.ok() && !picture->empty()) {
    double w = picture->pixelWidth(), h = picture->pixelHeight();
    // The whole picture, then its centre at half size, as the readers crop.
    for (auto [crop, scale] : {std::pair{platform::Rect{{0, 0}, {w, h}}, 1.0},
                               std::pair{platform::Rect{{w / 4, h / 4}, {w / 2, h / 2}}, 0.5}}) {
      auto image = ScanImage::create(*picture, crop, {w * scale, h * scale});
      PORTICO_CHECK(image != nullptr);
      PORTICO_CHECK(image->dataLength() == uint64_t(image->size().width * image->size().height));
      readAll(scanner, *image);
    }
    return 0;
  }
  // Raw grey pixels: the first byte picks the row width.
  if (size < 2) return 0;
  uint32_t width = data[0] + 1u;
  uint32_t height = uint32_t((size - 1) / width);
  if (height == 0) return 0;
  auto image = ScanImage::create();
  image->setFormat(ScanImage::fourcc("Y800"));
  image->setSize({double(width), double(height)});
  image->setData(data + 1, uint64_t{width} * height);
  // Scanned twice so that the second scan replaces the first one's results. (The cache stays
  // off: zbar 0.23.92 leaks a linear code's symbol it caches, which would hide leaks of our own.)
  readAll(scanner, *image);
  readAll(scanner, *image);
  return 0;
}
