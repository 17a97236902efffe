// Feeds arbitrary text to the account SDK as the platform and the client application send it: as
// the hex "paras" of a login callback (decrypted under a fixed secret, then parsed), as raw
// ciphertext, and as reply query texts for both parsers. Nothing may crash or read past the data;
// a decrypted text encrypts back to a text that decrypts the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sdk/account/EncryptorXXTEA.h"
#include "sdk/account/OpAccount.h"
#include "sdk/account/OpAccountUtil.h"

using namespace portico::sdk::account;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kSecret = "Qm7rTz2wLp9vXc4kHn8dBs3fGy6jRa1e";
  std::optional<std::string> plain = EncryptorXXTEA::XXTEADEncryptStr(text, kSecret);
  if (plain) {
    (void)OpAccountUtil::getParamValueFromUrl(*plain);
    if (!plain->empty()) {
      std::optional<std::string> again = EncryptorXXTEA::XXTEAEncryptStr(*plain, kSecret);
      if (plain->find('\0') == std::string::npos &&
          (!again || EncryptorXXTEA::XXTEADEncryptStr(*again, kSecret) != plain)) {
        __builtin_trap();
      }
    }
  }
  (void)EncryptorXXTEA::XXTEADEncryptData(std::span(data, size), kSecret);
  (void)OpAccountUtil::getParamValueFromUrl(text);
  (void)OpAccount::getParamValueFromUrl(text);
  return 0;
}
