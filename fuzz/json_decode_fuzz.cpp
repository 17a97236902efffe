// Decodes arbitrary bytes with the container's JSON codec under the option set chosen by the first
// byte; whatever decodes must encode (compact and pretty) and decode again to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/Value.h"
#include "container/json/JSON.h"
#include "container/json/JSONDecoder.h"

namespace json = portico::container::json;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "json_decode_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const json::JCParseOptionFlags options = data[0] & json::JCParseFlagsValid;
  const bool makeMutable = (data[0] & 0x20) != 0;
  const bool loose = (options & json::JCParseFlagLooseUnicode) != 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  json::JSONDecoder decoder(options);
  portico::base::Result<portico::base::Value> decoded =
      makeMutable ? decoder.mutableObjectWithUTF8String(text, length)
                  : decoder.objectWithUTF8String(text, length);
  // A second parse on the same decoder goes through its warm cache and must agree.
  portico::base::Result<portico::base::Value> again = decoder.objectWithUTF8String(text, length);
  check(decoded.ok() == again.ok(), "a reused decoder disagrees");
  if (!decoded.ok()) {
    check(decoded.error().domain() == json::kJCErrorDomain, "error domain");
    check(decoded.error().userInfo()->get(json::kJCAtIndexKey).asUInt64().value_or(~0ULL) <= length,
          "error index past the input");
    return 0;
  }
  check(decoded.value() == again.value(), "a reused decoder gives another value");

  for (json::JCSerializeOptionFlags encodeOptions :
       {json::JCSerializeOptionNone, json::JCSerializeOptionPretty,
        json::JCSerializeOptionEscapeNonASCII | json::JCSerializeOptionEscapeSlash}) {
    portico::base::Result<std::string> encoded =
        json::JSONStringWithOptions(decoded.value(), encodeOptions);
    // Noncharacters, which loose Unicode lets through, have no escape of their own.
    if (loose && (encodeOptions & json::JCSerializeOptionEscapeNonASCII) != 0) continue;
    check(encoded.ok(), "a decoded value does not encode");
    portico::base::Result<portico::base::Value> back = json::objectFromJSONString(
        encoded.value(), loose ? json::JCParseFlagLooseUnicode : json::JCParseOptionNone);
    check(back.ok(), "encoded text does not decode");
    check(back.value() == decoded.value(), "decode(encode(v)) != v");
  }
  return 0;
}
