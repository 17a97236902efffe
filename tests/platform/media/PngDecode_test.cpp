// The one-pass decoder of the common PNG kinds against libpng: the files it takes decode to
// libpng's pixels, and every file it leaves (other kinds, damage of any sort) gets libpng's answer.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/Image.h"
#include "platform/media/ImageCodecs.h"
#include "tests/support/Assertions.h"

namespace portico::platform {
namespace {

// The defaults describe a plain 8-bit image without interlacing, so a test names just the traits
// that differ. The colour has no default and should be given each time.
struct PngKind {
  int colour;  // PNG_COLOR_TYPE_*
  int depth = 8;
  int interlace = PNG_INTERLACE_NONE;
  bool transparentColour = false;  // a tRNS chunk
};

size_t channelsOf(int colour) {
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;  // palette indices
  }
}

// libpng hands over the output piece by piece; the pointer registered with png_set_write_fn comes
// back here as the vector to append to.
void onWrite(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<base::Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A width × height PNG of `kind` with noisy, partly flat rows, written by libpng with the given
// row filters (PNG_FILTER_* flags) and its compressed data split into IDAT chunks of at most
// `idatSize` bytes.
base::Bytes writePng(uint32_t width, uint32_t height, PngKind kind, int filters,
                     size_t idatSize = 8192) {
  base::Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const size_t samples = channelsOf(kind.colour) * width;
  // Samples below 8 bits are packed, and a row is rounded up to whole bytes: 9 grey pixels at 1
  // bit need (9 + 7) / 8 = 2 bytes.
  const size_t rowBytes = kind.depth == 16 ? samples * 2 : (samples * kind.depth + 7) / 8;
  std::vector<base::Bytes> rows(height, base::Bytes(rowBytes));
  // The fixed seed makes every run write the same picture. It must not be zero, since the shifts
  // and XORs below would then yield zero for ever.
  uint32_t noise = 2463534242u;
  for (uint32_t y = 0; y < height; ++y) {
    for (size_t i = 0; i < rowBytes; ++i) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      // Flat stretches (as pictures have) between noisy ones.
      rows[y][i] = (i / 16 + y) % 3 == 0 ? uint8_t(y * 7) : uint8_t(noise);
      if (kind.colour == PNG_COLOR_TYPE_PALETTE) rows[y][i] &= 0x33;  // indices 0..3 at depth 2+
    }
  }
  // These point into the rows, so the rows must not be resized or moved before the image is
  // written.
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  // libpng reports an error by jumping back here. The vectors are built before this point, so a
  // jump does not skip their destructors.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng could not write the fixture";
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, onWrite, nullptr);
  png_set_compression_buffer_size(png, idatSize);
  png_set_IHDR(png, info, width, height, kind.depth, kind.colour, kind.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  if (kind.colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 4);
  if (kind.transparentColour) {
    png_color_16 colour{0, 7, 7, 7, 7};
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  png_write_info(png, info);
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The offset of the first chunk of `type` in `png`.
size_t chunkOffset(const base::Bytes& png, const char* type) {
  // Starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the data and a
  // 4-byte CRC, so an IHDR at 8 with 13 data bytes puts the next chunk at 8 + 12 + 13 = 33. The
  // offset returned is that of the length field.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length =
        uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    if (std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8) == type) return at;
    at += 12 + length;
  }
  ADD_FAILURE() << "no " << type << " chunk";
  return 0;
}

// Sets the CRC of the chunk at `at` to what its type and data give.
void mendCrc(base::Bytes& png, size_t at) {
  const uint32_t length =
      uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
  // The CRC covers the type and the data but not the length, hence the start at 4 and the 4 extra
  // bytes. The length field must already be right, because it also decides where the CRC is
  // stored, most significant byte first.
  const uint32_t crc = uint32_t(::crc32(0, png.data() + at + 4, length + 4));
  for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
}

// Image::decode gives what libpng alone gives: the same pixels, or an error.
void expectLibpngAnswer(const base::Bytes& png, const std::string& what) {
  auto decoded = Image::decode(png);
  auto byLibpng = codec::decodePNGWithLibpng(png, kImageMaxPixels);
  // Success is compared first, as there are pixels to compare only when both decoded. This
  // assertion leaves just this helper, so the calling test carries on.
  ASSERT_EQ(decoded.ok(), byLibpng.ok()) << what;
  if (decoded.ok()) {
    EXPECT_TRUE(decoded->rgba() == byLibpng->rgba()) << what;
  }
}

TEST(PngDecodeTest, CommonKindsDecodeToLibpngsPixelsWithEveryFilter) {
  const int kinds[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                       PNG_COLOR_TYPE_RGB_ALPHA};
  const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB,   PNG_FILTER_UP,
                         PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};
  for (int colour : kinds) {
    for (int filter : filters) {
      // Odd sides; small IDAT chunks, so that the data comes in many pieces.
      for (size_t idatSize : {size_t{8192}, size_t{61}}) {
        const std::string what = "colour " + std::to_string(colour) + " filters " +
                                 std::to_string(filter) + " IDAT " + std::to_string(idatSize);
        base::Bytes png = writePng(37, 23, {.colour = colour}, filter, idatSize);
        auto common = codec::decodeCommonPNG(png, kImageMaxPixels);
        auto byLibpng = codec::decodePNGWithLibpng(png, kImageMaxPixels);
        // The one-pass decoder is called directly because Image::decode would give the same pixels
        // through libpng and hide a refusal.
        ASSERT_TRUE(common.has_value()) << what;
        ASSERT_OK(byLibpng);
        EXPECT_EQ(common->pixelWidth(), 37u);
        EXPECT_EQ(common->pixelHeight(), 23u);
        EXPECT_TRUE(common->rgba() == byLibpng->rgba()) << what;
      }
    }
  }
  // One pixel.
  base::Bytes dot = writePng(1, 1, {.colour = PNG_COLOR_TYPE_RGB}, PNG_FILTER_PAETH);
  // A single pixel has no left or upper neighbour, so the filter has to predict from zeros.
  auto common = codec::decodeCommonPNG(dot, kImageMaxPixels);
  ASSERT_TRUE(common.has_value());
  EXPECT_TRUE(common->rgba() == codec::decodePNGWithLibpng(dot, kImageMaxPixels)->rgba());
}

TEST(PngDecodeTest, OtherKindsAreLeftToLibpng) {
  const struct {
    const char* what;
    PngKind kind;
  } cases[] = {
      {"palette", {.colour = PNG_COLOR_TYPE_PALETTE, .depth = 2}},
      {"grey at 1 bit", {.colour = PNG_COLOR_TYPE_GRAY, .depth = 1}},
      {"16 bits", {.colour = PNG_COLOR_TYPE_RGB_ALPHA, .depth = 16}},
      {"interlaced", {.colour = PNG_COLOR_TYPE_RGB, .interlace = PNG_INTERLACE_ADAM7}},
      {"transparent colour", {.colour = PNG_COLOR_TYPE_RGB, .transparentColour = true}},
  };
  for (const auto& c : cases) {
    // Nine pixels at 1 bit fill 2 bytes with 7 bits to spare, so packed rows do not end on a byte
    // boundary.
    base::Bytes png = writePng(9, 7, c.kind, PNG_ALL_FILTERS);
    EXPECT_FALSE(codec::decodeCommonPNG(png, kImageMaxPixels).has_value()) << c.what;
    auto decoded = Image::decode(png);
    ASSERT_OK(decoded);
    EXPECT_TRUE(decoded->rgba() == codec::decodePNGWithLibpng(png, kImageMaxPixels)->rgba())
        << c.what;
  }
}

TEST(PngDecodeTest, DamagedFilesGetLibpngsAnswer) {
  const base::Bytes good = writePng(40, 30, {.colour = PNG_COLOR_TYPE_RGB_ALPHA}, PNG_ALL_FILTERS);
  const size_t header = chunkOffset(good, "IHDR");
  const size_t data = chunkOffset(good, "IDAT");
  const uint32_t dataLength =
      uint32_t(good[data]) << 24 | good[data + 1] << 16 | good[data + 2] << 8 | good[data + 3];
  // Keeps the damage below inside the data: with at least 21 bytes, a cut at n / 2 = 10 still
  // leaves the chunk's length, type and 2 data bytes.
  ASSERT_GT(dataLength, 20u);
  // The undamaged file must be accepted, or the refusals below would prove nothing about the
  // damage.
  ASSERT_TRUE(codec::decodeCommonPNG(good, kImageMaxPixels).has_value());
  const struct {
    const char* what;
    // The offsets are measured on the undamaged file. The CRC follows the 8 bytes of length and
    // type and the data, so that of the 13-byte IHDR begins at h + 21.
    void (*damage)(base::Bytes& png, size_t header, size_t data, uint32_t dataLength);
  } cases[] = {
      {"IDAT CRC wrong", [](base::Bytes& p, size_t, size_t d, uint32_t n) { p[d + 8 + n] ^= 1; }},
      {"IHDR CRC wrong", [](base::Bytes& p, size_t h, size_t, uint32_t) { p[h + 8 + 13] ^= 1; }},
      {"compressed byte changed, CRC mended",
       [](base::Bytes& p, size_t, size_t d, uint32_t n) {
         p[d + 8 + n / 2] ^= 0x5A;
         mendCrc(p, d);
       }},
      {"Adler-32 wrong, CRC mended",
       [](base::Bytes& p, size_t, size_t d, uint32_t n) {
         // The raw rows take 30 * 161 = 4830 bytes, well under the 8192-byte chunk limit, so this
         // chunk holds the whole zlib stream and its last byte belongs to the Adler-32.
         p[d + 8 + n - 1] ^= 1;
         mendCrc(p, d);
       }},
      {"stream window of 1 KiB, smaller than the data, CRC mended",
       [](base::Bytes& p, size_t, size_t d, uint32_t) {
         p[d + 8] = 0x28;
         // The first two bytes of a zlib stream, read as one number, must be a multiple of 31.
         // Here 0x28 * 256 = 10240 leaves 10, so the second byte becomes 21 and 10261 = 31 * 331;
         // the header stays valid and only the window is too small.
         p[d + 9] = uint8_t(31 - (0x28 * 256) % 31);
         mendCrc(p, d);
       }},
      {"cut inside IDAT",
       [](base::Bytes& p, size_t, size_t d, uint32_t n) { p.resize(d + n / 2); }},
      {"cut before its CRC",
       [](base::Bytes& p, size_t, size_t d, uint32_t n) { p.resize(d + 8 + n); }},
      {"IDAT longer than the file",
       [](base::Bytes& p, size_t, size_t d, uint32_t) { p[d] = 0x7F; }},
      {"no IHDR first", [](base::Bytes& p, size_t h, size_t, uint32_t) { p[h + 4] = 'J'; }},
      {"chunk type not letters",
       [](base::Bytes& p, size_t h, size_t, uint32_t) { p[h + 5] = '1'; }},
  };
  for (const auto& c : cases) {
    base::Bytes png = good;
    c.damage(png, header, data, dataLength);
    EXPECT_FALSE(codec::decodeCommonPNG(png, kImageMaxPixels).has_value()) << c.what;
    expectLibpngAnswer(png, c.what);
  }
  // Picture data with a row filter of 5: only libpng's error.
  base::Bytes rows(30 * (40 * 4 + 1), 0);
  // Each row is one filter byte and 160 pixel bytes, so this is the filter byte of the fourth row.
  // PNG defines filters 0 to 4.
  rows[(40 * 4 + 1) * 3] = 5;
  base::Bytes png(good.begin(), good.begin() + long(data));
  uLongf size = compressBound(rows.size());
  base::Bytes stream(size);
  // The size goes in as the buffer's capacity and comes out as the length really used, to which
  // the buffer is then cut.
  ASSERT_EQ(::compress(stream.data(), &size, rows.data(), rows.size()), Z_OK);
  stream.resize(size);
  const size_t at = png.size();
  for (int i = 0; i < 4; ++i) png.push_back(uint8_t(size >> (24 - 8 * i)));
  for (char ch : std::string("IDAT")) png.push_back(uint8_t(ch));
  png.insert(png.end(), stream.begin(), stream.end());
  // Makes room for the CRC, which mendCrc then fills in using the length written above.
  png.resize(png.size() + 4);
  mendCrc(png, at);
  EXPECT_FALSE(codec::decodeCommonPNG(png, kImageMaxPixels).has_value());
  // Unlike the cases above, which only ask for agreement with libpng, this one requires an error.
  EXPECT_FALSE(Image::decode(png).ok());
}

TEST(PngDecodeTest, ChunksAfterThePictureDataAreNotRead) {
  // What follows the picture data (here a damaged IEND, then nothing) changes nothing.
  base::Bytes png = writePng(16, 16, {.colour = PNG_COLOR_TYPE_GRAY}, PNG_FILTER_UP);
  const size_t end = chunkOffset(png, "IEND");
  base::Bytes noEnd(png.begin(), png.begin() + long(end));
  // IEND has no data, so its CRC takes bytes 8 to 11 of the chunk and this flips the second of
  // them.
  png[end + 9] ^= 0xFF;
  for (const base::Bytes* variant : {&png, &noEnd}) {
    auto common = codec::decodeCommonPNG(*variant, kImageMaxPixels);
    ASSERT_TRUE(common.has_value());
    auto byLibpng = codec::decodePNGWithLibpng(*variant, kImageMaxPixels);
    ASSERT_OK(byLibpng);
    EXPECT_TRUE(common->rgba() == byLibpng->rgba());
  }
}

}  // namespace
}  // namespace portico::platform
