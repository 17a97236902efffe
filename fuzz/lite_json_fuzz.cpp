// The points-mall client's JSON parser on arbitrary bytes (the service's replies), then its writer
// on what was read, which must read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/mall/LiteJsonParser.h"
#include "services/mall/LiteJsonWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace portico::services::mall;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (uint64_t depth : {uint64_t{512}, uint64_t{8}}) {
    LiteJsonParser parser;
    parser.setMaxDepth(depth);
    portico::base::Error error;
    std::optional<portico::base::Value> value = parser.objectWithString(text, &error);
    if (!value) continue;
    for (bool readable : {false, true}) {
      LiteJsonWriter writer;
      writer.setHumanReadable(readable);
      writer.setSortKeys(readable);
      std::optional<std::string> written = writer.stringWithObject(*value, &error);
      if (!written) abort();
      std::optional<portico::base::Value> back = LiteJsonParser().objectWithString(*written);
      if (!back || !(*back == *value)) abort();
    }
  }
  return 0;
}
