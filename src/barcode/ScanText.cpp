#include "barcode/ScanText.h"

#include "platform/text/TextEncoding.h"

namespace portico::barcode {

namespace text = platform::text;

std::string rereadScanText(const std::string& scanned) {
  auto shiftJIS = text::encode(scanned, text::Encoding::ShiftJIS);
  if (!shiftJIS.ok()) return scanned;
  // Read up to the first NUL, as a C string is.
  std::span<const uint8_t> bytes(*shiftJIS);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == 0) {
      bytes = bytes.first(i);
      break;
    }
  }
  auto reread = text::decode(bytes, text::Encoding::UTF8);
  return reread.ok() ? *reread : scanned;
}

}  // namespace portico::barcode
