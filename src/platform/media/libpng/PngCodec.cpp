// PNG decoding and encoding with libpng's full interface. Decoding first offers the file to the
// whole-buffer decoder of the common kinds (libdeflate/CommonPngDecoder.cpp); what it does not
// take is decoded here.
//
// Decoding converts every PNG kind to 8-bit RGBA as stored: no gamma correction, 16-bit samples
// scaled to 8 bits, palettes and transparency chunks expanded. libpng reports errors by jumping
// with longjmp to the setjmp of the function that made the failing call; those functions are
// noexcept, make only C calls after their setjmp and keep all state in the decoder of their
// caller, so the jump skips no destructor. C++ allocations happen between the C phases.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/media/ImageCodecs.h"

namespace portico::platform::codec {
namespace {

struct PngDecoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const uint8_t> data;
  size_t position = 0;
  char message[256] = "";
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  base::Bytes pixels;
  std::vector<png_bytep> rows;

  ~PngDecoder() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void onPngError(png_structp png, png_const_charp message) noexcept {
  auto* d = static_cast<PngDecoder*>(png_get_error_ptr(png));
  std::snprintf(d->message, sizeof d->message, "%s", message);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) noexcept {}

void onPngRead(png_structp png, png_bytep out, size_t length) noexcept {
  auto* d = static_cast<PngDecoder*>(png_get_io_ptr(png));
  if (d->data.size() - d->position < length) png_error(png, "data ends early");
  std::memcpy(out, d->data.data() + d->position, length);
  d->position += length;
}

// Reads the chunks up to the image data and sets up the conversion to 8-bit RGBA.
bool readPngHeader(PngDecoder& d) noexcept {
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, onPngError, onPngWarning);
  if (!d.png) return false;
  d.info = png_create_info_struct(d.png);
  if (!d.info) return false;
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_read_fn(d.png, &d, onPngRead);
  png_read_info(d.png, d.info);
  d.width = png_get_image_width(d.png, d.info);
  d.height = png_get_image_height(d.png, d.info);
  const png_byte colour = png_get_color_type(d.png, d.info);
  png_set_expand(d.png);  // palettes, grey below 8 bits and transparency chunks
  png_set_scale_16(d.png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(d.png);
  if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(d.png, d.info, PNG_INFO_tRNS))
    png_set_add_alpha(d.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  if (png_get_rowbytes(d.png, d.info) != size_t{d.width} * 4) {
    std::snprintf(d.message, sizeof d.message, "unexpected row layout");
    return false;
  }
  return true;
}

// Decodes the pixels into d.rows, which point into a buffer of width × height × 4 bytes.
bool readPngPixels(PngDecoder& d) noexcept {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_read_image(d.png, d.rows.data());
  return true;
}

struct PngEncoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = "";
  // The output, allocated up front for the largest file the picture can give, so that nothing is
  // allocated while libpng may jump.
  base::Bytes out;
  size_t used = 0;
  std::vector<png_bytep> rows;

  ~PngEncoder() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

void onPngEncodeError(png_structp png, png_const_charp message) noexcept {
  auto* e = static_cast<PngEncoder*>(png_get_error_ptr(png));
  std::snprintf(e->message, sizeof e->message, "%s", message);
  png_longjmp(png, 1);
}

void onPngWrite(png_structp png, png_bytep data, size_t length) noexcept {
  auto* e = static_cast<PngEncoder*>(png_get_io_ptr(png));
  if (e->out.size() - e->used < length) png_error(png, "output larger than its bound");
  std::memcpy(e->out.data() + e->used, data, length);
  e->used += length;
}

void onPngFlush(png_structp) noexcept {}

// Writes e.rows (width × height RGBA) as an 8-bit RGBA PNG into e.out, compressing once.
bool writePNG(PngEncoder& e, png_uint_32 width, png_uint_32 height) noexcept {
  e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &e, onPngEncodeError, onPngWarning);
  if (!e.png) return false;
  e.info = png_create_info_struct(e.png);
  if (!e.info) return false;
  if (setjmp(png_jmpbuf(e.png))) return false;
  png_set_write_fn(e.png, &e, onPngWrite, onPngFlush);
  png_set_IHDR(e.png, e.info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(e.png, e.info);
  png_write_image(e.png, e.rows.data());
  png_write_end(e.png, nullptr);
  return true;
}

}  // namespace

bool isPNG(std::span<const uint8_t> data) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return data.size() >= sizeof kSignature &&
         std::memcmp(data.data(), kSignature, sizeof kSignature) == 0;
}

base::Result<Image> decodePNG(std::span<const uint8_t> data, uint64_t maxPixels) {
  if (std::optional<Image> common = decodeCommonPNG(data, maxPixels)) return *std::move(common);
  return decodePNGWithLibpng(data, maxPixels);
}

base::Result<Image> decodePNGWithLibpng(std::span<const uint8_t> data, uint64_t maxPixels) {
  PngDecoder d;
  d.data = data;
  if (!readPngHeader(d))
    return imageError(kImageErrorCorrupt, std::string("Damaged PNG data: ") + d.message);
  const uint64_t width = d.width;
  const uint64_t height = d.height;
  if (width * height > maxPixels) return tooLargeError(width, height, maxPixels);
  d.pixels.resize(width * height * 4);
  d.rows.resize(height);
  for (size_t y = 0; y < height; ++y) d.rows[y] = d.pixels.data() + y * width * 4;
  if (!readPngPixels(d))
    return imageError(kImageErrorCorrupt, std::string("Damaged PNG data: ") + d.message);
  return Image::fromRGBA(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                         std::move(d.pixels));
}

base::Result<base::Bytes> encodePNG(const Image& image) {
  if (image.empty()) return imageError(kImageErrorEncode, "An empty picture has no PNG form");
  if (image.pixelWidth() > PNG_USER_WIDTH_MAX || image.pixelHeight() > PNG_USER_HEIGHT_MAX)
    return imageError(kImageErrorEncode, "The picture is too large for PNG");
  PngEncoder e;
  const size_t stride = size_t{image.pixelWidth()} * 4;
  const size_t raw = (stride + 1) * image.pixelHeight();
  // Deflate never grows data by more than 5 bytes per 16 KiB stored block; each IDAT chunk of
  // libpng's 8 KiB buffer adds 12 bytes; the signature, header and end take under 100.
  e.out.resize(raw + raw / 16000 * 5 + raw / 8192 * 12 + 1024);
  e.rows.resize(image.pixelHeight());
  // libpng does not write through its input rows.
  auto* pixels = const_cast<uint8_t*>(image.rgba().data());
  for (size_t y = 0; y < e.rows.size(); ++y) e.rows[y] = pixels + y * stride;
  if (!writePNG(e, image.pixelWidth(), image.pixelHeight()))
    return imageError(kImageErrorEncode, std::string("PNG encoding failed: ") + e.message);
  e.out.resize(e.used);
  return std::move(e.out);
}

}  // namespace portico::platform::codec
