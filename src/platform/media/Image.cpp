#include "platform/media/Image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "platform/CocoaError.h"
#include "platform/media/ImageCodecs.h"
#include "platform/storage/RegularFile.h"

namespace portico::platform {
namespace {

constexpr size_t kChannels = 4;

bool swapsSides(ImageOrientation o) {
  return o == ImageOrientation::Left || o == ImageOrientation::Right ||
         o == ImageOrientation::LeftMirrored || o == ImageOrientation::RightMirrored;
}

// The source pixels that make one output pixel along one axis, and their weights.
struct Tap {
  bool inside = false;  // false: the output pixel lies outside the drawn rectangle
  uint32_t first = 0;
  uint32_t count = 0;
  size_t weightsAt = 0;
};

struct AxisTaps {
  std::vector<Tap> taps;
  std::vector<float> weights;
};

// The taps that draw `source` pixels into the span [offset, offset + length) of `out` pixels.
// Shrinking averages the source area each output pixel covers (partly covered source pixels
// count by their share); growing interpolates linearly between source pixel centres. An output
// pixel belongs to the span when its centre does.
AxisTaps axisTaps(uint32_t out, uint32_t source, double offset, double length) {
  AxisTaps a;
  a.taps.resize(out);
  if (source == 0 || !(length > 0) || !std::isfinite(offset) || !std::isfinite(length)) return a;
  const double scale = length / source;  // output pixels per source pixel
  for (uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5 - offset) / scale;  // in source pixels
    if (!(center >= 0 && center < source)) continue;
    // The source interval [from, to) whose pixels contribute, and each one's weight.
    double from, to;
    auto weight = [&](uint32_t j) {
      if (scale < 1) return std::min<double>(to, j + 1) - std::max<double>(from, j);
      return std::max(0.0, 1 - std::abs(j + 0.5 - center));
    };
    if (scale < 1) {
      from = std::max(0.0, (i - offset) / scale);
      to = std::min<double>(source, (i + 1 - offset) / scale);
    } else {
      from = std::max(0.0, center - 1);
      to = std::min<double>(source, center + 1);
    }
    const auto lo = static_cast<uint32_t>(std::floor(from));
    const auto hi = std::min(source - 1, static_cast<uint32_t>(std::ceil(to)));
    Tap& t = a.taps[i];
    t.inside = true;
    t.first = lo;
    t.weightsAt = a.weights.size();
    double sum = 0;
    for (uint32_t j = lo; j <= hi; ++j) {
      const double w = std::max(0.0, weight(j));
      a.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    t.count = hi - lo + 1;
    // The source pixel under the centre always has a positive weight, so sum > 0.
    for (uint32_t k = 0; k < t.count; ++k) a.weights[t.weightsAt + k] /= static_cast<float>(sum);
  }
  return a;
}

// Four floats (one pixel's channels) handled at once by the compiler's vector instructions.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));
using Byte4 = uint8_t __attribute__((vector_size(4)));
using U16x8 = uint16_t __attribute__((vector_size(16)));
using Byte8 = uint8_t __attribute__((vector_size(8)));

Float4 load(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// True when every pixel of the row of `width` pixels is opaque.
bool rowIsOpaque(const uint8_t* row, uint32_t width) {
  uint8_t all = 255;
  for (uint32_t x = 0; x < width; ++x) all &= row[size_t{x} * kChannels + 3];
  return all == 255;
}

// One source row of `width` pixels resampled horizontally into `out`, premultiplied by alpha:
// each output pixel is (Σ c·a·w, Σ a·w) over its taps. `wide` is scratch room for the row as
// floats.
void resampleRow(const uint8_t* row, uint32_t width, const AxisTaps& h, std::vector<float>& out,
                 std::vector<float>& wide) {
  out.resize(h.taps.size() * kChannels);
  // Converted in one plain loop, which the compiler turns into vector instructions.
  wide.resize(size_t{width} * kChannels);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = row[i];
  // An opaque row's colours are summed as they are and multiplied by the alpha, 255, once.
  const bool opaque = rowIsOpaque(row, width);
  const Float4 alphaOne = {0, 0, 0, 1};
  const Float4 colourMask = {1, 1, 1, 0};
  for (size_t x = 0; x < h.taps.size(); ++x) {
    const Tap& t = h.taps[x];
    Float4 acc = {0, 0, 0, 0};
    if (!t.inside) {
      std::memcpy(&out[x * kChannels], &acc, sizeof acc);
      continue;
    }
    const float* p = &wide[size_t{t.first} * kChannels];
    const float* w = &h.weights[t.weightsAt];
    if (opaque) {
      for (uint32_t k = 0; k < t.count; ++k, p += kChannels) acc += load(p) * w[k];
      acc = (acc * colourMask + alphaOne) * 255.0f;
    } else {
      // The pixel with its alpha replaced by 1, times its weight and its alpha.
      for (uint32_t k = 0; k < t.count; ++k, p += kChannels) {
        acc += (load(p) * colourMask + alphaOne) * (w[k] * p[3]);
      }
    }
    std::memcpy(&out[x * kChannels], &acc, sizeof acc);
  }
}

// The stored pixel shown at (x, y) of the displayed picture of `o`, for a bitmap w × h.
void storedPosition(ImageOrientation o, uint32_t w, uint32_t h, uint32_t x, uint32_t y,
                    uint32_t& sx, uint32_t& sy) {
  switch (o) {
    case ImageOrientation::Up:
      sx = x, sy = y;
      return;
    case ImageOrientation::Down:
      sx = w - 1 - x, sy = h - 1 - y;
      return;
    case ImageOrientation::Left:
      sx = w - 1 - y, sy = x;
      return;
    case ImageOrientation::Right:
      sx = y, sy = h - 1 - x;
      return;
    case ImageOrientation::UpMirrored:
      sx = w - 1 - x, sy = y;
      return;
    case ImageOrientation::DownMirrored:
      sx = x, sy = h - 1 - y;
      return;
    case ImageOrientation::LeftMirrored:
      sx = y, sy = x;
      return;
    case ImageOrientation::RightMirrored:
      sx = w - 1 - y, sy = h - 1 - x;
      return;
  }
  sx = x, sy = y;
}

}  // namespace

namespace codec {

base::Error imageError(int64_t code, std::string_view description) {
  return base::Error::withDescription(kImageErrorDomain, code, description);
}

base::Error tooLargeError(uint64_t width, uint64_t height, uint64_t maxPixels) {
  return imageError(kImageErrorTooLarge, "A picture of " + std::to_string(width) + " x " +
                                             std::to_string(height) + " pixels is larger than " +
                                             std::to_string(maxPixels) + " pixels");
}

}  // namespace codec

ImageOrientation imageOrientationFromExif(int exif) {
  switch (exif) {
    case 2:
      return ImageOrientation::UpMirrored;
    case 3:
      return ImageOrientation::Down;
    case 4:
      return ImageOrientation::DownMirrored;
    case 5:
      return ImageOrientation::LeftMirrored;
    case 6:
      return ImageOrientation::Right;
    case 7:
      return ImageOrientation::RightMirrored;
    case 8:
      return ImageOrientation::Left;
    default:
      return ImageOrientation::Up;
  }
}

int exifFromImageOrientation(ImageOrientation orientation) {
  static constexpr int kExif[] = {1, 3, 8, 6, 2, 4, 5, 7};
  return kExif[static_cast<size_t>(orientation) % std::size(kExif)];
}

Image::Image() : pixels_(std::make_shared<const base::Bytes>()) {}

Image::Image(uint32_t width, uint32_t height, std::shared_ptr<const base::Bytes> pixels,
             ImageOrientation orientation)
    : width_(width), height_(height), pixels_(std::move(pixels)), orientation_(orientation) {}

base::Result<Image> Image::fromRGBA(uint32_t width, uint32_t height, base::Bytes rgba,
                                    ImageOrientation orientation) {
  if (uint64_t{width} * height * kChannels != rgba.size()) {
    return codec::imageError(kImageErrorCorrupt,
                             "RGBA pixels of " + std::to_string(width) + " x " +
                                 std::to_string(height) + " need " +
                                 std::to_string(uint64_t{width} * height * kChannels) +
                                 " bytes, not " + std::to_string(rgba.size()));
  }
  if (width == 0 || height == 0) return Image().withOrientation(orientation);
  return Image(width, height, std::make_shared<const base::Bytes>(std::move(rgba)), orientation);
}

base::Result<Image> Image::decode(std::span<const uint8_t> data, ImageDecodeOptions options) {
  if (codec::isJPEG(data)) return codec::decodeJPEG(data, options.maxPixels);
  if (codec::isPNG(data)) return codec::decodePNG(data, options.maxPixels);
  if (codec::isGIF(data)) return codec::decodeGIF(data, options.maxPixels);
  return codec::imageError(kImageErrorCorrupt,
                           "The data is neither a JPEG, a PNG nor a GIF picture");
}

base::Result<Image> Image::decodeFile(const std::filesystem::path& path,
                                      ImageDecodeOptions options) {
  base::Result<base::Bytes> data = readRegularFile(path, kImageMaxFileBytes);
  if (!data.ok()) {
    return codec::imageError(
        kImageErrorFile,
        (data.error().code() == kFileReadNoSuchFileError ? "Cannot open " : "Cannot read ") +
            path.string());
  }
  return decode(*data, options);
}

uint32_t Image::width() const { return swapsSides(orientation_) ? height_ : width_; }

uint32_t Image::height() const { return swapsSides(orientation_) ? width_ : height_; }

base::Result<base::Bytes> Image::JPEGRepresentation(double quality) const {
  const double q = std::isnan(quality) ? 1.0 : std::clamp(quality, 0.0, 1.0);
  // libjpeg's scale runs from 1 to 100.
  return codec::encodeJPEG(*this, std::max(1, static_cast<int>(std::lround(q * 100))));
}

base::Result<base::Bytes> Image::PNGRepresentation() const { return codec::encodePNG(*this); }

base::Result<base::Bytes> Image::representation(ImageFormat format, double quality) const {
  return format == ImageFormat::PNG ? PNGRepresentation() : JPEGRepresentation(quality);
}

Image Image::withOrientation(ImageOrientation orientation) const {
  return Image(width_, height_, pixels_, orientation);
}

Image Image::upright() const {
  if (orientation_ == ImageOrientation::Up || empty()) return withOrientation(ImageOrientation::Up);
  const uint32_t w = width();
  const uint32_t h = height();
  base::Bytes out(size_t{w} * h * kChannels);
  const uint8_t* in = pixels_->data();
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t sx, sy;
      storedPosition(orientation_, width_, height_, x, y, sx, sy);
      std::memcpy(&out[(size_t{y} * w + x) * kChannels],
                  in + (size_t{sy} * width_ + sx) * kChannels, kChannels);
    }
  }
  return Image(w, h, std::make_shared<const base::Bytes>(std::move(out)), ImageOrientation::Up);
}

base::Result<Image> Image::scaled(uint32_t width, uint32_t height) const {
  auto canvas = drawn(width, height, 0, 0, width, height);
  if (!canvas.ok()) return canvas;
  return canvas->withOrientation(orientation_);
}

Image Image::cropped(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const {
  if (x >= width_ || y >= height_) return Image().withOrientation(orientation_);
  const uint32_t w = std::min(width, width_ - x);
  const uint32_t h = std::min(height, height_ - y);
  if (w == 0 || h == 0) return Image().withOrientation(orientation_);
  base::Bytes out(size_t{w} * h * kChannels);
  for (uint32_t row = 0; row < h; ++row) {
    std::memcpy(&out[size_t{row} * w * kChannels],
                pixels_->data() + ((size_t{y} + row) * width_ + x) * kChannels,
                size_t{w} * kChannels);
  }
  return Image(w, h, std::make_shared<const base::Bytes>(std::move(out)), orientation_);
}

std::optional<Image> Image::halvedIfOpaque() const {
  if (width_ < 2 || height_ < 2 || width_ % 2 != 0 || height_ % 2 != 0) return std::nullopt;
  const uint32_t w = width_ / 2;
  const uint32_t h = height_ / 2;
  const size_t stride = size_t{width_} * kChannels;
  base::Bytes out(size_t{w} * h * kChannels);
  std::vector<uint16_t> sums(stride);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* a = pixels_->data() + size_t{2 * y} * stride;
    const uint8_t* b = a + stride;
    // Plain loops the compiler turns into vector instructions: the two rows' sums (and whether
    // every alpha is 255), then each block's.
    uint32_t opaque = 0xFFFFFFFF;
    for (uint32_t x = 0; x < width_; ++x) {
      uint32_t p, q;  // two pixels as words: the alpha byte is the last
      std::memcpy(&p, a + size_t{x} * kChannels, 4);
      std::memcpy(&q, b + size_t{x} * kChannels, 4);
      opaque &= p & q;
    }
    if (reinterpret_cast<const uint8_t*>(&opaque)[3] != 255) return std::nullopt;
    for (size_t i = 0; i < stride; ++i) sums[i] = static_cast<uint16_t>(a[i] + b[i]);
    uint8_t* d = &out[size_t{y} * w * kChannels];
    for (uint32_t x = 0; x < w; ++x, d += kChannels) {
      // Two pixels' sums; each channel added to the same channel of the other pixel.
      U16x8 pair;
      std::memcpy(&pair, &sums[size_t{x} * 2 * kChannels], sizeof pair);
      const U16x8 block =
          (pair + __builtin_shufflevector(pair, pair, 4, 5, 6, 7, 0, 1, 2, 3) + 2) >> 2;
      const Byte8 bytes = __builtin_convertvector(block, Byte8);
      std::memcpy(d, &bytes, kChannels);
    }
  }
  return Image(w, h, std::make_shared<const base::Bytes>(std::move(out)), orientation_);
}

base::Result<Image> Image::drawn(uint32_t canvasWidth, uint32_t canvasHeight, double x, double y,
                                 double width, double height) const {
  if (uint64_t{canvasWidth} * canvasHeight > kImageMaxPixels)
    return codec::tooLargeError(canvasWidth, canvasHeight, kImageMaxPixels);
  if (canvasWidth == 0 || canvasHeight == 0) return Image();
  // Shrinking to half or less: 2 × 2 blocks are averaged first, in integers, which takes a
  // fraction of the float work below. The result is the area average but at each output pixel's
  // border, where a block straddling it counts half to each side (a slightly wider filter).
  if (width > 0 && height > 0 && width * 2 <= width_ && height * 2 <= height_) {
    if (std::optional<Image> half = halvedIfOpaque()) {
      return half->drawn(canvasWidth, canvasHeight, x, y, width, height);
    }
  }
  const AxisTaps h = axisTaps(canvasWidth, width_, x, width);
  const AxisTaps v = axisTaps(canvasHeight, height_, y, height);
  base::Bytes out(size_t{canvasWidth} * canvasHeight * kChannels, 0);

  // Horizontally resampled source rows, kept while output rows still need them. The first source
  // row of the output rows never decreases, so each source row is resampled once.
  std::deque<std::vector<float>> rows;
  std::vector<std::vector<float>> spare;  // rows no longer needed, reused for their memory
  std::vector<const float*> rowStarts;
  std::vector<float> wide;
  uint32_t rowsFirst = 0;
  for (uint32_t oy = 0; oy < canvasHeight; ++oy) {
    const Tap& t = v.taps[oy];
    if (!t.inside) continue;
    if (t.first >= rowsFirst + rows.size()) {
      for (auto& row : rows) spare.push_back(std::move(row));
      rows.clear();
      rowsFirst = t.first;
    }
    while (rowsFirst < t.first) {
      spare.push_back(std::move(rows.front()));
      rows.pop_front();
      ++rowsFirst;
    }
    while (rowsFirst + rows.size() < t.first + t.count) {
      const size_t sy = rowsFirst + rows.size();
      std::vector<float> row;
      if (!spare.empty()) {
        row = std::move(spare.back());
        spare.pop_back();
      }
      resampleRow(pixels_->data() + sy * width_ * kChannels, width_, h, row, wide);
      rows.push_back(std::move(row));
    }
    uint8_t* dest = &out[size_t{oy} * canvasWidth * kChannels];
    rowStarts.clear();
    for (const auto& row : rows) rowStarts.push_back(row.data());
    for (uint32_t ox = 0; ox < canvasWidth; ++ox) {
      if (!h.taps[ox].inside) continue;
      Float4 acc = {0, 0, 0, 0};
      for (uint32_t k = 0; k < t.count; ++k) {
        acc += load(&rowStarts[k][size_t{ox} * kChannels]) * v.weights[t.weightsAt + k];
      }
      uint8_t* d = dest + size_t{ox} * kChannels;
      if (!(acc[3] >= 0.5f)) continue;  // transparent: stays 0
      // Colours back from premultiplied, all four channels rounded at once.
      Float4 value = acc / acc[3];
      value[3] = acc[3];
      value = value < 0.0f ? Float4{} : value;
      value = value > 255.0f ? Float4{} + 255.0f : value;
      const Byte4 bytes =
          __builtin_convertvector(__builtin_convertvector(value + 0.5f, Int4), Byte4);
      std::memcpy(d, &bytes, sizeof bytes);
    }
  }
  return Image(canvasWidth, canvasHeight, std::make_shared<const base::Bytes>(std::move(out)),
               ImageOrientation::Up);
}

base::Result<Image> Image::scaledAndCropped(double targetWidth, double targetHeight) const {
  if (empty()) return codec::imageError(kImageErrorEncode, "An empty picture cannot be scaled");
  if (!(targetWidth > 0 && targetHeight > 0) || !std::isfinite(targetWidth) ||
      !std::isfinite(targetHeight)) {
    return codec::imageError(kImageErrorEncode, "The target size is not a positive size");
  }
  const double canvasWidth = std::max(1.0, std::round(targetWidth));
  const double canvasHeight = std::max(1.0, std::round(targetHeight));
  if (canvasWidth * canvasHeight > static_cast<double>(kImageMaxPixels)) {
    return codec::tooLargeError(static_cast<uint64_t>(canvasWidth),
                                static_cast<uint64_t>(canvasHeight), kImageMaxPixels);
  }
  const Image shown = upright();
  const double w = shown.width_;
  const double h = shown.height_;
  double scaledWidth = targetWidth;
  double scaledHeight = targetHeight;
  double x = 0;
  double y = 0;
  if (w != targetWidth || h != targetHeight) {
    const double widthFactor = targetWidth / w;
    const double heightFactor = targetHeight / h;
    const double factor = widthFactor > heightFactor ? widthFactor : heightFactor;
    scaledWidth = w * factor;
    scaledHeight = h * factor;
    if (widthFactor > heightFactor) {
      y = (targetHeight - scaledHeight) * 0.5;
    } else if (widthFactor < heightFactor) {
      x = (targetWidth - scaledWidth) * 0.5;
    }
  }
  return shown.drawn(static_cast<uint32_t>(canvasWidth), static_cast<uint32_t>(canvasHeight), x, y,
                     scaledWidth, scaledHeight);
}

Image Image::drawnUpright() const {
  switch (orientation_) {
    case ImageOrientation::Down:
    case ImageOrientation::Left:
    case ImageOrientation::Right:
      return upright();
    default:
      return withOrientation(ImageOrientation::Up);
  }
}

base::Bytes Image::greyPixels() const {
  base::Bytes grey(size_t{width_} * height_);
  greyPixels(0, 0, width_, height_, grey);
  return grey;
}

void Image::greyPixels(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                       std::span<uint8_t> out) const {
  if (out.size() < size_t{width} * height || x >= width_ || y >= height_) return;
  const uint32_t w = std::min(width, width_ - x);
  const uint32_t h = std::min(height, height_ - y);
  for (uint32_t row = 0; row < h; ++row) {
    const uint8_t* p = pixels_->data() + ((size_t{y} + row) * width_ + x) * kChannels;
    uint8_t* grey = out.data() + size_t{row} * width;
    for (uint32_t i = 0; i < w; ++i, p += kChannels) {
      const uint32_t luma = 299u * p[0] + 587u * p[1] + 114u * p[2];  // 0 .. 255000
      grey[i] = static_cast<uint8_t>((luma * p[3] + 127500u) / 255000u);
    }
  }
}

}  // namespace portico::platform
