// Feeds arbitrary bytes to the Koko message SDK as Koko's side of the exchange: the first line is
// a URL Koko opened the application with, the rest the large-data archive (or any pasteboard
// archive) beside it. The URL is split, read as a request or answer, its "/view" content made
// from the archive, and a share-result fragment parsed; the archive is also read as a message,
// which is written back and must read back the same. Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sdk/koko_message/KokoApiCoding.h"
#include "sdk/koko_message/KokoApiMessageAndUrlConverter.h"
#include "sdk/koko_message/KokoPasteboard.h"
#include "sdk/koko_message/KokoWebViewKit.h"

using namespace portico;
using namespace portico::sdk::koko_message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view url = input.substr(0, newline);
  std::span<const uint8_t> archive = newline == std::string_view::npos
                                         ? std::span<const uint8_t>()
                                         : std::span(data + newline + 1, size - newline - 1);

  platform::ArchiveObject root = kokoUnarchive(archive);
  if (auto decoder = KokoApiURLDecoder::decoderWithUrl(url)) {
    (void)KokoApiMessageAndUrlConverter::messageWithResponseFromKoko(*decoder);
    (void)KokoApiMessageAndUrlConverter::objectWithDecoder(*decoder, root.value().asDictionary());
  }
  (void)KokoWebViewKit::dictionaryByParseUrlFromSeparator(url, "?#");

  if (auto list = root.objectAs<KokoDataArray>()) (void)list->objectArray();
  if (auto record = root.objectAs<KokoPluginMetadata>()) (void)record->description();
  if (auto message = unarchiveMessage(archive)) {
    auto written = archiveMessage(message);
    if (!written) __builtin_trap();
    auto again = unarchiveMessage(*written);
    if (!again || again->type != message->type ||
        (again->object == nullptr) != (message->object == nullptr)) {
      __builtin_trap();
    }
  }
  return 0;
}
