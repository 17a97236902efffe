/*
 * Wraps zbar's reference-counted C objects so that shared pointers decide how long they live.
 * ScanImage::create() turns a picture into a grey buffer, ScanImageScanner::scanImage() passes it
 * to zbar, and results() or ScanImage::symbols() wraps the decoded set, which in turn wraps its
 * single symbols. The symbol, set and image wrappers each hold one zbar reference from
 * construction to destruction, so a symbol can outlive the set it was listed from. zbar finds its
 * way back to a ScanImage through the image's userdata pointer, which the constructors set and the
 * destructor clears.
 */
#include "barcode/ScanImage.h"

#include <zbar.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "platform/media/Image.h"
#include "platform/text/TextEncoding.h"

namespace portico::barcode {

using namespace zbar;

namespace {

// The largest grey buffer an image may have.
constexpr uint64_t kMaxGreyBytes = uint64_t{1} << 31;

// A whole pixel count: the value plus 0.5, truncated; negative values (and NaN) become 0.
unsigned roundPixels(double value) {
  double rounded = value + 0.5;
  // Written as a negated comparison because NaN compares false with everything and so ends here
  // too. 2.4 becomes 2.9 and then 2, while 2.5 becomes 3.
  if (!(rounded > 0)) return 0;
  // Converting a double beyond the range of unsigned is undefined, so large values and infinity
  // are capped before the cast.
  if (rounded >= static_cast<double>(UINT_MAX)) return UINT_MAX;
  return static_cast<unsigned>(rounded);
}

// zbar's cleanup handler for data handed in from outside: tells the wrapper, which does not own it.
void outsideDataCleanup(zbar_image_t* image) {
  // The pointer is null once the wrapper has been destroyed; zbar then lets go of the data without
  // telling anyone.
  if (auto* owner = static_cast<ScanImage*>(const_cast<void*>(zbar_image_get_userdata(image)))) {
    owner->cleanup();
  }
}

}  // namespace

// --- ScanSymbol ---

ScanSymbol::ScanSymbol(const zbar_symbol_s* symbol) : symbol_(symbol) {
  // This reference is paired with the -1 in the destructor. Copying is deleted in the class, since
  // a copied pointer would be released twice.
  zbar_symbol_ref(symbol_, 1);
}

ScanSymbol::~ScanSymbol() { zbar_symbol_ref(symbol_, -1); }

std::string ScanSymbol::nameForType(int type) {
  return zbar_get_symbol_name(static_cast<zbar_symbol_type_t>(type));
}

int ScanSymbol::type() const { return zbar_symbol_get_type(symbol_); }
uint64_t ScanSymbol::configMask() const { return zbar_symbol_get_configs(symbol_); }
uint64_t ScanSymbol::modifierMask() const { return zbar_symbol_get_modifiers(symbol_); }
int ScanSymbol::quality() const { return zbar_symbol_get_quality(symbol_); }
int ScanSymbol::count() const { return zbar_symbol_get_count(symbol_); }
int ScanSymbol::orientation() const { return zbar_symbol_get_orientation(symbol_); }

std::optional<std::string> ScanSymbol::data() const {
  const char* bytes = zbar_symbol_get_data(symbol_);
  // A missing text and text that fails to decode both end as nullopt, so a caller cannot tell them
  // apart.
  if (bytes == nullptr) return std::nullopt;
  auto text =
      platform::text::decode(std::span(reinterpret_cast<const uint8_t*>(bytes), std::strlen(bytes)),
                             platform::text::Encoding::UTF8);
  if (!text.ok()) return std::nullopt;
  return *text;
}

std::shared_ptr<ScanSymbolSet> ScanSymbol::components() const {
  return ScanSymbolSet::create(zbar_symbol_get_components(symbol_));
}

std::optional<platform::Rect> ScanSymbol::bounds() const {
  unsigned n = zbar_symbol_get_loc_size(symbol_);
  if (n == 0) return std::nullopt;
  // The extremes start inverted so that the first point replaces all four. Points (10,20), (30,20)
  // and (30,50) give origin (10,20) and size 20 × 30; a single point gives a box of size zero.
  int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = INT32_MIN, maxY = INT32_MIN;
  for (unsigned i = 0; i < n; ++i) {
    int32_t x = zbar_symbol_get_loc_x(symbol_, i);
    int32_t y = zbar_symbol_get_loc_y(symbol_, i);
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  // Differences in 64 bits: zbar's points are pixel positions, so they cannot wrap in practice,
  // and this way they cannot overflow at all.
  return platform::Rect{{double(minX), double(minY)},
                        {double(int64_t{maxX} - minX), double(int64_t{maxY} - minY)}};
}

// --- ScanSymbolSet ---

std::shared_ptr<ScanSymbolSet> ScanSymbolSet::create(const zbar_symbol_set_s* set) {
  if (set == nullptr) return nullptr;
  return std::make_shared<ScanSymbolSet>(set);
}

ScanSymbolSet::ScanSymbolSet(const zbar_symbol_set_s* set) : set_(set) {
  zbar_symbol_set_ref(set_, 1);
}

ScanSymbolSet::~ScanSymbolSet() { zbar_symbol_set_ref(set_, -1); }

int ScanSymbolSet::count() const {
  // zbar's stored size counts the filtered symbols only, so the unfiltered count has to be found
  // by walking the list. Both branches agree with the length of symbols() for the same filter
  // setting.
  if (filterSymbols_) return zbar_symbol_set_get_size(set_);
  int n = 0;
  for (auto* s = zbar_symbol_set_first_unfiltered(set_); s != nullptr; s = zbar_symbol_next(s)) ++n;
  return n;
}

std::vector<std::shared_ptr<ScanSymbol>> ScanSymbolSet::symbols() const {
  std::vector<std::shared_ptr<ScanSymbol>> out;
  const zbar_symbol_t* s =
      filterSymbols_ ? zbar_symbol_set_first_symbol(set_) : zbar_symbol_set_first_unfiltered(set_);
  // Each wrapper takes its own reference, so the returned symbols stay usable after this set is
  // released.
  for (; s != nullptr; s = zbar_symbol_next(s)) out.push_back(std::make_shared<ScanSymbol>(s));
  return out;
}

// --- ScanImage ---

uint64_t ScanImage::fourcc(std::string_view text) {
  uint64_t code = 0;
  for (size_t i = 0; i < 4 && i < text.size() && text[i] != '\0'; ++i) {
    // Each byte as a signed 8-bit value widened, as the code has always been built.
    code |= static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(text[i]))) << (8 * i);
  }
  return code;
}

std::shared_ptr<ScanImage> ScanImage::create() {
  zbar_image_t* image = zbar_image_create();
  auto wrapper = create(image);
  // zbar_image_create() returns the image with one reference and the wrapper has added a second.
  // Dropping the first leaves the wrapper as sole owner; without this the image would never be
  // freed.
  zbar_image_ref(image, -1);
  return wrapper;
}

std::shared_ptr<ScanImage> ScanImage::create(zbar_image_s* image) {
  if (image == nullptr) return nullptr;
  return std::make_shared<ScanImage>(image);
}

std::shared_ptr<ScanImage> ScanImage::create(const platform::Image& picture, platform::Rect crop,
                                             platform::Size size) {
  auto image = create();
  if (!image) return nullptr;
  uint64_t w = roundPixels(size.width);
  uint64_t h = roundPixels(size.height);
  // 64-bit product: a size whose byte count would wrap in 32 bits is refused, not truncated.
  if (w * h > kMaxGreyBytes) return nullptr;
  // The whole picture is placed so that only the crop falls inside the buffer. A 400 × 200 crop at
  // (100,50) of a 1000 × 800 picture, drawn to 200 × 100, has sx = sy = 0.5, so the picture is
  // drawn 500 × 400 at (-50,-25).
  double sx = size.width / crop.size.width;
  double sy = size.height / crop.size.height;
  // The crop's top-left corner lands on the buffer's top-left corner.
  double x = -crop.origin.x * sx;
  double y = -crop.origin.y * sy;
  double width = sx * picture.pixelWidth();
  double height = sy * picture.pixelHeight();
  // The grey pixels are drawn straight into the buffer zbar frees with the image.
  const size_t length = size_t(w * h);
  // The buffer must come from malloc because zbar_image_free_data releases it with free(). One
  // byte is requested for an empty image since malloc(0) may return null, which would look like a
  // failure here.
  auto* buffer = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
  if (buffer == nullptr) return nullptr;
  // Ownership passes to zbar before anything is drawn, so the early return below frees the buffer
  // together with the image.
  zbar_image_set_data(image->image_, buffer, length, zbar_image_free_data);
  const std::span<uint8_t> grey(buffer, length);
  if (length > 0) {
    if (picture.empty()) {
      // malloc leaves the bytes undefined, so an empty picture needs them cleared; zero is black
      // in a grey image.
      std::memset(buffer, 0, length);
    } else {
      const platform::Rect& c = crop;
      // The sign tests come first because casting a negative double to unsigned is undefined.
      // Comparing with the truncated value finds fractions: 12.0 passes, 12.5 does not equal 12
      // and takes the drawing path. Equal crop and target sizes rule out scaling, and the last two
      // tests keep the copy inside the picture.
      bool wholePixels =
          c.origin.x >= 0 && c.origin.y >= 0 && c.origin.x == double(uint32_t(c.origin.x)) &&
          c.origin.y == double(uint32_t(c.origin.y)) && size.width == double(w) &&
          size.height == double(h) && c.size.width == size.width && c.size.height == size.height &&
          c.origin.x + c.size.width <= picture.pixelWidth() &&
          c.origin.y + c.size.height <= picture.pixelHeight();
      if (wholePixels) {
        // Unscaled and inside the picture: the crop's own pixels, without resampling.
        picture.greyPixels(uint32_t(c.origin.x), uint32_t(c.origin.y), uint32_t(w), uint32_t(h),
                           grey);
      } else {
        // The offsets and sizes above are computed from the stored pixel dimensions, so the
        // orientation is set to Up to draw those pixels unturned.
        auto drawn = picture.withOrientation(platform::ImageOrientation::Up)
                         .drawn(uint32_t(w), uint32_t(h), x, y, width, height);
        if (!drawn.ok()) return nullptr;
        drawn->greyPixels(0, 0, uint32_t(w), uint32_t(h), grey);
      }
    }
  }
  image->setFormat(fourcc("Y800"));
  // Setting the size also resets zbar's crop to the full image, so the whole buffer gets scanned.
  zbar_image_set_size(image->image_, unsigned(w), unsigned(h));
  return image;
}

ScanImage::ScanImage(zbar_image_s* image) : image_(image) {
  zbar_image_ref(image_, 1);
  // An image has a single userdata slot, so wrapping the same image again makes the newest wrapper
  // the one that receives cleanup().
  zbar_image_set_userdata(image_, this);
}

// Unlike the constructor above, this one adds no reference: it keeps the one that
// zbar_image_create() returns.
ScanImage::ScanImage() : image_(zbar_image_create()) { zbar_image_set_userdata(image_, this); }

ScanImage::~ScanImage() {
  // zbar may outlive the wrapper through references held elsewhere; it must not call back.
  zbar_image_set_userdata(image_, nullptr);
  zbar_image_ref(image_, -1);
}

uint64_t ScanImage::format() const { return zbar_image_get_format(image_); }
void ScanImage::setFormat(uint64_t format) {
  zbar_image_set_format(image_, static_cast<unsigned long>(format));
}
uint32_t ScanImage::sequence() const { return zbar_image_get_sequence(image_); }
void ScanImage::setSequence(uint32_t sequence) { zbar_image_set_sequence(image_, sequence); }

platform::Size ScanImage::size() const {
  unsigned w = 0, h = 0;
  zbar_image_get_size(image_, &w, &h);
  return {double(w), double(h)};
}

void ScanImage::setSize(platform::Size size) {
  zbar_image_set_size(image_, roundPixels(size.width), roundPixels(size.height));
}

platform::Rect ScanImage::crop() const {
  unsigned x = 0, y = 0, w = 0, h = 0;
  zbar_image_get_crop(image_, &x, &y, &w, &h);
  return {{double(x), double(y)}, {double(w), double(h)}};
}

void ScanImage::setCrop(platform::Rect crop) {
  // Set the crop after the size, because setSize() discards it.
  zbar_image_set_crop(image_, roundPixels(crop.origin.x), roundPixels(crop.origin.y),
                      roundPixels(crop.size.width), roundPixels(crop.size.height));
}

const uint8_t* ScanImage::data() const {
  return static_cast<const uint8_t*>(zbar_image_get_data(image_));
}
uint64_t ScanImage::dataLength() const { return zbar_image_get_data_length(image_); }

void ScanImage::setData(const uint8_t* data, uint64_t length) {
  // zbar first releases the data it held before, through the handler given with that data.
  // Replacing one outside buffer by another thus calls cleanup() during this call.
  zbar_image_set_data(image_, data, static_cast<unsigned long>(length), outsideDataCleanup);
}

std::shared_ptr<ScanSymbolSet> ScanImage::symbols() const {
  return ScanSymbolSet::create(zbar_image_get_symbols(image_));
}

void ScanImage::setSymbols(const ScanSymbolSet* symbols) {
  zbar_image_set_symbols(image_, symbols ? symbols->rawSymbolSet() : nullptr);
}

std::optional<platform::Image> ScanImage::picture(platform::ImageOrientation orientation) const {
  uint64_t code = format();
  unsigned bytesPerPixel = 0;
  if (code == fourcc("RGB3")) {
    bytesPerPixel = 3;
  } else if (code == fourcc("RGB4")) {
    bytesPerPixel = 4;
  } else if (code == fourcc("RGBQ")) {
    bytesPerPixel = 2;
  } else {
    // Unpacks the code from its lowest byte up, the reverse of fourcc(), to log it as readable
    // text.
    char name[5] = {char(code), char(code >> 8), char(code >> 16), char(code >> 24), 0};
    base::logf("ERROR: format %.4s(%08lx) is unsupported", name, static_cast<unsigned long>(code));
    return std::nullopt;
  }
  unsigned w = 0, h = 0;
  zbar_image_get_size(image_, &w, &h);
  // The product is taken in 64 bits so that it cannot wrap, and the length test then guarantees
  // that the loop stays inside the data. Extra bytes at the end are ignored.
  uint64_t pixels = uint64_t{w} * h;
  if (pixels > platform::kImageMaxPixels || dataLength() < pixels * bytesPerPixel) {
    return std::nullopt;
  }
  const uint8_t* in = data();
  base::Bytes rgba(pixels * 4);
  for (uint64_t i = 0; i < pixels; ++i, in += bytesPerPixel) {
    uint8_t* out = &rgba[i * 4];
    if (bytesPerPixel == 2) {
      unsigned word = unsigned(in[0]) << 8 | in[1];
      // Repeating the top three bits in the low end stretches 0..31 over the full 0..255: 31 gives
      // 248 | 7 = 255 and 16 gives 128 | 4 = 132. The bytes 0x7C 0x00 form 0x7C00, which is pure
      // red (255, 0, 0).
      auto widen = [](unsigned five) { return uint8_t(five << 3 | five >> 2); };
      out[0] = widen(word >> 10 & 31);
      out[1] = widen(word >> 5 & 31);
      out[2] = widen(word & 31);
    } else {
      // The offset is 0 for three-byte pixels and 1 for four-byte pixels, which steps over their
      // unused leading byte.
      const uint8_t* rgb = in + (bytesPerPixel - 3);
      out[0] = rgb[0];
      out[1] = rgb[1];
      out[2] = rgb[2];
    }
    out[3] = 255;
  }
  auto made = platform::Image::fromRGBA(w, h, std::move(rgba), orientation);
  if (!made.ok()) return std::nullopt;
  return *made;
}

// --- ScanImageScanner ---

ScanImageScanner::ScanImageScanner() : scanner_(zbar_image_scanner_create()) {}
ScanImageScanner::~ScanImageScanner() {
  // zbar 0.23.92 does not free the symbols still in its result cache when the scanner is
  // destroyed; switching the cache off first empties it.
  zbar_image_scanner_enable_cache(scanner_, 0);
  zbar_image_scanner_destroy(scanner_);
}

void ScanImageScanner::setSymbology(int symbology, int config, int value) {
  zbar_image_scanner_set_config(scanner_, static_cast<zbar_symbol_type_t>(symbology),
                                static_cast<zbar_config_t>(config), value);
}

int ScanImageScanner::config(int symbology, int config) const {
  int value = -1;
  // zbar reports success as 0. A stored setting of -1 would look the same as a failure to the
  // caller.
  if (zbar_image_scanner_get_config(scanner_, static_cast<zbar_symbol_type_t>(symbology),
                                    static_cast<zbar_config_t>(config), &value) != 0) {
    return -1;
  }
  return value;
}

void ScanImageScanner::parseConfig(std::string_view config) {
  // zbar needs a NUL-terminated string, which a string_view does not promise, hence the copy.
  std::string text(config);
  zbar_symbol_type_t symbology = ZBAR_NONE;
  zbar_config_t setting = ZBAR_CFG_ENABLE;
  int value = 0;
  // The three outputs are used only after a successful parse, so a malformed text leaves the
  // scanner as it was.
  if (zbar_parse_config(text.c_str(), &symbology, &setting, &value) == 0) {
    zbar_image_scanner_set_config(scanner_, symbology, setting, value);
  }
}

void ScanImageScanner::setEnableCache(bool enable) {
  zbar_image_scanner_enable_cache(scanner_, enable ? 1 : 0);
}

int64_t ScanImageScanner::scanImage(ScanImage& image) {
  return zbar_scan_image(scanner_, image.rawImage());
}

std::shared_ptr<ScanSymbolSet> ScanImageScanner::results() const {
  return ScanSymbolSet::create(zbar_image_scanner_get_results(scanner_));
}

}  // namespace portico::barcode
