// JPEG decoding and encoding with libjpeg-turbo.
//
// libjpeg reports errors by calling error_exit, which must not return; it jumps back with longjmp
// to the setjmp in the function that made the failing call. Those functions are noexcept, make
// only C calls after their setjmp and keep all state in the codec struct of their caller, so the
// jump skips no destructor. C++ allocations happen between the C phases, outside any setjmp.
#include <sys/mman.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "platform/media/ImageCodecs.h"

namespace portico::platform::codec {
namespace {

// A progressive JPEG may hold any number of scans, each a pass over the whole picture; a crafted
// file with thousands of tiny scans takes minutes to decode. Real files have at most a few dozen.
constexpr int kMaxScans = 256;
// Rows decoded per call: a 4:2:0 picture's rows come 16 at a time.
constexpr int kRowsPerRead = 16;

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr cinfo) noexcept {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (such as data ending early, which libjpeg fills with grey) are not printed; the
// picture is decoded as far as it goes, as the platform's decoder does.
void onMessage(j_common_ptr) noexcept {}

void onProgress(j_common_ptr cinfo) noexcept {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxScans);
    std::longjmp(err->jump, 1);
  }
}

void initErrors(ErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  err.pub.output_message = onMessage;
  err.message[0] = '\0';
}

// Asks the kernel to back a large, fresh buffer with huge pages where it can: a 12-megapixel
// picture then takes a few dozen page faults instead of twelve thousand. Only a hint.
void adviseHugePages(void* buffer, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + size) & ~(kHugePage - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

struct Decoder {
  ErrorManager err;
  jpeg_progress_mgr progress;
  jpeg_decompress_struct cinfo;
  bool created = false;
  base::Bytes pixels;
  base::Bytes rows;

  ~Decoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Reads the header: the size and the colour space.
bool readHeader(Decoder& d, std::span<const uint8_t> data) noexcept {
  initErrors(d.err);
  d.cinfo.err = &d.err.pub;
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  d.progress.progress_monitor = onProgress;
  d.cinfo.progress = &d.progress;
  jpeg_mem_src(&d.cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  return true;
}

// Whether the picture's colours are inks (CMYK, or YCCK which libjpeg turns back into CMYK).
bool isInkPicture(const jpeg_decompress_struct& cinfo) {
  return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
}

// Turns `count` CMYK pixels into opaque RGBA, in place (both are four bytes a pixel). Each ink
// takes its share of the light the black ink lets through: red = (1 - C)(1 - K), and so on. Files
// with an Adobe marker store every ink inverted (255 meaning none), as Adobe's programs write
// them; the others store the inks as they are.
void inksToRGBA(uint8_t* pixels, size_t count, bool inverted) {
  for (size_t i = 0; i < count; ++i, pixels += 4) {
    unsigned c = pixels[0], m = pixels[1], y = pixels[2], k = pixels[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    pixels[0] = static_cast<uint8_t>((c * k + 127) / 255);
    pixels[1] = static_cast<uint8_t>((m * k + 127) / 255);
    pixels[2] = static_cast<uint8_t>((y * k + 127) / 255);
    pixels[3] = 255;
  }
}

// Decodes the pixels as RGBA, appended to d.pixels (whose capacity holds width × height × 4
// bytes, so appending never allocates) through d.rows, room for kRowsPerRead rows. Decoding into
// a small buffer that stays in the cache and appending from it writes the picture's memory once,
// where decoding in place would first have to fill the picture with zeros. libjpeg gives a
// picture of inks only as CMYK: those rows are turned into RGBA in the buffer.
bool readPixels(Decoder& d) noexcept {
  if (setjmp(d.err.jump)) return false;
  const bool inks = isInkPicture(d.cinfo);
  const bool inverted = inks && d.cinfo.saw_Adobe_marker;
  d.cinfo.out_color_space = inks ? JCS_CMYK : JCS_EXT_RGBA;
  // Colour planes stored at half size are widened by repeating their samples, in one step with
  // the colour conversion (as GdkPixbuf's loader does): a tenth faster than interpolating them,
  // and the difference stays within a pixel of colour edges.
  d.cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&d.cinfo);
  const size_t stride = size_t{d.cinfo.output_width} * 4;
  JSAMPROW rows[kRowsPerRead];
  for (int i = 0; i < kRowsPerRead; ++i) rows[i] = d.rows.data() + i * stride;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    const JDIMENSION read = jpeg_read_scanlines(&d.cinfo, rows, kRowsPerRead);
    if (inks) inksToRGBA(d.rows.data(), size_t{read} * d.cinfo.output_width, inverted);
    d.pixels.insert(d.pixels.end(), d.rows.data(), d.rows.data() + read * stride);
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

struct Encoder {
  ErrorManager err;
  jpeg_compress_struct cinfo;
  bool created = false;
  unsigned char* out = nullptr;  // malloc'ed by libjpeg's memory destination
  unsigned long outSize = 0;

  ~Encoder() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
};

bool writeJPEG(Encoder& e, const Image& image, int quality) noexcept {
  initErrors(e.err);
  e.cinfo.err = &e.err.pub;
  if (setjmp(e.err.jump)) return false;
  jpeg_create_compress(&e.cinfo);
  e.created = true;
  jpeg_mem_dest(&e.cinfo, &e.out, &e.outSize);
  e.cinfo.image_width = image.pixelWidth();
  e.cinfo.image_height = image.pixelHeight();
  e.cinfo.input_components = 4;
  e.cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&e.cinfo);
  jpeg_set_quality(&e.cinfo, quality, TRUE);
  jpeg_start_compress(&e.cinfo, TRUE);
  if (image.orientation() != ImageOrientation::Up) {
    // A big-endian TIFF header and one IFD with the Orientation entry.
    uint8_t exif[] = {'E',  'x',  'i', 'f', 0, 0,                    //
                      'M',  'M',  0,   42,  0, 0, 0, 8,              // header
                      0,    1,                                       // one entry
                      0x01, 0x12, 0,   3,   0, 0, 0, 1, 0, 0, 0, 0,  // Orientation (byte 25)
                      0,    0,    0,   0};                           // no next IFD
    exif[25] = static_cast<uint8_t>(exifFromImageOrientation(image.orientation()));
    jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, exif, sizeof exif);
  }
  const size_t stride = size_t{image.pixelWidth()} * 4;
  // libjpeg does not write through its input rows.
  auto* pixels = const_cast<uint8_t*>(image.rgba().data());
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    JSAMPROW row = pixels + size_t{e.cinfo.next_scanline} * stride;
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  return true;
}

}  // namespace

bool isJPEG(std::span<const uint8_t> data) {
  return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

base::Result<Image> decodeJPEG(std::span<const uint8_t> data, uint64_t maxPixels) {
  Decoder d;
  if (!readHeader(d, data))
    return imageError(kImageErrorCorrupt, std::string("Damaged JPEG data: ") + d.err.message);
  const uint64_t width = d.cinfo.image_width;
  const uint64_t height = d.cinfo.image_height;
  if (width * height > maxPixels) return tooLargeError(width, height, maxPixels);
  d.pixels.reserve(width * height * 4);
  adviseHugePages(d.pixels.data(), d.pixels.capacity());
  d.rows.resize(width * 4 * kRowsPerRead);
  if (!readPixels(d) || d.pixels.size() != width * height * 4)
    return imageError(kImageErrorCorrupt, std::string("Damaged JPEG data: ") + d.err.message);
  return Image::fromRGBA(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                         std::move(d.pixels), imageOrientationFromExif(jpegExifOrientation(data)));
}

base::Result<base::Bytes> encodeJPEG(const Image& image, int quality) {
  if (image.empty()) return imageError(kImageErrorEncode, "An empty picture has no JPEG form");
  if (image.pixelWidth() > JPEG_MAX_DIMENSION || image.pixelHeight() > JPEG_MAX_DIMENSION)
    return imageError(kImageErrorEncode, "The picture is too large for JPEG");
  Encoder e;
  if (!writeJPEG(e, image, quality))
    return imageError(kImageErrorEncode, std::string("JPEG encoding failed: ") + e.err.message);
  return base::Bytes(e.out, e.out + e.outSize);
}

}  // namespace portico::platform::codec
