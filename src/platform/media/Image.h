#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "base/Result.h"
#include "base/Value.h"

namespace portico::platform {

// The error domain of image decoding, encoding and drawing, and its codes.
inline constexpr const char* kImageErrorDomain = "PorticoImageErrorDomain";
enum ImageErrorCode : int64_t {
  kImageErrorCorrupt = 1,      // the data is not a JPEG, PNG or GIF picture, or damaged
  kImageErrorUnsupported = 2,  // a picture kind this platform does not read
  kImageErrorTooLarge = 3,     // more pixels than allowed (see kImageMaxPixels)
  kImageErrorEncode = 4,       // the picture cannot be written in the asked format
  kImageErrorFile = 5,         // the file cannot be read
};

// The most pixels a decoded or drawn picture may have by default: 64 Mi pixels (256 MiB as RGBA),
// more than any phone camera takes. A header claiming more is refused before anything is
// allocated for its pixels.
inline constexpr uint64_t kImageMaxPixels = uint64_t{64} * 1024 * 1024;

// The largest picture file decodeFile() reads. A phone camera's JPEG takes a few megabytes and a
// PNG screenshot some tens; a file past this is no picture anyone took, and reading it would only
// hold that much memory for nothing.
inline constexpr uint64_t kImageMaxFileBytes = uint64_t{128} * 1024 * 1024;

// How a picture's stored pixels are to be turned for display, with the phone platform's numbers.
// A camera records the picture as its sensor saw it and notes the orientation; EXIF records the
// same eight cases with the numbers 1-8.
enum class ImageOrientation : uint8_t {
  Up = 0,             // as stored (EXIF 1)
  Down = 1,           // turned 180° (EXIF 3)
  Left = 2,           // turned 90° counter-clockwise for display (EXIF 8)
  Right = 3,          // turned 90° clockwise for display (EXIF 6)
  UpMirrored = 4,     // mirrored left to right (EXIF 2)
  DownMirrored = 5,   // mirrored top to bottom (EXIF 4)
  LeftMirrored = 6,   // mirrored left to right, then turned 90° counter-clockwise (EXIF 5)
  RightMirrored = 7,  // mirrored left to right, then turned 90° clockwise (EXIF 7)
};

// The orientation of EXIF orientation value `exif` (1-8); any other value is Up.
ImageOrientation imageOrientationFromExif(int exif);
// The EXIF orientation value (1-8) of `orientation`.
int exifFromImageOrientation(ImageOrientation orientation);

// The EXIF orientation value (1-8) of a JPEG file: the Orientation entry of the first IFD of its
// first "Exif" APP1 segment before the picture data. 1 (up) when the file has none, or when the
// markers, the segment or the entry are damaged. Reads only inside `jpeg`. Thread-safe.
int jpegExifOrientation(std::span<const uint8_t> jpeg);

enum class ImageFormat : uint8_t { JPEG, PNG };

struct ImageDecodeOptions {
  // Pictures whose header claims more pixels are refused with kImageErrorTooLarge.
  uint64_t maxPixels = kImageMaxPixels;
};

// A picture: 8-bit RGBA pixels (straight, not premultiplied, alpha), rows top to bottom without
// padding, and the orientation in which they are to be shown. Images are immutable values; copies
// share their pixels. Every operation makes a new image. Thread-safe.
class Image {
 public:
  // An empty picture (0 × 0).
  Image();

  // A picture of the given pixels; `rgba` must hold width × height × 4 bytes. Fails with
  // kImageErrorCorrupt when it does not.
  static base::Result<Image> fromRGBA(uint32_t width, uint32_t height, base::Bytes rgba,
                                      ImageOrientation orientation = ImageOrientation::Up);

  // Decodes a JPEG, PNG or GIF picture (told apart by their signatures); of a GIF, the first
  // frame on its logical screen, with its transparent colour as transparent pixels. A JPEG's EXIF
  // orientation becomes the image's orientation; the pixels stay as stored. Grey, palette, 16-bit
  // and interlaced PNGs and grey, colour, CMYK and YCCK JPEGs are converted to 8-bit RGBA. Fails
  // with kImageErrorCorrupt for data that is neither or is damaged, kImageErrorUnsupported, or
  // kImageErrorTooLarge when the header claims more than `options.maxPixels` pixels.
  static base::Result<Image> decode(std::span<const uint8_t> data, ImageDecodeOptions options = {});
  // Reads the file at `path` and decodes it; fails as decode() does, or with kImageErrorFile
  // when nothing readable is there. Picture files come from folders other programs fill (a photo
  // library, a camera folder), so the file is read as readRegularFile() reads one: a symbolic
  // link at its name, a FIFO, a device or a file of more than kImageMaxFileBytes is not read
  // (kImageErrorFile), and nothing waits on a FIFO.
  static base::Result<Image> decodeFile(const std::filesystem::path& path,
                                        ImageDecodeOptions options = {});

  // The stored bitmap's size.
  uint32_t pixelWidth() const { return width_; }
  uint32_t pixelHeight() const { return height_; }
  // The size as shown: width and height swap for the Left and Right orientations (mirrored or not).
  uint32_t width() const;
  uint32_t height() const;
  bool empty() const { return width_ == 0 || height_ == 0; }
  ImageOrientation orientation() const { return orientation_; }
  // The stored pixels: pixelWidth() × pixelHeight() × 4 bytes, R, G, B, A.
  const base::Bytes& rgba() const { return *pixels_; }

  // A JPEG file of the stored pixels (alpha dropped) at `quality` from 0.0 (smallest) to 1.0
  // (best), clamped; an orientation other than Up is written as EXIF orientation. Fails with
  // kImageErrorEncode for an empty picture or one with a side over 65,500 pixels.
  base::Result<base::Bytes> JPEGRepresentation(double quality) const;
  // A PNG file (8-bit RGBA) of the stored pixels; the orientation is not recorded. Fails with
  // kImageErrorEncode for an empty picture.
  base::Result<base::Bytes> PNGRepresentation() const;
  base::Result<base::Bytes> representation(ImageFormat format, double quality = 1.0) const;

  // The same pixels with another orientation.
  Image withOrientation(ImageOrientation orientation) const;
  // The picture turned as its orientation says, so that it shows the same with orientation Up.
  Image upright() const;

  // The stored pixels resampled to width × height (area-averaged when shrinking, interpolated
  // when growing; an opaque picture with even sides shrunk to half or less is first halved by
  // averaging 2 × 2 blocks). Fails with kImageErrorTooLarge past kImageMaxPixels; a zero side gives
  // an empty picture. Keeps the orientation.
  base::Result<Image> scaled(uint32_t width, uint32_t height) const;
  // The stored pixels inside the rectangle, clipped to the picture (possibly empty). Keeps the
  // orientation.
  Image cropped(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const;
  // A canvas of canvasWidth × canvasHeight transparent pixels with the stored pixels drawn,
  // resampled, into the rectangle (x, y, width, height) in canvas pixels (top-left origin; it may
  // lie partly or wholly outside the canvas). Pixels the rectangle does not cover stay
  // transparent. Fails with kImageErrorTooLarge past kImageMaxPixels. The result is Up.
  base::Result<Image> drawn(uint32_t canvasWidth, uint32_t canvasHeight, double x, double y,
                            double width, double height) const;

  // The camera's scale-and-crop: the displayed picture (w × h) drawn on a canvas of
  // targetWidth × targetHeight pixels (rounded, at least one) so that it fills the canvas
  // exactly, cut evenly on the side that overflows. The factor is the larger of
  // targetWidth / w and targetHeight / h (the width's only when strictly larger); the picture is
  // drawn at (factor × w, factor × h) from an origin that centres the overflowing side. A picture
  // already of the target size is drawn as it is. The result is Up. Fails with
  // kImageErrorTooLarge past kImageMaxPixels, or kImageErrorEncode for an empty picture or a
  // target that is not a positive size.
  base::Result<Image> scaledAndCropped(double targetWidth, double targetHeight) const;
  // The camera's upright drawing: the picture drawn on a canvas of its displayed size with
  // orientation Up. The turned orientations (Down, Left, Right) come out as upright() gives
  // them; the mirrored ones are drawn as stored, neither turned nor mirrored back.
  Image drawnUpright() const;

  // The stored pixels as 8-bit grey (ITU-R BT.601 luma, composited over black), one byte per
  // pixel, rows of exactly pixelWidth() bytes.
  base::Bytes greyPixels() const;
  // The stored pixels of the rectangle (x, y, width, height), clipped to the picture, as
  // greyPixels() gives them, written to `out` in rows of exactly `width` bytes; `out` must hold
  // width × height bytes. Bytes outside the picture are left as they are.
  void greyPixels(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                  std::span<uint8_t> out) const;

 private:
  Image(uint32_t width, uint32_t height, std::shared_ptr<const base::Bytes> pixels,
        ImageOrientation orientation);
  // The stored pixels halved in both directions, each 2 × 2 block averaged, when the picture is
  // opaque and both sides are even (as a camera's are); nothing otherwise.
  std::optional<Image> halvedIfOpaque() const;

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::shared_ptr<const base::Bytes> pixels_;
  ImageOrientation orientation_ = ImageOrientation::Up;
};

}  // namespace portico::platform
