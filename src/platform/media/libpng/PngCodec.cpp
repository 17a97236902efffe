// PNG decoding with libpng's full interface and encoding with its simplified one (png_image).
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

struct Decoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const uint8_t> data;
  size_t position = 0;
  char message[256] = "";
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  base::Bytes pixels;
  std::vector<png_bytep> rows;

  ~Decoder() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void onError(png_structp png, png_const_charp message) noexcept {
  auto* d = static_cast<Decoder*>(png_get_error_ptr(png));
  std::snprintf(d->message, sizeof d->message, "%s", message);
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) noexcept {}

void onRead(png_structp png, png_bytep out, size_t length) noexcept {
  auto* d = static_cast<Decoder*>(png_get_io_ptr(png));
  if (d->data.size() - d->position < length) png_error(png, "data ends early");
  std::memcpy(out, d->data.data() + d->position, length);
  d->position += length;
}

// Reads the chunks up to the image data and sets up the conversion to 8-bit RGBA.
bool readHeader(Decoder& d) noexcept {
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, onError, onWarning);
  if (!d.png) return false;
  d.info = png_create_info_struct(d.png);
  if (!d.info) return false;
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_read_fn(d.png, &d, onRead);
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
bool readPixels(Decoder& d) noexcept {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_read_image(d.png, d.rows.data());
  return true;
}

// Frees libpng's state of `image` whatever happens.
struct PngImage {
  png_image image;

  PngImage() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

bool isPNG(std::span<const uint8_t> data) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return data.size() >= sizeof kSignature &&
         std::memcmp(data.data(), kSignature, sizeof kSignature) == 0;
}

base::Result<Image> decodePNG(std::span<const uint8_t> data, uint64_t maxPixels) {
  Decoder d;
  d.data = data;
  if (!readHeader(d))
    return imageError(kImageErrorCorrupt, std::string("Damaged PNG data: ") + d.message);
  const uint64_t width = d.width;
  const uint64_t height = d.height;
  if (width * height > maxPixels) return tooLargeError(width, height, maxPixels);
  d.pixels.resize(width * height * 4);
  d.rows.resize(height);
  for (size_t y = 0; y < height; ++y) d.rows[y] = d.pixels.data() + y * width * 4;
  if (!readPixels(d))
    return imageError(kImageErrorCorrupt, std::string("Damaged PNG data: ") + d.message);
  return Image::fromRGBA(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                         std::move(d.pixels));
}

base::Result<base::Bytes> encodePNG(const Image& image) {
  if (image.empty()) return imageError(kImageErrorEncode, "An empty picture has no PNG form");
  PngImage png;
  png.image.width = image.pixelWidth();
  png.image.height = image.pixelHeight();
  png.image.format = PNG_FORMAT_RGBA;
  // The first call measures, the second writes.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png.image, nullptr, &size, 0, image.rgba().data(), 0, nullptr))
    return imageError(kImageErrorEncode, std::string("PNG encoding failed: ") + png.image.message);
  base::Bytes out(size);
  if (!png_image_write_to_memory(&png.image, out.data(), &size, 0, image.rgba().data(), 0, nullptr))
    return imageError(kImageErrorEncode, std::string("PNG encoding failed: ") + png.image.message);
  out.resize(size);
  return out;
}

}  // namespace portico::platform::codec
