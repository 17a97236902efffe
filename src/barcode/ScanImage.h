#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Geometry.h"
#include "platform/media/Image.h"

// zbar's own types (its C++ header declares them in namespace zbar), kept out of this header's
// users.
namespace zbar {
struct zbar_symbol_s;
struct zbar_symbol_set_s;
struct zbar_image_s;
struct zbar_image_scanner_s;
}  // namespace zbar

namespace portico::barcode {

using zbar::zbar_image_s;
using zbar::zbar_image_scanner_s;
using zbar::zbar_symbol_s;
using zbar::zbar_symbol_set_s;

// zbar configuration values the reader sets (symbology 0 means every symbology).
inline constexpr int kZbarConfigEnable = 0;      // 0 = off, 1 = on
inline constexpr int kZbarConfigXDensity = 256;  // scan every n-th pixel column
inline constexpr int kZbarConfigYDensity = 257;  // scan every n-th pixel row

class ScanSymbolSet;

// One decoded barcode. Holds one zbar reference on its symbol, so it stays valid after the image
// or scanner that produced it is gone. Every property is read from zbar at each call.
class ScanSymbol {
 public:
  explicit ScanSymbol(const zbar_symbol_s* symbol);
  ~ScanSymbol();
  ScanSymbol(const ScanSymbol&) = delete;
  ScanSymbol& operator=(const ScanSymbol&) = delete;

  // zbar's code of the QR code symbology, as type() returns it.
  static constexpr int kQRCodeType = 64;

  // zbar's name of a symbology ("QR-Code", "EAN-13", "I2/5", "UNKNOWN").
  static std::string nameForType(int type);

  int type() const;
  std::string typeName() const { return nameForType(type()); }
  uint64_t configMask() const;
  uint64_t modifierMask() const;
  // The decoded bytes up to the first NUL as UTF-8 text; empty when they are not valid UTF-8.
  std::optional<std::string> data() const;
  int quality() const;
  // How often the inter-frame cache has seen the symbol.
  int count() const;
  int orientation() const;
  // The parts of a composite symbol; null for a plain one.
  std::shared_ptr<ScanSymbolSet> components() const;
  // The axis-aligned box of the location points; empty when there are none.
  std::optional<platform::Rect> bounds() const;
  const zbar_symbol_s* rawSymbol() const { return symbol_; }

 private:
  const zbar_symbol_s* symbol_;
};

// The decoded barcodes of one scan. With filterSymbols() (the default) it shows the symbols the
// inter-frame cache lets through; without, every symbol zbar decoded.
class ScanSymbolSet {
 public:
  // Null for a null set.
  static std::shared_ptr<ScanSymbolSet> create(const zbar_symbol_set_s* set);
  explicit ScanSymbolSet(const zbar_symbol_set_s* set);
  ~ScanSymbolSet();
  ScanSymbolSet(const ScanSymbolSet&) = delete;
  ScanSymbolSet& operator=(const ScanSymbolSet&) = delete;

  bool filterSymbols() const { return filterSymbols_; }
  void setFilterSymbols(bool filter) { filterSymbols_ = filter; }
  int count() const;
  // Fresh wrappers of the shown symbols, in zbar's order.
  std::vector<std::shared_ptr<ScanSymbol>> symbols() const;
  const zbar_symbol_set_s* rawSymbolSet() const { return set_; }

 private:
  const zbar_symbol_set_s* set_;
  bool filterSymbols_ = true;
};

// An image handed to zbar, with its pixel buffer. Holds one zbar reference on its zbar image.
class ScanImage {
 public:
  // The four-character code of a text's first four bytes, the first in the lowest byte
  // ("Y800" gives 0x30303859); stops at a NUL.
  static uint64_t fourcc(std::string_view text);

  // A fresh, empty zbar image.
  static std::shared_ptr<ScanImage> create();
  // Wraps `image`, taking one reference; null for a null image.
  static std::shared_ptr<ScanImage> create(zbar_image_s* image);
  // The rectangle `crop` of `picture` (its stored pixels, top-left origin) drawn scaled to `size`
  // into a new "Y800" buffer of round(size) pixels. Null when the buffer would exceed 2^31 bytes
  // or the drawing cannot be made.
  static std::shared_ptr<ScanImage> create(const platform::Image& picture, platform::Rect crop,
                                           platform::Size size);

  explicit ScanImage(zbar_image_s* image);
  virtual ~ScanImage();
  ScanImage(const ScanImage&) = delete;
  ScanImage& operator=(const ScanImage&) = delete;

  uint64_t format() const;
  void setFormat(uint64_t format);
  uint32_t sequence() const;
  void setSequence(uint32_t sequence);
  platform::Size size() const;
  // Rounded to whole pixels (negative values become 0); resets the crop to the whole image.
  void setSize(platform::Size size);
  platform::Rect crop() const;
  // Rounded to whole pixels (negative values become 0), then clipped by zbar to the image.
  void setCrop(platform::Rect crop);
  const uint8_t* data() const;
  uint64_t dataLength() const;
  // Hands an outside buffer to zbar without giving it away: the caller keeps it alive while the
  // image uses it and frees it afterwards (cleanup() is called when zbar lets go of it).
  void setData(const uint8_t* data, uint64_t length);
  // The symbols attached by the last scan, wrapped anew at each call; null when none.
  std::shared_ptr<ScanSymbolSet> symbols() const;
  void setSymbols(const ScanSymbolSet* symbols);
  zbar_image_s* rawImage() const { return image_; }

  // The picture of a packed RGB image ("RGB3": R, G, B; "RGB4": a skipped byte, then R, G, B;
  // "RGBQ": 16-bit big-endian words of a skipped bit and 5 bits each of R, G, B) shown with
  // `orientation`. Other formats are logged and give no picture, as does data shorter than the
  // size needs.
  virtual std::optional<platform::Image> picture(platform::ImageOrientation orientation) const;
  std::optional<platform::Image> picture() const { return picture(platform::ImageOrientation::Up); }

  // Called when zbar lets go of data given with setData(); does nothing here.
  virtual void cleanup() {}

 protected:
  // A fresh, empty zbar image held by this wrapper alone.
  ScanImage();

 private:
  zbar_image_s* image_;
};

// zbar's decoder with its configuration and inter-frame result cache. Not thread-safe by itself: a
// scanner and the images it scans are used from one thread at a time. Users on several threads
// (the capture reader's queue and the main thread) serialise every use under mutex(), the
// scanner's own recursive lock.
class ScanImageScanner {
 public:
  ScanImageScanner();
  ~ScanImageScanner();
  ScanImageScanner(const ScanImageScanner&) = delete;
  ScanImageScanner& operator=(const ScanImageScanner&) = delete;

  // The status of zbar is ignored.
  void setSymbology(int symbology, int config, int value);
  // The value of a configuration, or -1 when zbar has none. zbar answers the scan densities,
  // which are the scanner's own, for symbology 1 (ZBAR_PARTIAL).
  int config(int symbology, int config) const;
  // Applies a zbar configuration text ("qrcode.enable", "x-density=2", ...) when it parses.
  void parseConfig(std::string_view config);
  void setEnableCache(bool enable);
  // Scans the image's crop: the number of symbols that passed the cache, or -1 on error. zbar
  // attaches the decoded set to the image and keeps it as results().
  int64_t scanImage(ScanImage& image);
  // The last scan's symbols, wrapped anew at each call; null before the first scan.
  std::shared_ptr<ScanSymbolSet> results() const;
  zbar_image_scanner_s* zbarScanner() const { return scanner_; }
  // The scanner's own lock, held by whoever scans with it or changes it from several threads.
  std::recursive_mutex& mutex() const { return mutex_; }

 private:
  zbar_image_scanner_s* scanner_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace portico::barcode
