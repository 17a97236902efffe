// Feeds arbitrary bytes to the QuickTime/MP4 box reader: it reads only inside the data and
// answers a finite, non-negative duration and size, or an error.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/Exception.h"
#include "platform/media/MovieAsset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto asset = portico::platform::MovieAsset::parse(std::span(data, size));
  if (!asset.ok()) return 0;
  PORTICO_CHECK(std::isfinite(asset->duration()) && asset->duration() >= 0);
  PORTICO_CHECK(asset->naturalSize().width >= 0 && asset->naturalSize().height >= 0);
  return 0;
}
