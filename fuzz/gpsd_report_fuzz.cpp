// Decodes arbitrary text as one gpsd report line. Whatever is decoded is a fix within the
// coordinate ranges; nothing may crash or be read out of bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/device/ProfileLocationService.h"

using portico::platform::ProfileLocationService;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<portico::platform::LocationFix> fix =
      ProfileLocationService::decodeGpsdReport(line, portico::platform::WallTime());
  if (fix && (std::fabs(fix->latitude) > 90 || std::fabs(fix->longitude) > 180)) std::abort();
  static_cast<void>(ProfileLocationService::parseGpsdAddress(line));
  return 0;
}
