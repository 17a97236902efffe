// The analytics agent's JSON reader on arbitrary bytes, then its writer on what was read.
#include <cstddef>
#include <cstdint>

#include "analytics/KJSONDeserializer.h"
#include "analytics/KJSONSerializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace portico::analytics;
  auto bytes = std::make_shared<const portico::base::Bytes>(data, data + size);
  // Each input is read twice, with the lowest option bit alone and then with the lowest four bits
  // set.
  for (uint64_t options : {uint64_t{1}, uint64_t{0xF}}) {
    KJSONDeserializer reader;
    reader.setOptions(options);
    portico::base::Error error;
    std::optional<portico::base::Value> value = reader.deserialize(bytes, &error);
    if (value) (void)KJSONSerializer().serializeObject(*value, &error);
    (void)reader.scanLocation();
  }
  // The number reader is also given raw bytes: scanNumber passes it only digits, signs, dots and
  // the letter e.
  if (size > 0)
    (void)scanKJSONNumberRun(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
