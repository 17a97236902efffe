// Feeds arbitrary bytes to the JPEG EXIF orientation reader: it reads only inside the data and
// always answers an orientation from 1 to 8.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/Exception.h"
#include "platform/media/Image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int exif = portico::platform::jpegExifOrientation(std::span(data, size));
  PORTICO_CHECK(exif >= 1 && exif <= 8);
  return 0;
}
