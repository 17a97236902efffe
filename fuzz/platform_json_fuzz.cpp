// Feeds arbitrary bytes to the platform's JSON reader. Whatever parses must write back, compact,
// sorted and pretty, and read back as an equal value.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/Exception.h"
#include "platform/json/JSONSerialization.h"

using portico::platform::JSONSerialization;
using portico::platform::JSONWritingOptions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto strict = JSONSerialization::JSONObjectWithData(bytes);
  auto value = JSONSerialization::JSONObjectWithData(
      bytes, {.mutableContainers = true, .fragmentsAllowed = true});
  // Fragments widen what is read, never narrow it.
  PORTICO_CHECK(!strict.ok() || value.ok());
  if (!value.ok()) return 0;
  PORTICO_CHECK(!strict.ok() || *strict == *value);
  for (JSONWritingOptions options :
       {JSONWritingOptions{.fragmentsAllowed = true},
        JSONWritingOptions{.sortedKeys = true, .fragmentsAllowed = true},
        JSONWritingOptions{.prettyPrinted = true, .fragmentsAllowed = true}}) {
    auto text = JSONSerialization::dataWithJSONObject(*value, options);
    PORTICO_CHECK(text.ok());
    auto again = JSONSerialization::JSONObjectWithData(*text, {.fragmentsAllowed = true});
    PORTICO_CHECK(again.ok());
    PORTICO_CHECK(*again == *value);
  }
  PORTICO_CHECK(JSONSerialization::isValidJSONObject(*value) ==
                (value->isArray() || value->isDictionary()));
  return 0;
}
