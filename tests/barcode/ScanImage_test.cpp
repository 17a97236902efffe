/*
 * Checks the wrappers around zbar: how a picture becomes a grey image, how sizes and crops are
 * rounded, who owns pixel data and what a scan returns. Typically a test draws a code, turns it
 * into an image with a crop and a target size, scans it and reads the results from the scanner;
 * the image carries the same symbol set. A scan returns the number of symbols that got past the
 * cache, or -1 for an error. The last test stands apart and covers rereading scanned text in
 * another encoding.
 */
#include "barcode/ScanImage.h"

#include <gtest/gtest.h>
#include <zbar.h>

#include "barcode/ScanText.h"
#include "platform/media/Image.h"
#include "platform/text/TextEncoding.h"
#include "tests/barcode/BarcodeFixtures.h"

namespace portico::barcode {
namespace {

using namespace zbar;
using platform::Image;
using platform::Rect;
using platform::Size;

// The whole of a picture scanned at its own size by a fresh scanner.
struct Scan {
  std::shared_ptr<ScanImage> image;
  ScanImageScanner scanner;
  int64_t found = 0;
  explicit Scan(const Image& picture) {
    double w = picture.pixelWidth(), h = picture.pixelHeight();
    // Crop and target size both equal the picture, so the scale is 1 and symbol bounds come out in
    // picture pixels.
    image = ScanImage::create(picture, Rect{{0, 0}, {w, h}}, Size{w, h});
    found = scanner.scanImage(*image);
  }
};

TEST(ScanImage, FourccTakesTheFirstFourBytesLowestFirst) {
  // Y, 8, 0, 0 are 0x59, 0x38, 0x30, 0x30, and with the first lowest they make 0x30303859. Short
  // text leaves the upper bytes zero, bytes past the fourth are ignored, and an embedded NUL ends
  // the reading; otherwise the last case would give 0x30380059.
  struct Case {
    std::string_view text;
    uint64_t code;
  } cases[] = {{"Y800", 0x30303859},
               {"CV2P", 0x50325643},
               {"RGB3", 0x33424752},
               {"RGB4", 0x34424752},
               {"RGBQ", 0x51424752},
               {"AB", 0x4241},
               {"", 0},
               {"Y800-long", 0x30303859},
               {std::string_view("Y\0"
                                 "80",
                                 4),
                0x59}};
  for (const auto& c : cases) EXPECT_EQ(ScanImage::fourcc(c.text), c.code) << c.text;
  EXPECT_EQ(ScanImage::fourcc("Y800"), zbar_fourcc('Y', '8', '0', '0'));
}

TEST(ScanImage, DrawsTheCropScaledByTheUnroundedSize) {
  // Rows striped by their index: row r of the picture has grey level r.
  constexpr uint32_t W = 200, H = 100;
  base::Bytes rgba(W * H * 4, 255);
  for (uint32_t r = 0; r < H; ++r) {
    for (uint32_t c = 0; c < W; ++c) {
      uint8_t* p = &rgba[(r * W + c) * 4];
      // Equal red, green and blue keep their value when the picture turns grey. Twice the row
      // gives 0 to 198, which fits a byte and tells neighbouring rows apart.
      p[0] = p[1] = p[2] = uint8_t(r * 2);
    }
  }
  Image picture = *Image::fromRGBA(W, H, rgba);

  auto cropped = ScanImage::create(picture, Rect{{10, 20}, {100, 50}}, Size{100, 50});
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->format(), ScanImage::fourcc("Y800"));
  EXPECT_EQ(cropped->size(), (Size{100, 50}));
  ASSERT_EQ(cropped->dataLength(), 100u * 50u);
  EXPECT_EQ(cropped->data()[0], 40);             // picture row 20 first
  EXPECT_EQ(cropped->data()[49 * 100], 2 * 69);  // and row 69 last

  auto rounded = ScanImage::create(picture, Rect{{0, 0}, {200, 100}}, Size{319.5, 200.2});
  ASSERT_TRUE(rounded);
  EXPECT_EQ(rounded->size(), (Size{320, 200}));
  EXPECT_EQ(rounded->dataLength(), 320u * 200u);
  // Scaled by 319.5 / 200 across: the last buffer column lies past the drawn picture.
  EXPECT_EQ(rounded->data()[319], 0);
  // Buffer row 100 comes from about picture row 50 (100 / 2.002), with grey near 100, so a drawn
  // pixel cannot be 0 here.
  EXPECT_NE(rounded->data()[318 + 100 * 320], 0);
}

TEST(ScanImage, RefusesABufferOver2GiB) {
  Image picture = test::qrPicture("x", {.canvasWidth = 64, .canvasHeight = 64, .x = 4, .y = 4});
  // At one byte a pixel, 65536 × 32769 is 2,147,549,184 bytes, a single row more than 2 GiB.
  EXPECT_FALSE(ScanImage::create(picture, Rect{{0, 0}, {64, 64}}, Size{65536, 32769}));
  // 2^32 bytes would wrap to 0 in 32 bits.
  EXPECT_FALSE(ScanImage::create(picture, Rect{{0, 0}, {64, 64}}, Size{65536, 65536}));
}

TEST(ScanImage, SizeAndCropRoundToWholePixels) {
  auto image = ScanImage::create();
  ASSERT_TRUE(image);
  image->setSize(Size{100.4, 60.5});
  EXPECT_EQ(image->size(), (Size{100, 61}));
  EXPECT_EQ(image->crop(), (Rect{{0, 0}, {100, 61}}));  // reset to the whole image
  // Origin and size are rounded separately: -3 is raised to 0, yet the width is still 10.6 rounded
  // to 11 and does not lose the 3 columns cut off.
  image->setCrop(Rect{{-3, 2.4}, {10.6, 5}});
  EXPECT_EQ(image->crop(), (Rect{{0, 2}, {11, 5}}));
  // Columns 90 to 130 are cut at 100 and rows 50 to 90 at 61, which leaves 10 × 11.
  image->setCrop(Rect{{90, 50}, {40, 40}});  // clipped by zbar
  EXPECT_EQ(image->crop(), (Rect{{90, 50}, {10, 11}}));
  image->setSequence(7);
  EXPECT_EQ(image->sequence(), 7u);
  EXPECT_FALSE(image->symbols());
}

TEST(ScanImage, OutsideDataStaysWithTheCaller) {
  struct Watched : ScanImage {
    using ScanImage::ScanImage;
    int cleanups = 0;
    void cleanup() override { ++cleanups; }
  };
  zbar_image_t* raw = zbar_image_create();
  auto image = std::make_shared<Watched>(raw);
  // zbar_image_create hands out one reference and the wrapper holds its own, so dropping the first
  // leaves the wrapper as sole owner. Dropped before the wrapper existed, it would free the image.
  zbar_image_ref(raw, -1);
  base::Bytes grey(16 * 8, 255);
  image->setFormat(ScanImage::fourcc("Y800"));
  image->setSize(Size{16, 8});
  image->setData(grey.data(), grey.size());
  // The same pointer comes back: nothing is copied, so the caller must keep the buffer alive while
  // the image uses it.
  EXPECT_EQ(image->data(), grey.data());
  EXPECT_EQ(image->dataLength(), grey.size());
  base::Bytes other(16 * 8, 0);
  image->setData(other.data(), other.size());  // zbar lets go of the first buffer
  EXPECT_EQ(image->cleanups, 1);
  ScanImageScanner scanner;
  EXPECT_EQ(scanner.scanImage(*image), 0);
}

TEST(ScanImage, PicturesOfPackedRGB) {
  struct Case {
    std::string format;
    base::Bytes pixels;  // two pixels: pure red, then (16, 32, 255)
    // Expected red, green and blue of the second pixel. RGB4 has a leading byte that is skipped,
    // here the 9. In RGBQ, 0x089f splits into 2, 4 and 31; 4 × 255 / 31 is 32.9, hence 33 and not
    // the 32 of a plain shift.
    std::vector<uint8_t> second;
  } cases[] = {
      {"RGB3", {255, 0, 0, 16, 32, 255}, {16, 32, 255}},
      {"RGB4", {0, 255, 0, 0, 9, 16, 32, 255}, {16, 32, 255}},
      // x RRRRR GGGGG BBBBB, big-endian: red 31; then 2, 4, 31 widened to 8 bits.
      {"RGBQ", {0x7c, 0x00, 0x08, 0x9f}, {16, 33, 255}},
  };
  for (auto& c : cases) {
    auto image = ScanImage::create();
    image->setFormat(ScanImage::fourcc(c.format));
    image->setSize(Size{2, 1});
    image->setData(c.pixels.data(), c.pixels.size());
    auto picture = image->picture(platform::ImageOrientation::Right);
    ASSERT_TRUE(picture) << c.format;
    EXPECT_EQ(picture->orientation(), platform::ImageOrientation::Right);
    EXPECT_EQ(picture->rgba(),
              (base::Bytes{255, 0, 0, 255, c.second[0], c.second[1], c.second[2], 255}))
        << c.format;
    image->setData(c.pixels.data(), c.pixels.size() - 1);  // short data: no picture
    EXPECT_FALSE(image->picture()) << c.format;
  }
  auto grey = ScanImage::create(test::qrPicture("g"), Rect{{0, 0}, {64, 64}}, Size{64, 64});
  EXPECT_FALSE(grey->picture());  // "Y800" is not a picture format here
}

// The EAN-13 text is expected with its check digit: for 590123412345 the weighted sum is 17 + 3 ×
// 22 = 83, and 7 brings it to 90.
TEST(ScanImageScanner, DecodesQRAndEAN13WithTheirTypeNames) {
  struct Case {
    Image picture;
    std::string text;
    std::string typeName;
  } cases[] = {
      {test::qrPicture("https://example.com/scan?id=42"), "https://example.com/scan?id=42",
       "QR-Code"},
      {test::qrPicture("small", {.x = 400, .y = 300, .module = 3}), "small", "QR-Code"},
      {test::ean13Picture("590123412345"),
       std::string("590123412345") + test::ean13CheckDigit("590123412345"), "EAN-13"},
  };
  for (const auto& c : cases) {
    Scan scan(c.picture);
    ASSERT_EQ(scan.found, 1) << c.text;
    auto results = scan.scanner.results();
    ASSERT_TRUE(results);
    auto symbols = results->symbols();
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0]->data(), c.text);
    EXPECT_EQ(symbols[0]->typeName(), c.typeName);
    EXPECT_EQ(ScanSymbol::nameForType(symbols[0]->type()), c.typeName);
    EXPECT_FALSE(symbols[0]->components());
    // The image carries the same set; its symbols outlive image and scanner.
    auto attached = scan.image->symbols();
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->rawSymbolSet(), results->rawSymbolSet());
    auto bounds = symbols[0]->bounds();
    ASSERT_TRUE(bounds);
    EXPECT_GT(bounds->size.width, 0);
    EXPECT_GE(bounds->origin.x, 0);
    EXPECT_LE(bounds->origin.x + bounds->size.width, 640);
  }
  EXPECT_EQ(ScanSymbol::nameForType(ZBAR_I25), "I2/5");
  EXPECT_EQ(ScanSymbol::nameForType(3), "UNKNOWN");
}

TEST(ScanImageScanner, SymbolsOutliveTheirScanner) {
  std::shared_ptr<ScanSymbol> kept;
  {
    Scan scan(test::qrPicture("kept"));
    kept = scan.scanner.results()->symbols().at(0);
  }
  // The scanner and the image are gone by now; the symbol wrapper alone keeps zbar's data alive.
  EXPECT_EQ(kept->data(), "kept");
  auto bounds = kept->bounds();
  ASSERT_TRUE(bounds);
  // The QR code lies at (40, 40); its box spans whole modules.
  EXPECT_NEAR(bounds->origin.x, 40, 4);
  EXPECT_NEAR(bounds->origin.y, 40, 4);
}

TEST(ScanImageScanner, BlankAndOffCropImagesFindNothing) {
  Image blank = *Image::fromRGBA(64, 64, base::Bytes(64 * 64 * 4, 255));
  Scan none(blank);
  EXPECT_EQ(none.found, 0);
  // Only the crop is scanned: a crop beside the code finds nothing.
  Image qr = test::qrPicture("beside", {.x = 300, .y = 40});
  auto image = ScanImage::create(qr, Rect{{0, 0}, {640, 480}}, Size{640, 480});
  // The code begins at column 300 and the crop ends at 280. The same image scanned with the full
  // crop finds it, so the crop alone caused the miss.
  image->setCrop(Rect{{0, 0}, {280, 480}});
  ScanImageScanner scanner;
  EXPECT_EQ(scanner.scanImage(*image), 0);
  image->setCrop(Rect{{0, 0}, {640, 480}});
  EXPECT_EQ(scanner.scanImage(*image), 1);
}

TEST(ScanImageScanner, AnUnscannableFormatIsAnError) {
  Scan scan(test::qrPicture("x"));
  scan.image->setFormat(ScanImage::fourcc("CV2P"));
  EXPECT_EQ(scan.scanner.scanImage(*scan.image), -1);
}

TEST(ScanImageScanner, DisabledSymbologiesAreNotRead) {
  Image qr = test::qrPicture("off");
  auto image = ScanImage::create(qr, Rect{{0, 0}, {640, 480}}, Size{640, 480});
  ScanImageScanner scanner;
  scanner.setSymbology(ZBAR_QRCODE, kZbarConfigEnable, 0);
  EXPECT_EQ(scanner.scanImage(*image), 0);
  // A setting without a value counts as switched on, so this undoes the 0 above.
  scanner.parseConfig("qrcode.enable");
  EXPECT_EQ(scanner.scanImage(*image), 1);
  scanner.parseConfig("no-such-word=3");  // ignored
  EXPECT_EQ(scanner.scanImage(*image), 1);
}

TEST(ScanSymbolSet, TheCacheHoldsBackWhatTheUnfilteredListShows) {
  Image qr = test::qrPicture("cached");
  auto image = ScanImage::create(qr, Rect{{0, 0}, {640, 480}}, Size{640, 480});
  ScanImageScanner scanner;
  scanner.setEnableCache(true);
  // The first sighting passes; the cache then holds the same code back.
  EXPECT_EQ(scanner.scanImage(*image), 1);
  EXPECT_EQ(scanner.results()->count(), 1);
  EXPECT_EQ(scanner.scanImage(*image), 0);
  auto held = scanner.results();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->count(), 0);
  EXPECT_TRUE(held->symbols().empty());
  // Changes only what this set shows, without a new scan: the held-back symbol was in it all
  // along.
  held->setFilterSymbols(false);
  EXPECT_EQ(held->count(), 1);
  ASSERT_EQ(held->symbols().size(), 1u);
  EXPECT_EQ(held->symbols()[0]->data(), "cached");
  // zbar's cache count is 0 for a newly confirmed code and positive for a repeat.
  EXPECT_GT(held->symbols()[0]->count(), 0);
  // Without the cache every scan passes it.
  scanner.setEnableCache(false);
  EXPECT_EQ(scanner.scanImage(*image), 1);
  auto passed = scanner.results();
  ASSERT_EQ(passed->count(), 1);
  // Each pass makes fresh wrappers of the same zbar symbol.
  auto a = passed->symbols(), b = passed->symbols();
  // Symbols have to be compared by rawSymbol(), not by wrapper pointer.
  EXPECT_NE(a[0], b[0]);
  EXPECT_EQ(a[0]->rawSymbol(), b[0]->rawSymbol());
}

TEST(ScanText, ShiftJISReadingsAreReadAgainAsUTF8) {
  // zbar hands on the UTF-8 bytes of "日本" read as Shift-JIS.
  const base::Bytes utf8 = {0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC};
  // As Shift-JIS the six bytes split into E6 97, A5, E6 9C and AC, four characters in place of
  // two. Encoding those as Shift-JIS again restores the bytes, which then read as UTF-8.
  auto misread = platform::text::decode(utf8, platform::text::Encoding::ShiftJIS);
  ASSERT_TRUE(misread.ok());
  struct Case {
    std::string scanned;
    std::string answered;
  } cases[] = {
      {"ABC-123 https://example.com", "ABC-123 https://example.com"},  // ASCII
      {*misread, "日本"},                                              // convertible, valid UTF-8
      {"café €", "café €"},  // a character Shift-JIS lacks: unchanged
      {"アイ", "アイ"},      // convertible, but not UTF-8: kept as read
      {"", ""},
  };
  // The kana become 83 41 83 43 in Shift-JIS, and 83 cannot start a UTF-8 character, so that text
  // stays as read.
  for (const auto& c : cases) EXPECT_EQ(rereadScanText(c.scanned), c.answered) << c.scanned;
}

}  // namespace
}  // namespace portico::barcode
