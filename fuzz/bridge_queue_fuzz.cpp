// Decodes arbitrary bytes as the page's command queue, the text the bridge's drain script hands
// the container. The first byte picks how: as the whole queue text, or as the text of one record
// placed in a queue (so the fuzzer reaches the records without having to write JSON inside JSON).
// Every entry is a command with arguments and options, or a skipped record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "base/Text.h"
#include "base/Value.h"
#include "container/InvokedUrlCommand.h"
#include "container/json/JSON.h"

namespace container = portico::container;
namespace base = portico::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool oneRecord = (data[0] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string queue(text);
  if (oneRecord) {
    // The page's texts are UTF-8: anything else cannot reach the queue as one record.
    if (!base::text::isValidUtf8(text)) return 0;
    base::Value array = base::makeArray({base::Value(std::string(text))});
    base::Result<std::string> encoded = container::json::JSONString(array);
    if (!encoded.ok()) return 0;  // not UTF-8: the page cannot send it either
    queue = encoded.value();
  }
  std::vector<container::QueuedCommand> entries = container::decodeCommandQueue(queue);
  // Every record is one entry (a NUL character, written as "\u0000", is read back as U+FFFD).
  if (oneRecord) PORTICO_CHECK(entries.size() == 1);
  // The callback id of a record that does not decode is read from any text.
  static_cast<void>(container::callbackIdOfRecordText(text));
  for (const auto& entry : entries) {
    if (!entry.command) continue;
    PORTICO_CHECK(entry.skipReason.empty());
    PORTICO_CHECK(entry.command->arguments() != nullptr);
    PORTICO_CHECK(entry.command->options() != nullptr);
    static_cast<void>(entry.command->arguments()->count());
    static_cast<void>(entry.command->options()->count());
  }
  return 0;
}
