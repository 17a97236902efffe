/*
 * Tests the still-picture barcode reader, from its sizing and ranking helpers up to whole scans of
 * generated pictures. A scan crops a region, shrinks it to the size limit, runs the scanner and
 * keeps the best-ranked symbols. A controller holds its crop, limit and last results between
 * scans, so the order of calls within a test matters.
 */
#include "barcode/ScanReaderController.h"

#include <gtest/gtest.h>

#include "platform/media/Image.h"
#include "tests/barcode/BarcodeFixtures.h"

namespace portico::barcode {
namespace {

using platform::Image;
using platform::Rect;
using platform::Size;

const Rect kWhole{{0, 0}, {1, 1}};

// A scale of 0 adds nothing to the limit, and smaller pictures are not enlarged. With 0.5, 1000 ×
// 700 shrinks to 640 × 448 and is then halved to 320 × 224. On the 100 × 200 picture the crop
// gives x = 0.2 × 100 = 20 and height = 0.5 × 200 = 100.
TEST(ScanReaderController, RegionsAreCroppedAndSizeLimited) {
  struct Case {
    double width, height;
    Rect crop;
    int64_t limit;
    double scale;
    ScanRegion region;
  } cases[] = {
      {2000, 1500, kWhole, 640, 0, {{{0, 0}, {2000, 1500}}, {640, 480}}},
      {3000, 800, kWhole, 1600, 0, {{{0, 0}, {3000, 800}}, {1600, 800 * 1600 / 3000.0}}},
      {600, 400, kWhole, 640, 0, {{{0, 0}, {600, 400}}, {600, 400}}},
      {600, 1000, kWhole, 640, 0, {{{0, 0}, {600, 1000}}, {384, 640}}},
      {1000, 700, kWhole, 640, 0.5, {{{0, 0}, {1000, 700}}, {320, 224}}},
      // An upright picture reads the crop's axes exchanged.
      {100, 200, {{0.1, 0.2}, {0.5, 0.6}}, 640, 0, {{{20, 20}, {60, 100}}, {60, 100}}},
      {200, 100, {{0.1, 0.2}, {0.5, 0.6}}, 640, 0, {{{20, 20}, {100, 60}}, {100, 60}}},
  };
  for (const auto& c : cases) {
    ScanRegion region = scanRegion(c.width, c.height, c.crop, c.limit, c.scale);
    EXPECT_DOUBLE_EQ(region.crop.origin.x, c.region.crop.origin.x) << c.width << "x" << c.height;
    EXPECT_DOUBLE_EQ(region.crop.origin.y, c.region.crop.origin.y);
    EXPECT_DOUBLE_EQ(region.crop.size.width, c.region.crop.size.width);
    EXPECT_DOUBLE_EQ(region.crop.size.height, c.region.crop.size.height);
    EXPECT_DOUBLE_EQ(region.size.width, c.region.size.width) << c.width << "x" << c.height;
    EXPECT_DOUBLE_EQ(region.size.height, c.region.size.height);
  }
  EXPECT_EQ(scanDensity(640), 1);
  // This pins the edge: the formula noted for 1600 would give (720 / 240 + 1) / 2 = 2 here, yet 1
  // is expected.
  EXPECT_EQ(scanDensity(720), 1);
  EXPECT_EQ(scanDensity(1600), 3);  // (1600 / 240 + 1) / 2 = 3.83
  EXPECT_EQ(scanDensity(426.67), 1);
}

// The result lists indexes into the scores. A QR code of quality 1 beats barcodes of 20, and a
// barcode needs at least 10 even when nothing competes: 9 is dropped, 10 is kept.
TEST(ScanReaderController, KeepsTheSymbolsTiedForTheBestQuality) {
  constexpr int kEAN13 = 13, kQR = 64;
  struct Case {
    std::vector<SymbolScore> scores;
    std::vector<size_t> kept;
  } cases[] = {
      {{{kEAN13, 20}, {kEAN13, 5}, {kEAN13, 20}}, {0, 2}},
      {{{kEAN13, 20}, {kEAN13, 5}, {kEAN13, 20}, {kQR, 1}}, {3}},
      {{{kEAN13, 9}, {kEAN13, 1}}, {}},
      {{{kEAN13, 10}}, {0}},
      {{{kEAN13, 12}, {kEAN13, 30}, {kEAN13, 12}}, {1}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bestSymbols(c.scores), c.kept);
}

TEST(ScanReaderController, ReadsLargePicturesAtTheLimitedSize) {
  double now = 0;
  ScanReaderController reader([&] { return now += 0.25; });
  // A 2,000 × 1,500 picture with a QR code of 12-pixel modules.
  Image qr = test::qrPicture(
      "https://example.com/large",
      {.canvasWidth = 2000, .canvasHeight = 1500, .x = 500, .y = 400, .module = 12});
  auto symbols = reader.scanImage(qr);
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0]->data(), "https://example.com/large");
  EXPECT_GT(reader.frameInterval(), 0);

  // A crop beside the code reads nothing.
  reader.setScanCrop({{0, 0}, {0.2, 1}});
  // The crop ends at x = 0.2 × 2,000 = 400, and the code starts at x = 500.
  EXPECT_TRUE(reader.scanImage(qr).empty());
}

TEST(ScanReaderController, AQRCodeOutranksABarcodeInOnePicture) {
  // An EAN-13 barcode and a QR code side by side.
  Image ean = test::ean13Picture(
      "400638133393", {.canvasWidth = 640, .canvasHeight = 480, .x = 20, .y = 40, .module = 3});
  auto rgba = ean.rgba();
  Image qr = test::qrPicture("both", {.canvasWidth = 640, .canvasHeight = 480, .x = 400, .y = 40});
  // Taking the darker byte keeps the dark bars of both pictures on the shared white ground. The
  // canvases must match in size for the indexes to line up.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = std::min(rgba[i], qr.rgba()[i]);
  Image both = *Image::fromRGBA(640, 480, rgba);

  ScanReaderController reader;
  auto symbols = reader.scanImage(both);
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0]->typeName(), "QR-Code");
  // The scanner's own set still holds both symbols; only the returned list is narrowed.
  EXPECT_EQ(reader.scanner().results()->count(), 2);
  // The best single symbol is the first of the highest zbar quality.
  auto best = reader.extractBestResult(true);
  ASSERT_TRUE(best);
  for (auto& s : reader.scanner().results()->symbols()) EXPECT_LE(s->quality(), best->quality());

  Image ean13Only = test::ean13Picture("400638133393");
  auto barcode = reader.scanImage(ean13Only);
  ASSERT_EQ(barcode.size(), 1u);
  EXPECT_EQ(barcode[0]->typeName(), "EAN-13");
}

TEST(ScanReaderController, AScanErrorIsAFailedReadNotTheLastPicturesSymbols) {
  ScanReaderController reader;
  ASSERT_EQ(reader.scanImage(test::qrPicture("earlier")).size(), 1u);
  // A region too large to draw is a scan error (-1), and not retried at half size.
  reader.setMaxScanDimension(int64_t{1} << 40);
  // On a 640-pixel side this asks for 640 × 1e5 = 64,000,000 pixels, and the raised limit no
  // longer shrinks it.
  reader.setScanCrop({{0, 0}, {1e5, 1e5}});
  Image big = test::qrPicture("x", {.canvasWidth = 640, .canvasHeight = 640});
  EXPECT_EQ(reader.scanImage(big, 0), -1);
  EXPECT_TRUE(reader.scanImage(big).empty());
}

TEST(ScanReaderController, BlankPicturesRetryAtHalfSizeOnlyFrom640Square) {
  struct Case {
    uint32_t width, height;
    int scans;
  } cases[] = {{1000, 700, 2}, {1000, 600, 1}, {640, 640, 2}, {639, 900, 1}};
  for (const auto& c : cases) {
    int scans = 0;
    // The clock doubles as a counter, since each reading adds one.
    ScanReaderController reader([&] { return double(++scans); });
    Image blank =
        *Image::fromRGBA(c.width, c.height, base::Bytes(size_t{c.width} * c.height * 4, 255));
    EXPECT_TRUE(reader.scanImage(blank).empty());
    // The clock is read at the start, at each scan and at the end.
    EXPECT_EQ(scans - 2, c.scans) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace portico::barcode
