#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Geometry.h"
#include "platform/media/CaptureSession.h"

namespace portico::platform::zbar_reader {

// The QR codes zbar finds inside `crop` (pixels, clipped to the plane) of an 8-bit grey plane of
// `height` rows of `bytesPerRow` bytes (row padding is scanned as pixels), in zbar's order.
// Thread-safe: each call uses a scanner of its own.
std::vector<MetadataObject> readQRCodes(const uint8_t* grey, size_t bytesPerRow, uint32_t height,
                                        Rect crop);

}  // namespace portico::platform::zbar_reader
