// Feeds arbitrary bytes to the XML encoding sniffer as a reply body and as a charset name. The
// sniffer must find an encoding whose mark lies within the bytes and which decodes or fails
// cleanly; a name must stand for the same encoding every time it is looked up, and that
// encoding's number must name it back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/Exception.h"
#include "platform/text/DocumentEncoding.h"
#include "platform/text/TextEncoding.h"

namespace text = portico::platform::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  const text::DocumentEncoding found = text::xmlDocumentEncoding(bytes);
  PORTICO_CHECK(found.byteOrderMarkLength <= size);
  PORTICO_CHECK(text::encodingFromNumber(static_cast<uint64_t>(found.encoding)) == found.encoding);
  (void)text::decode(bytes.subspan(found.byteOrderMarkLength), found.encoding);  // may fail

  const std::string_view name(reinterpret_cast<const char*>(data), std::min<size_t>(size, 80));
  const std::optional<text::Encoding> named = text::encodingForIANACharsetName(name);
  PORTICO_CHECK(text::encodingForIANACharsetName(name) == named);
  if (named) {
    PORTICO_CHECK(text::encodingFromNumber(static_cast<uint64_t>(*named)) == named);
    PORTICO_CHECK(!text::IANACharsetName(*named).empty());
  }
  return 0;
}
