// Feeds arbitrary bytes to the strict Base64 decoders and the DES hex-text decryption. Whatever
// decodes must encode back to a text that decodes to the same bytes; decryption must fail or give
// text, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "plugins/common/SimpleDes.h"
#include "plugins/common/ZarnBase64.h"

using portico::plugins::SimpleDes;
using portico::plugins::ZarnBase64;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "des_codecs_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (auto decoded = ZarnBase64::decodeData(input)) {
    check(!decoded->empty(), "standard decode gave no bytes");
    auto again = ZarnBase64::encodeData(*decoded);
    check(again && ZarnBase64::decodeData(*again) == decoded, "standard round trip");
  }
  if (auto decoded = ZarnBase64::webSafeDecodeData(input)) {
    auto again = ZarnBase64::webSafeEncodeData(*decoded, false);
    check(again && ZarnBase64::webSafeDecodeData(*again) == decoded, "web-safe round trip");
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int32_t direction : {0, 1}) {
    auto plain = SimpleDes().decrypt(text, "w7c3n9f1q5", direction);
    if (plain)
      check(SimpleDes().encrypt(*plain, "w7c3n9f1q5", direction).has_value(), "re-encrypt");
  }
  return 0;
}
