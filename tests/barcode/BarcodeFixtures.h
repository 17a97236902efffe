#pragma once

#include <cstdint>
#include <string>

#include "platform/media/Image.h"

namespace portico::barcode::test {

// Where a code is drawn on a white canvas, in pixels.
struct Placement {
  uint32_t canvasWidth = 640;
  uint32_t canvasHeight = 480;
  uint32_t x = 40;
  uint32_t y = 40;
  uint32_t module = 4;  // pixels per module (QR) or bar unit (EAN-13)
};

// A QR code of `text` (8-bit mode, level M) drawn black on white; empty when it cannot be encoded.
platform::Image qrPicture(const std::string& text, Placement placement = {});

// An EAN-13 barcode of the 12 digits `digits` plus their check digit, 60 modules tall.
platform::Image ean13Picture(const std::string& digits, Placement placement = {});

// An Interleaved 2 of 5 barcode of `digits` (an even count) drawn by the `zint` tool, scaled by
// `placement.module`; empty when zint is missing or fails.
platform::Image i25Picture(const std::string& digits, Placement placement = {});

// The check digit of 12 EAN-13 digits.
char ean13CheckDigit(const std::string& digits);

}  // namespace portico::barcode::test
