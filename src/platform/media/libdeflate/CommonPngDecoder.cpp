// Whole-buffer decoding of the PNG kinds most files are: 8-bit grey, grey with alpha, RGB and
// RGBA, not interlaced, without palette or transparency chunk.
//
// The picture data is inflated in one call with libdeflate, which is many times faster than
// zlib's streaming inflate on the long runs of equal bytes that pictures compress to, and the row
// filters are undone here. Only files whose every chunk up to the end of the picture data is
// sound are taken: every critical chunk's CRC, the zlib stream's Adler-32 and the exact amount of
// picture data are checked. Anything else returns nothing, and the caller hands the file to libpng,
// which then decides and words the error; a sound file gives the same pixels either way.
// libdeflate is a little more lenient than zlib with malformed compressed data (it reads the
// reserved length codes of a fixed Huffman block as length 258, where zlib stops): a file written
// that way, with its CRCs and Adler-32 matching, decodes here where libpng would refuse it.
#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media/ImageCodecs.h"

namespace portico::platform::codec {
namespace {

// libpng's limits: the largest chunk data it takes by default, and the largest sides.
constexpr uint32_t kMaxChunkLength = 8000000;
constexpr uint32_t kMaxSide = 1000000;
constexpr size_t kSignatureLength = 8;

constexpr uint32_t chunkType(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
         uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}
constexpr uint32_t kIHDR = chunkType("IHDR");
constexpr uint32_t kIDAT = chunkType("IDAT");
constexpr uint32_t ktRNS = chunkType("tRNS");

uint32_t readBig32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

struct Chunk {
  uint32_t type = 0;
  std::span<const uint8_t> data;
  size_t next = 0;  // where the following chunk starts

  // Critical chunks have an upper-case first letter.
  bool critical() const { return (type & 0x20000000) == 0; }
  // The CRC covers the type and the data.
  bool crcMatches() const {
    const uint8_t* from = data.data() - 4;
    return libdeflate_crc32(0, from, data.size() + 4) == readBig32(data.data() + data.size());
  }
};

// The chunk at `at`; nothing when it is not wholly in `png`, longer than libpng takes, or its type
// is not four letters.
std::optional<Chunk> chunkAt(std::span<const uint8_t> png, size_t at) {
  if (at > png.size() || png.size() - at < 12) return std::nullopt;
  const uint8_t* p = png.data() + at;
  const uint32_t length = readBig32(p);
  if (length > kMaxChunkLength || png.size() - at - 12 < length) return std::nullopt;
  for (int i = 4; i < 8; ++i) {
    if (uint8_t((p[i] | 0x20) - 'a') >= 26) return std::nullopt;
  }
  return Chunk{readBig32(p + 4), {p + 8, length}, at + 12 + length};
}

// Undoes filter `filter` of one row of `stride` bytes with `bpp` bytes per pixel into `out`, from
// the filtered bytes `row` and the row above, already unfiltered (zeros above the first row).
// False for an unknown filter.
bool unfilterRow(uint8_t filter, const uint8_t* __restrict row, const uint8_t* __restrict above,
                 uint8_t* __restrict out, size_t stride, size_t bpp) {
  switch (filter) {
    case 0:  // None
      std::memcpy(out, row, stride);
      return true;
    case 1:  // Sub
      for (size_t i = 0; i < bpp; ++i) out[i] = row[i];
      for (size_t i = bpp; i < stride; ++i) out[i] = uint8_t(row[i] + out[i - bpp]);
      return true;
    case 2:  // Up
      for (size_t i = 0; i < stride; ++i) out[i] = uint8_t(row[i] + above[i]);
      return true;
    case 3:  // Average
      for (size_t i = 0; i < bpp; ++i) out[i] = uint8_t(row[i] + (above[i] >> 1));
      for (size_t i = bpp; i < stride; ++i) {
        out[i] = uint8_t(row[i] + ((unsigned(out[i - bpp]) + above[i]) >> 1));
      }
      return true;
    case 4:  // Paeth
      for (size_t i = 0; i < bpp; ++i) out[i] = uint8_t(row[i] + above[i]);
      for (size_t i = bpp; i < stride; ++i) {
        const int a = out[i - bpp], b = above[i], c = above[i - bpp];
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        out[i] = uint8_t(row[i] + predictor);
      }
      return true;
    default:
      return false;
  }
}

// One unfiltered row of `width` pixels with `channels` samples each as RGBA.
void expandRow(const uint8_t* __restrict in, uint8_t* __restrict out, size_t width,
               size_t channels) {
  switch (channels) {
    case 1:
      for (size_t x = 0; x < width; ++x, out += 4) {
        out[0] = out[1] = out[2] = in[x];
        out[3] = 0xFF;
      }
      break;
    case 2:
      for (size_t x = 0; x < width; ++x, in += 2, out += 4) {
        out[0] = out[1] = out[2] = in[0];
        out[3] = in[1];
      }
      break;
    case 3:
      for (size_t x = 0; x < width; ++x, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 0xFF;
      }
      break;
    default:
      std::memcpy(out, in, width * 4);
  }
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread, kept: it is a few kilobytes of tables set up anew for each stream.
libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> kept(
      libdeflate_alloc_decompressor());
  return kept.get();
}

}  // namespace

std::optional<Image> decodeCommonPNG(std::span<const uint8_t> png, uint64_t maxPixels) {
  if (!isPNG(png)) return std::nullopt;
  const std::optional<Chunk> header = chunkAt(png, kSignatureLength);
  if (!header || header->type != kIHDR || header->data.size() != 13 || !header->crcMatches())
    return std::nullopt;
  const uint8_t* fields = header->data.data();
  const uint32_t width = readBig32(fields);
  const uint32_t height = readBig32(fields + 4);
  // Samples per pixel by colour type: grey, -, RGB, palette (left to libpng), grey and alpha, -,
  // RGBA.
  constexpr size_t kChannelsOfColour[7] = {1, 0, 3, 0, 2, 0, 4};
  const size_t channels = fields[9] < 7 ? kChannelsOfColour[fields[9]] : 0;
  // 8 bits per sample, deflate, the standard filters, not interlaced.
  if (channels == 0 || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      fields[8] != 8 || fields[10] != 0 || fields[11] != 0 || fields[12] != 0 ||
      uint64_t{width} * height > maxPixels) {
    return std::nullopt;
  }

  // The chunks before the picture data. Ancillary ones do not change the pixels as decoded here,
  // except a transparency chunk; a palette or any other critical chunk is left to libpng.
  std::optional<Chunk> chunk = chunkAt(png, header->next);
  for (; chunk && chunk->type != kIDAT; chunk = chunkAt(png, chunk->next)) {
    if (chunk->critical() || chunk->type == ktRNS) return std::nullopt;
  }
  if (!chunk) return std::nullopt;
  // The picture data: the consecutive IDAT chunks, joined when there are several.
  std::span<const uint8_t> stream = chunk->data;
  std::vector<uint8_t> joined;
  for (; chunk && chunk->type == kIDAT; chunk = chunkAt(png, chunk->next)) {
    if (!chunk->crcMatches()) return std::nullopt;
    if (chunk->data.data() != stream.data()) {
      if (joined.empty()) joined.assign(stream.begin(), stream.end());
      joined.insert(joined.end(), chunk->data.begin(), chunk->data.end());
    }
  }
  if (!joined.empty()) stream = joined;
  const size_t stride = size_t{width} * channels;
  const size_t rawLength = (stride + 1) * height;
  // zlib refuses distances beyond the window the stream declares, libdeflate only those beyond
  // its start: a window smaller than the 32 KiB maximum (libpng writes one for small pictures)
  // must hold all the data for the two to agree.
  if (stream.empty() || (stream[0] & 0x0F) != 8 || stream[0] >> 4 > 7 ||
      (stream[0] >> 4 < 7 && rawLength > size_t{1} << ((stream[0] >> 4) + 8))) {
    return std::nullopt;
  }
  // Deflate expands at most 1,032-fold: a stream too short for the picture is not worth a buffer.
  if (rawLength / 1032 > stream.size()) return std::nullopt;

  // Each row is its filter byte and its samples. RGBA rows are unfiltered into the same buffer,
  // each over the start of its own filtered bytes, which the output never overtakes; the others
  // are expanded into a buffer of their own.
  base::Bytes raw(rawLength);
  // Asking for the bytes used lets data follow the stream, which libpng lets pass too.
  size_t used = 0, produced = 0;
  if (libdeflate_zlib_decompress_ex(decompressor(), stream.data(), stream.size(), raw.data(),
                                    raw.size(), &used, &produced) != LIBDEFLATE_SUCCESS ||
      produced != raw.size()) {
    return std::nullopt;
  }
  base::Bytes rgba;
  if (channels != 4) rgba.resize(size_t{width} * height * 4);
  uint8_t* pixels = channels == 4 ? raw.data() : rgba.data();
  std::vector<uint8_t> rows(stride * 2);
  std::vector<uint8_t> zeros(stride);
  const uint8_t* above = zeros.data();
  for (size_t y = 0; y < height; ++y) {
    uint8_t* current = rows.data() + (y % 2) * stride;
    const uint8_t* filtered = raw.data() + y * (stride + 1);
    if (!unfilterRow(filtered[0], filtered + 1, above, current, stride, channels))
      return std::nullopt;
    expandRow(current, pixels + y * size_t{width} * 4, width, channels);
    above = current;
  }
  if (channels == 4) {
    raw.resize(stride * height);
    rgba = std::move(raw);
  }
  auto image = Image::fromRGBA(width, height, std::move(rgba));
  if (!image.ok()) return std::nullopt;
  return *std::move(image);
}

}  // namespace portico::platform::codec
