/*
 * Finds QR codes in a grey image by wrapping the caller's pixels in a zbar image, scanning the
 * cropped part and copying each result into a MetadataObject. Scanner and image live for one call,
 * so calls share no state.
 */
#include "platform/media/zbar/ZbarCodeReader.h"

#include <zbar.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace portico::platform::zbar_reader {

std::vector<MetadataObject> readQRCodes(const uint8_t* grey, size_t bytesPerRow, uint32_t height,
                                        Rect crop) {
  std::vector<MetadataObject> objects;
  // zbar takes sizes as unsigned int, so a wider row would be cut short by the cast below.
  if (grey == nullptr || bytesPerRow == 0 || height == 0 || bytesPerRow > UINT_MAX) {
    return objects;
  }
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  // ZBAR_NONE addresses every symbology: all go off first, then QR alone comes back on, so the
  // order matters.
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_t* image = zbar::zbar_image_create();
  zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image, unsigned(bytesPerRow), height);
  // With no cleanup handler zbar leaves `grey` to the caller, who must keep it valid until this
  // returns.
  zbar::zbar_image_set_data(image, grey, uint64_t(bytesPerRow) * height, nullptr);
  auto clip = [](double v, double limit) {
    return unsigned(std::clamp(std::round(v), 0.0, limit));
  };
  const unsigned x = clip(crop.origin.x, double(bytesPerRow));
  const unsigned y = clip(crop.origin.y, double(height));
  // Measured from the clipped origin, so the subtraction cannot wrap: in a 640 wide plane, x 600
  // and width 100 give 40.
  const unsigned w = clip(crop.size.width, double(bytesPerRow - x));
  const unsigned h = clip(crop.size.height, double(height - y));
  zbar::zbar_image_set_crop(image, x, y, w, h);
  if (w > 0 && h > 0 && zbar::zbar_scan_image(scanner, image) > 0) {
    for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image); symbol;
         symbol = zbar::zbar_symbol_next(symbol)) {
      if (zbar::zbar_symbol_get_type(symbol) != zbar::ZBAR_QRCODE) continue;
      MetadataObject object;
      object.type = kMetadataObjectTypeQRCode;
      // The explicit length keeps zero bytes inside the data.
      object.stringValue.assign(zbar::zbar_symbol_get_data(symbol),
                                zbar::zbar_symbol_get_data_length(symbol));
      unsigned n = zbar::zbar_symbol_get_loc_size(symbol);
      if (n > 0) {
        int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
        for (unsigned i = 0; i < n; ++i) {
          int px = zbar::zbar_symbol_get_loc_x(symbol, i),
              py = zbar::zbar_symbol_get_loc_y(symbol, i);
          x0 = std::min(x0, px), y0 = std::min(y0, py);
          x1 = std::max(x1, px), y1 = std::max(y1, py);
        }
        // The upright box around the points: (10,20), (50,25) and (45,60) give origin (10,20),
        // size 40 by 40.
        object.bounds = Rect{{double(x0), double(y0)}, {double(x1 - x0), double(y1 - y0)}};
      }
      objects.push_back(std::move(object));
    }
  }
  // The symbols belong to the image, so it goes only after their data has been copied.
  zbar::zbar_image_destroy(image);
  zbar::zbar_image_scanner_destroy(scanner);
  return objects;
}

}  // namespace portico::platform::zbar_reader
