#include "platform/media/Image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/Assertions.h"
#include "tests/support/GifFile.h"
#include "tests/support/PlantedFifo.h"
#include "tests/support/TempDir.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace portico::platform {
namespace {

struct RGBA {
  int r, g, b, a;
};

constexpr RGBA kRed{255, 0, 0, 255};
constexpr RGBA kGreen{0, 255, 0, 255};
constexpr RGBA kBlue{0, 0, 255, 255};
constexpr RGBA kHalfWhite{255, 255, 255, 128};
constexpr RGBA kWhite{255, 255, 255, 255};

std::filesystem::path fixture(const char* name) {
  const char* dir = std::getenv("PORTICO_SOURCE_DIR");
  return std::filesystem::path(dir ? dir : ".") / "tests/platform/media/fixtures" / name;
}

base::Bytes readFixture(const char* name) {
  std::ifstream in(fixture(name), std::ios::binary);
  return base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RGBA pixel(const Image& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.rgba()[(size_t{y} * image.pixelWidth() + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

::testing::AssertionResult near(const Image& image, uint32_t x, uint32_t y, RGBA want,
                                int tolerance) {
  RGBA got = pixel(image, x, y);
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "pixel (" << x << ", " << y << ") is " << got.r << "," << got.g << "," << got.b << ","
         << got.a << ", wanted " << want.r << "," << want.g << "," << want.b << "," << want.a
         << " ± " << tolerance;
}

// The fixture pictures are 32 × 16 with four 16 × 8 quadrants: red, green / blue, white (half
// transparent in the PNG, opaque in the JPEG). Checks the centre of each quadrant of a picture
// of the same layout at any size.
void expectQuadrants(const Image& image, RGBA bottomRight, int tolerance) {
  const uint32_t w = image.pixelWidth();
  const uint32_t h = image.pixelHeight();
  EXPECT_TRUE(near(image, w / 4, h / 4, kRed, tolerance));
  EXPECT_TRUE(near(image, 3 * w / 4, h / 4, kGreen, tolerance));
  EXPECT_TRUE(near(image, w / 4, 3 * h / 4, kBlue, tolerance));
  EXPECT_TRUE(near(image, 3 * w / 4, 3 * h / 4, bottomRight, tolerance));
}

TEST(ImageTest, DecodesPNGFixtures) {
  auto quadrants = Image::decodeFile(fixture("quadrants.png"));
  ASSERT_OK(quadrants);
  EXPECT_EQ(quadrants->pixelWidth(), 32u);
  EXPECT_EQ(quadrants->pixelHeight(), 16u);
  EXPECT_EQ(quadrants->orientation(), ImageOrientation::Up);
  EXPECT_EQ(quadrants->rgba().size(), 32u * 16 * 4);
  expectQuadrants(*quadrants, kHalfWhite, 0);
  EXPECT_TRUE(near(*quadrants, 15, 7, kRed, 0));  // lossless up to the quadrant edges
  EXPECT_TRUE(near(*quadrants, 16, 8, kHalfWhite, 0));

  // A 2-bit palette with a transparency chunk: red, half-transparent green, clear blue, white.
  auto palette = Image::decodeFile(fixture("palette_trns.png"));
  ASSERT_OK(palette);
  ASSERT_EQ(palette->pixelWidth(), 8u);
  const RGBA row[] = {kRed, {0, 255, 0, 128}, {0, 0, 255, 0}, kWhite};
  for (uint32_t x = 0; x < 4; ++x) {
    EXPECT_TRUE(near(*palette, x, 0, row[x], 0));
    EXPECT_TRUE(near(*palette, 7 - x, 3, row[x], 0));
  }

  // 16-bit grey: a ramp from black on the left to white on the right, reduced to 8 bits.
  auto ramp = Image::decodeFile(fixture("ramp_grey16.png"));
  ASSERT_OK(ramp);
  for (uint32_t x = 0; x < 32; ++x) {
    int v = static_cast<int>(x * 255 / 31);
    EXPECT_TRUE(near(*ramp, x, 5, {v, v, v, 255}, 1));
  }
}

TEST(ImageTest, DecodesTheFirstGIFFrameWithItsTransparentColour) {
  // 3 × 2: red, green, blue / transparent (index 3), red, blue.
  std::array<std::array<uint8_t, 3>, 4> palette{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}}};
  auto gif = testing::gifFile(3, 2, palette, {0, 1, 2, 3, 0, 2}, 3);
  auto image = Image::decode(gif);
  ASSERT_OK(image);
  ASSERT_EQ(image->pixelWidth(), 3u);
  ASSERT_EQ(image->pixelHeight(), 2u);
  EXPECT_TRUE(near(*image, 0, 0, kRed, 0));
  EXPECT_TRUE(near(*image, 1, 0, kGreen, 0));
  EXPECT_TRUE(near(*image, 2, 0, kBlue, 0));
  EXPECT_TRUE(near(*image, 0, 1, RGBA{0, 0, 0, 0}, 0));
  EXPECT_TRUE(near(*image, 1, 1, kRed, 0));
  // Without the control block index 3 is an ordinary colour.
  auto opaque = Image::decode(testing::gifFile(3, 2, palette, {0, 1, 2, 3, 0, 2}));
  ASSERT_OK(opaque);
  EXPECT_TRUE(near(*opaque, 0, 1, RGBA{9, 9, 9, 255}, 0));

  // A screen over the pixel limit is refused before anything is read; a cut file is damaged.
  auto large = Image::decode(gif, ImageDecodeOptions{5});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code(), kImageErrorTooLarge);
  std::vector<uint8_t> cut(gif.begin(), gif.end() - 6);
  auto damaged = Image::decode(cut);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), kImageErrorCorrupt);
}

TEST(ImageTest, DecodesJPEGFixtureWithItsExifOrientation) {
  auto image = Image::decodeFile(fixture("quadrants_exif6.jpg"));
  ASSERT_OK(image);
  EXPECT_EQ(image->pixelWidth(), 32u);
  EXPECT_EQ(image->pixelHeight(), 16u);
  EXPECT_EQ(image->orientation(), ImageOrientation::Right);
  EXPECT_EQ(image->width(), 16u);  // shown turned a quarter clockwise
  EXPECT_EQ(image->height(), 32u);
  expectQuadrants(*image, kWhite, 24);

  // Turned upright, the stored left column (red over blue) becomes the top row (blue, red).
  Image upright = image->upright();
  EXPECT_EQ(upright.orientation(), ImageOrientation::Up);
  ASSERT_EQ(upright.pixelWidth(), 16u);
  ASSERT_EQ(upright.pixelHeight(), 32u);
  EXPECT_TRUE(near(upright, 4, 8, kBlue, 24));
  EXPECT_TRUE(near(upright, 12, 8, kRed, 24));
  EXPECT_TRUE(near(upright, 4, 24, kWhite, 24));
  EXPECT_TRUE(near(upright, 12, 24, kGreen, 24));
}

TEST(ImageTest, ReencodesAsPNGAndJPEG) {
  auto png = Image::decodeFile(fixture("quadrants.png"));
  ASSERT_OK(png);
  auto pngBytes = png->PNGRepresentation();
  ASSERT_OK(pngBytes);
  auto pngAgain = Image::decode(*pngBytes);
  ASSERT_OK(pngAgain);
  EXPECT_EQ(pngAgain->rgba(), png->rgba());  // lossless

  auto jpeg = Image::decodeFile(fixture("quadrants_exif6.jpg"));
  ASSERT_OK(jpeg);
  auto best = jpeg->JPEGRepresentation(1.0);
  auto worst = jpeg->JPEGRepresentation(0.0);
  ASSERT_OK(best);
  ASSERT_OK(worst);
  EXPECT_LT(worst->size(), best->size());
  auto jpegAgain = Image::decode(*best);
  ASSERT_OK(jpegAgain);
  EXPECT_EQ(jpegAgain->orientation(), ImageOrientation::Right);  // kept as EXIF orientation
  expectQuadrants(*jpegAgain, kWhite, 24);

  // A PNG picture written as JPEG loses its alpha; the colours stay.
  auto fromPng = png->representation(ImageFormat::JPEG, 0.9);
  ASSERT_OK(fromPng);
  auto opaque = Image::decode(*fromPng);
  ASSERT_OK(opaque);
  EXPECT_EQ(opaque->orientation(), ImageOrientation::Up);
  expectQuadrants(*opaque, kWhite, 24);
}

TEST(ImageTest, ScalesDownByAveragingAndUpByInterpolating) {
  auto image = Image::decodeFile(fixture("quadrants.png"));
  ASSERT_OK(image);
  for (auto [w, h] : {std::pair{8u, 4u}, std::pair{16u, 8u}, std::pair{64u, 32u}}) {
    auto scaled = image->scaled(w, h);
    ASSERT_OK(scaled);
    EXPECT_EQ(scaled->pixelWidth(), w);
    EXPECT_EQ(scaled->pixelHeight(), h);
    expectQuadrants(*scaled, kHalfWhite, 1);
  }

  // Black and white side by side: shrunk to one pixel they average, grown they blend linearly
  // between the pixel centres.
  auto pair = Image::fromRGBA(2, 1, {0, 0, 0, 255, 255, 255, 255, 255});
  ASSERT_OK(pair);
  auto one = pair->scaled(1, 1);
  ASSERT_OK(one);
  EXPECT_TRUE(near(*one, 0, 0, {128, 128, 128, 255}, 1));
  auto four = pair->scaled(4, 1);
  ASSERT_OK(four);
  const int expected[] = {0, 64, 191, 255};
  for (uint32_t x = 0; x < 4; ++x) {
    EXPECT_TRUE(near(*four, x, 0, {expected[x], expected[x], expected[x], 255}, 1));
  }

  // A transparent pixel contributes no colour, only its lack of alpha.
  auto faded = Image::fromRGBA(2, 1, {255, 0, 0, 255, 0, 0, 0, 0});
  ASSERT_OK(faded);
  auto half = faded->scaled(1, 1);
  ASSERT_OK(half);
  EXPECT_TRUE(near(*half, 0, 0, {255, 0, 0, 128}, 1));

  auto tooLarge = image->scaled(100'000, 100'000);
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().code(), kImageErrorTooLarge);
  auto empty = image->scaled(0, 10);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ImageTest, CropsToTheRectangleWithinThePicture) {
  auto image = Image::decodeFile(fixture("quadrants.png"));
  ASSERT_OK(image);
  Image middle = image->cropped(12, 4, 8, 8);
  ASSERT_EQ(middle.pixelWidth(), 8u);
  ASSERT_EQ(middle.pixelHeight(), 8u);
  EXPECT_TRUE(near(middle, 0, 0, kRed, 0));
  EXPECT_TRUE(near(middle, 7, 0, kGreen, 0));
  EXPECT_TRUE(near(middle, 0, 7, kBlue, 0));
  EXPECT_TRUE(near(middle, 7, 7, kHalfWhite, 0));

  Image corner = image->cropped(28, 12, 100, 100);  // clipped
  EXPECT_EQ(corner.pixelWidth(), 4u);
  EXPECT_EQ(corner.pixelHeight(), 4u);
  EXPECT_TRUE(near(corner, 3, 3, kHalfWhite, 0));
  EXPECT_TRUE(image->cropped(32, 0, 5, 5).empty());

  // The camera's scale-and-crop of the 32 × 16 picture to 16 × 16: drawn at its own size with
  // the overhang cut evenly from both sides.
  auto square = image->drawn(16, 16, -8, 0, 32, 16);
  ASSERT_OK(square);
  EXPECT_TRUE(near(*square, 0, 0, kRed, 0));
  EXPECT_TRUE(near(*square, 15, 0, kGreen, 0));
  EXPECT_TRUE(near(*square, 0, 15, kBlue, 0));
  EXPECT_TRUE(near(*square, 15, 15, kHalfWhite, 0));

  // Drawn into part of a canvas: the rest stays transparent.
  auto inset = image->drawn(10, 10, 5, 5, 4, 4);
  ASSERT_OK(inset);
  EXPECT_TRUE(near(*inset, 0, 0, {0, 0, 0, 0}, 0));
  EXPECT_TRUE(near(*inset, 9, 9, {0, 0, 0, 0}, 0));
  EXPECT_EQ(pixel(*inset, 5, 5).a, 255);
}

TEST(ImageTest, TurnsUprightForEveryOrientation) {
  // A 3 × 2 picture; where its first row's two ends land when shown, by the EXIF definitions
  // (e.g. 6: the first row runs down the right side).
  struct Corner {
    uint32_t x, y;  // in a 3 × 2 or 2 × 3 displayed picture: 0 = left/top, 1 = right/bottom
  };
  struct Case {
    ImageOrientation orientation;
    int exif;
    Corner start, end;  // of the stored first row
  };
  const Case cases[] = {
      {ImageOrientation::Up, 1, {0, 0}, {1, 0}},
      {ImageOrientation::UpMirrored, 2, {1, 0}, {0, 0}},
      {ImageOrientation::Down, 3, {1, 1}, {0, 1}},
      {ImageOrientation::DownMirrored, 4, {0, 1}, {1, 1}},
      {ImageOrientation::LeftMirrored, 5, {0, 0}, {0, 1}},
      {ImageOrientation::Right, 6, {1, 0}, {1, 1}},
      {ImageOrientation::RightMirrored, 7, {1, 1}, {1, 0}},
      {ImageOrientation::Left, 8, {0, 1}, {0, 0}},
  };
  base::Bytes pixels(3 * 2 * 4, 0);
  for (size_t i = 0; i < 6; ++i) pixels[i * 4] = static_cast<uint8_t>(10 * (i + 1));  // red = id
  for (const Case& c : cases) {
    EXPECT_EQ(imageOrientationFromExif(c.exif), c.orientation);
    EXPECT_EQ(exifFromImageOrientation(c.orientation), c.exif);
    auto image = Image::fromRGBA(3, 2, pixels, c.orientation);
    ASSERT_OK(image);
    Image shown = image->upright();
    ASSERT_EQ(shown.pixelWidth(), image->width());
    ASSERT_EQ(shown.pixelHeight(), image->height());
    auto at = [&](Corner k) {
      return pixel(shown, k.x * (shown.pixelWidth() - 1), k.y * (shown.pixelHeight() - 1)).r;
    };
    EXPECT_EQ(at(c.start), 10) << "EXIF " << c.exif;
    EXPECT_EQ(at(c.end), 30) << "EXIF " << c.exif;
  }
  EXPECT_EQ(imageOrientationFromExif(0), ImageOrientation::Up);
  EXPECT_EQ(imageOrientationFromExif(9), ImageOrientation::Up);
}

TEST(ImageTest, ConvertsToGrey) {
  auto image = Image::fromRGBA(5, 1, {255, 0,   0,   255, 0,   255, 0,   255, 0, 0, 255, 255,  //
                                      255, 255, 255, 0,   255, 255, 255, 128});
  ASSERT_OK(image);
  EXPECT_EQ(image->greyPixels(), (base::Bytes{76, 150, 29, 0, 128}));

  // A rectangle is written in rows of its own width; what lies outside the picture is untouched.
  auto rows = Image::fromRGBA(3, 2, {255, 0, 0, 255, 0,   255, 0,   255, 0,   0,   255, 255,  //
                                     0,   0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 128});
  ASSERT_OK(rows);
  base::Bytes out(6, 7);
  rows->greyPixels(1, 0, 3, 2, out);
  EXPECT_EQ(out, (base::Bytes{150, 29, 7, 255, 128, 7}));
  rows->greyPixels(3, 0, 1, 1, out);  // wholly outside: nothing written
  EXPECT_EQ(out, (base::Bytes{150, 29, 7, 255, 128, 7}));
}

#if defined(__SANITIZE_ADDRESS__)
std::atomic<bool> gWatching{false};
std::atomic<size_t> gLargest{0};

void onMalloc(const volatile void*, size_t size) {
  if (!gWatching) return;
  size_t seen = gLargest;
  while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
  }
}
void onFree(const volatile void*) {}
#endif

// The largest single allocation made while `fn` runs, or 0 where it cannot be watched.
template <typename Fn>
size_t largestAllocation(Fn fn) {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  EXPECT_TRUE(installed);
  gLargest = 0;
  gWatching = true;
  fn();
  gWatching = false;
  return gLargest;
#else
  fn();
  return 0;
#endif
}

void putBigEndian(base::Bytes& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

TEST(ImageTest, RefusesHeadersClaimingTooManyPixelsWithoutAllocatingThem) {
  // The PNG fixture with its header saying 100,000 × 100,000 (and its CRC mended).
  base::Bytes png = readFixture("quadrants.png");
  ASSERT_GT(png.size(), 33u);
  putBigEndian(png, 16, 100'000, 4);
  putBigEndian(png, 20, 100'000, 4);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 12; i < 29; ++i) {  // "IHDR" and its 13 data bytes
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  putBigEndian(png, 29, crc ^ 0xFFFFFFFFu, 4);

  // The JPEG fixture with its frame header saying 60,000 × 60,000.
  base::Bytes jpeg = readFixture("quadrants_exif6.jpg");
  size_t sof = 0;
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      sof = i;
      break;
    }
  }
  ASSERT_NE(sof, 0u);
  putBigEndian(jpeg, sof + 5, 60'000, 2);
  putBigEndian(jpeg, sof + 7, 60'000, 2);

  for (const base::Bytes* data : {&png, &jpeg}) {
    std::optional<base::Result<Image>> result;
    size_t largest = largestAllocation([&] { result.emplace(Image::decode(*data)); });
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().domain(), kImageErrorDomain);
    EXPECT_EQ(result->error().code(), kImageErrorTooLarge);
    EXPECT_NE(result->error().localizedDescription().find(" pixels is larger than 67108864 pixels"),
              std::string::npos)
        << result->error().localizedDescription();
    EXPECT_LT(largest, size_t{1} << 20);
  }

#if defined(__SANITIZE_ADDRESS__)
  // The watch sees a picture's pixels when they are allocated: 1024 × 512 × 4 bytes.
  auto big = Image::fromRGBA(1024, 512, base::Bytes(size_t{1024} * 512 * 4, 0x80));
  ASSERT_OK(big);
  auto bigPng = big->PNGRepresentation();
  ASSERT_OK(bigPng);
  EXPECT_GE(largestAllocation([&] { EXPECT_OK(Image::decode(*bigPng)); }), size_t{1024} * 512 * 4);
#endif

  // The bound is the caller's to choose.
  base::Bytes fixturePng = readFixture("quadrants.png");
  EXPECT_EQ(Image::decode(fixturePng, {.maxPixels = 511}).error().code(), kImageErrorTooLarge);
  EXPECT_OK(Image::decode(fixturePng, {.maxPixels = 512}));
}

TEST(ImageTest, RefusesDamagedAndForeignData) {
  base::Bytes png = readFixture("quadrants.png");
  base::Bytes jpeg = readFixture("quadrants_exif6.jpg");
  base::Bytes badCrc = png;
  badCrc[40] ^= 0x55;  // inside the IDAT chunk
  struct Case {
    const char* name;
    base::Bytes data;
  };
  const Case cases[] = {
      {"empty", {}},
      {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}},
      {"PNG signature only", base::Bytes(png.begin(), png.begin() + 8)},
      {"PNG cut in its header", base::Bytes(png.begin(), png.begin() + 20)},
      {"PNG cut in its data", base::Bytes(png.begin(), png.end() - 20)},
      {"PNG with a bad checksum", badCrc},
      {"JPEG cut in its header", base::Bytes(jpeg.begin(), jpeg.begin() + 30)},
  };
  for (const Case& c : cases) {
    auto image = Image::decode(c.data);
    ASSERT_FALSE(image.ok()) << c.name;
    EXPECT_EQ(image.error().code(), kImageErrorCorrupt) << c.name;
  }
  // A JPEG whose scan data ends early decodes as far as it goes.
  EXPECT_OK(Image::decode(base::Bytes(jpeg.begin(), jpeg.end() - 20)));

  EXPECT_EQ(Image::decodeFile(fixture("missing.png")).error().code(), kImageErrorFile);
  EXPECT_EQ(Image::fromRGBA(2, 2, base::Bytes(15)).error().code(), kImageErrorCorrupt);
  EXPECT_EQ(Image().PNGRepresentation().error().code(), kImageErrorEncode);
  EXPECT_EQ(Image().JPEGRepresentation(0.5).error().code(), kImageErrorEncode);
}

// Picture files come from folders other programs fill. What stands at a picture's name instead
// of a picture (a FIFO nobody writes to, a link to a picture elsewhere, a file past the bound)
// cannot be read, and the FIFO is neither opened nor waited on.
TEST(ImageTest, DecodeFileReadsOnlyARegularFileOfBoundedSize) {
  testing::TempDir dir;
  testing::PlantedFifo fifo(dir / "fifo.png");
  ASSERT_TRUE(fifo.made());
  std::filesystem::create_symlink(std::filesystem::absolute(fixture("quadrants.png")),
                                  dir / "link.png");
  std::ofstream(dir / "big.png").close();
  std::filesystem::resize_file(dir / "big.png", kImageMaxFileBytes + 1);
  for (const char* name : {"fifo.png", "link.png", "big.png"}) {
    SCOPED_TRACE(name);
    auto image = Image::decodeFile(dir / name);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().code(), kImageErrorFile);
  }
  EXPECT_FALSE(fifo.waited());
  EXPECT_OK(Image::decodeFile(fixture("quadrants.png")));
}

}  // namespace
}  // namespace portico::platform

namespace portico::platform {
namespace {

// 400 × 300 with four vertical bands, 100 pixels wide each: red, green, blue, white.
Image bandedPicture() {
  base::Bytes pixels(400 * 300 * 4);
  const RGBA bands[] = {kRed, kGreen, kBlue, kWhite};
  for (uint32_t y = 0; y < 300; ++y) {
    for (uint32_t x = 0; x < 400; ++x) {
      const RGBA c = bands[x / 100];
      uint8_t* p = &pixels[(size_t{y} * 400 + x) * 4];
      p[0] = static_cast<uint8_t>(c.r), p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(c.b), p[3] = static_cast<uint8_t>(c.a);
    }
  }
  auto image = Image::fromRGBA(400, 300, std::move(pixels));
  EXPECT_TRUE(image.ok());
  return image.ok() ? *image : Image();
}

TEST(ImageTest, ScalesAndCropsIntoTheTargetFillingIt) {
  // Factors 0.25 and 1/3: the picture is drawn 133.33 × 100 from x -16.67, so the bands fall at
  // [-16.67, 16.67), [16.67, 50), [50, 83.33), [83.33, 116.67) and the outer ones are cut.
  auto square = bandedPicture().scaledAndCropped(100, 100);
  ASSERT_OK(square);
  ASSERT_EQ(square->pixelWidth(), 100u);
  ASSERT_EQ(square->pixelHeight(), 100u);
  for (uint32_t y : {0u, 50u, 99u}) {
    EXPECT_TRUE(near(*square, 0, y, kRed, 0));
    EXPECT_TRUE(near(*square, 15, y, kRed, 0));
    EXPECT_TRUE(near(*square, 18, y, kGreen, 0));
    EXPECT_TRUE(near(*square, 48, y, kGreen, 0));
    EXPECT_TRUE(near(*square, 52, y, kBlue, 0));
    EXPECT_TRUE(near(*square, 82, y, kBlue, 0));
    EXPECT_TRUE(near(*square, 85, y, kWhite, 0));
    EXPECT_TRUE(near(*square, 99, y, kWhite, 0));
  }
  // A wider target: the width factor is larger, so the height overflows and is cut top and
  // bottom; the four bands keep their whole widths.
  auto wide = bandedPicture().scaledAndCropped(200, 100);
  ASSERT_OK(wide);
  EXPECT_TRUE(near(*wide, 25, 0, kRed, 0));
  EXPECT_TRUE(near(*wide, 175, 99, kWhite, 0));
  // The same size draws the picture as it is; a turned picture is scaled as it is shown.
  auto same = bandedPicture().scaledAndCropped(400, 300);
  ASSERT_OK(same);
  EXPECT_EQ(same->rgba(), bandedPicture().rgba());
  auto turned = bandedPicture().withOrientation(ImageOrientation::Right).scaledAndCropped(30, 40);
  ASSERT_OK(turned);
  EXPECT_TRUE(near(*turned, 15, 2, kRed, 0));  // the first band runs along the top
  EXPECT_TRUE(near(*turned, 15, 37, kWhite, 0));

  for (auto [w, h] : {std::pair{0.0, 10.0}, {10.0, -1.0}, {NAN, 5.0}}) {
    EXPECT_FALSE(bandedPicture().scaledAndCropped(w, h).ok()) << w << " x " << h;
  }
  EXPECT_FALSE(Image().scaledAndCropped(10, 10).ok());
}

TEST(ImageTest, DrawsTurnedCameraPicturesUprightAndLeavesMirroredOnesAsStored) {
  // The 32 × 16 quadrant picture written as JPEG with each EXIF orientation, read back and drawn.
  auto quadrants = Image::decodeFile(fixture("quadrants.png"));
  ASSERT_OK(quadrants);
  for (int exif = 1; exif <= 8; ++exif) {
    ImageOrientation orientation = imageOrientationFromExif(exif);
    auto jpeg = quadrants->withOrientation(orientation).JPEGRepresentation(1.0);
    ASSERT_OK(jpeg);
    EXPECT_EQ(jpegExifOrientation(*jpeg), exif);
    auto decoded = Image::decode(*jpeg);
    ASSERT_OK(decoded);
    ASSERT_EQ(decoded->orientation(), orientation);
    Image drawn = decoded->drawnUpright();
    EXPECT_EQ(drawn.orientation(), ImageOrientation::Up);
    EXPECT_EQ(drawn.pixelWidth(), exif == 6 || exif == 8 ? 16u : 32u) << "EXIF " << exif;
    if (orientation == ImageOrientation::Down || orientation == ImageOrientation::Left ||
        orientation == ImageOrientation::Right) {
      EXPECT_EQ(drawn.rgba(), decoded->upright().rgba()) << "EXIF " << exif;
    } else {
      EXPECT_EQ(drawn.rgba(), decoded->rgba()) << "EXIF " << exif;  // as stored
    }
  }
  // Down, by colour: the white quadrant (stored bottom right) is shown top left.
  auto down = quadrants->withOrientation(ImageOrientation::Down).drawnUpright();
  EXPECT_TRUE(near(down, 8, 4, kHalfWhite, 0));
  EXPECT_TRUE(near(down, 24, 12, kRed, 0));
}

// A minimal JPEG header run: SOI, then the segments given, then SOS.
base::Bytes jpegWith(std::initializer_list<base::Bytes> segments) {
  base::Bytes out = {0xFF, 0xD8};
  for (const base::Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x02});
  return out;
}

// An APP1 segment holding `payload`.
base::Bytes app1(const base::Bytes& payload) {
  base::Bytes out = {0xFF, 0xE1, static_cast<uint8_t>((payload.size() + 2) >> 8),
                     static_cast<uint8_t>(payload.size() + 2)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An "Exif" payload, big-endian, with one IFD entry.
base::Bytes exifPayload(uint16_t tag, uint16_t type, uint32_t count, uint16_t value) {
  return {'E',
          'x',
          'i',
          'f',
          0,
          0,
          'M',
          'M',
          0,
          42,
          0,
          0,
          0,
          8,
          0,
          1,
          static_cast<uint8_t>(tag >> 8),
          static_cast<uint8_t>(tag),
          0,
          static_cast<uint8_t>(type),
          static_cast<uint8_t>(count >> 24),
          static_cast<uint8_t>(count >> 16),
          static_cast<uint8_t>(count >> 8),
          static_cast<uint8_t>(count),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value),
          0,
          0,
          0,
          0,
          0,
          0};
}

TEST(ImageTest, ReadsTheExifOrientationAndTakesDamageAsUp) {
  const base::Bytes good = exifPayload(0x0112, 3, 1, 6);
  const base::Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's'};
  base::Bytes shortIfd(good.begin(), good.begin() + 20);  // the entry is cut off
  base::Bytes farIfd = good;
  farIfd[13] = 0xF0;  // the IFD offset points past the segment
  base::Bytes hugeCount = good;
  hugeCount[14] = 0xFF, hugeCount[15] = 0xFF;  // 65535 entries claimed, one present
  base::Bytes littleEndian = good;
  littleEndian[6] = littleEndian[7] = 'I';  // byte order claimed wrongly: 42 is not found
  struct Case {
    const char* name;
    base::Bytes jpeg;
    int exif;
  };
  const Case cases[] = {
      {"right", jpegWith({app1(good)}), 6},
      {"after an XMP segment and fill bytes", jpegWith({app1(xmp), {0xFF}, app1(good)}), 6},
      {"none", jpegWith({}), 1},
      {"value 9", jpegWith({app1(exifPayload(0x0112, 3, 1, 9))}), 1},
      {"type LONG", jpegWith({app1(exifPayload(0x0112, 4, 1, 6))}), 1},
      {"count 2", jpegWith({app1(exifPayload(0x0112, 3, 2, 6))}), 1},
      {"another tag", jpegWith({app1(exifPayload(0x0110, 3, 1, 6))}), 1},
      {"entry cut off", jpegWith({app1(shortIfd)}), 1},
      {"IFD past the end", jpegWith({app1(farIfd)}), 1},
      {"huge entry count", jpegWith({app1(hugeCount)}), 6},
      {"wrong byte order", jpegWith({app1(littleEndian)}), 1},
      {"segment longer than the file", {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 'E', 'x'}, 1},
      {"segment length 1", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xE1}, 1},
      {"not a marker", {0xFF, 0xD8, 0x00, 0xE1, 0x00, 0x10}, 1},
      {"after the picture data", jpegWith({{0xFF, 0xDA, 0x00, 0x02}, app1(good)}), 1},
      {"not a JPEG", {0x89, 'P', 'N', 'G'}, 1},
      {"empty", {}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(jpegExifOrientation(c.jpeg), c.exif) << c.name;

  // A real picture whose EXIF segment is damaged still decodes, shown as stored.
  base::Bytes jpeg = readFixture("quadrants_exif6.jpg");
  ASSERT_EQ(jpegExifOrientation(jpeg), 6);
  const size_t at =
      std::search(jpeg.begin(), jpeg.end(), good.begin(), good.begin() + 6) - jpeg.begin();
  ASSERT_LT(at, jpeg.size());
  jpeg[at + 6] = 'X';  // the byte order mark
  auto decoded = Image::decode(jpeg);
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->orientation(), ImageOrientation::Up);
}

}  // namespace
}  // namespace portico::platform

namespace portico::platform {
namespace {

TEST(ImageTest, ShrinkingOpaquePicturesByHalvesGivesTheAreaAverage) {
  // A 64 × 48 opaque picture of smooth colours (as photographs mostly are) shrunk to 15 × 11
  // (more than half): opaque pictures with even sides are first halved in integers. The same
  // picture with one pixel a shade from opaque takes the direct float path; both agree but for
  // the pairing at output pixel borders, which only fine detail shows.
  base::Bytes pixels(64 * 48 * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    const size_t x = i / 4 % 64, y = i / 4 / 64;
    pixels[i] = static_cast<uint8_t>(x * 4);
    pixels[i + 1] = static_cast<uint8_t>(y * 5);
    pixels[i + 2] = static_cast<uint8_t>((x + y) * 2);
    pixels[i + 3] = 255;
  }
  base::Bytes almost = pixels;
  almost[3] = 254;
  auto opaque = Image::fromRGBA(64, 48, pixels);
  auto direct = Image::fromRGBA(64, 48, almost);
  ASSERT_OK(opaque);
  ASSERT_OK(direct);
  auto a = opaque->drawn(15, 11, 0, 0, 15, 11);
  auto b = direct->drawn(15, 11, 0, 0, 15, 11);
  ASSERT_OK(a);
  ASSERT_OK(b);
  for (uint32_t y = 0; y < 11; ++y) {
    for (uint32_t x = 0; x < 15; ++x) {
      const RGBA want = pixel(*b, x, y);
      EXPECT_TRUE(near(*a, x, y, {want.r, want.g, want.b, 255}, 2));
    }
  }
}

}  // namespace
}  // namespace portico::platform
