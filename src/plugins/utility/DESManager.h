#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"

namespace portico::plugins {

class DESKeyProviders;

// Page actions for DES text (service class "DESManager"):
// - AencryptDES / AdecryptDES: DES-CBC with PKCS#7 padding and a fixed IV under a key the page
//   gives ("encryptKey" / "decryptKey", its first 8 UTF-8 bytes, zero-completed when shorter); the
//   ciphertext travels as standard Base64 text.
// - encryptDES / decryptDES: DES hex text (SimpleDes) under the key of a provider class the page
//   names ("className"), in UTF-8 for a "direction" of 0 and GB 18030 for any other number. Both
//   take the text trimmed of white space and line ends and without the spaces inside it.
// Every action needs at least two options (status 8 "Parameter Number<2" otherwise). Keys and
// plain texts are never logged. No state between calls. Main thread only.
class DESManager : public container::PTPlugin {
 public:
  // The IV of the CBC pair.
  static constexpr uint8_t kCBCInitializationVector[8] = {0x5c, 0x19, 0xe2, 0xa7,
                                                          0x40, 0x3b, 0xd8, 0x6f};

  // `providers` are the key providers pages may name; null takes them from the container's
  // settings file (its "CurrentDESKey" entry, see DESKeyProviders::fromSettingsFile).
  explicit DESManager(const container::PluginContext& context,
                      std::shared_ptr<const DESKeyProviders> providers = nullptr);

  void AencryptDES(base::Array& arguments, base::Dictionary& options);
  void AdecryptDES(base::Array& arguments, base::Dictionary& options);
  void encryptDES(base::Array& arguments, base::Dictionary& options);
  void decryptDES(base::Array& arguments, base::Dictionary& options);

  // The lookup reply for the provider class `className`: {"result": "YES" or "NO", "key": key
  // text (on success only), "reason": "success" or the failure}.
  base::DictionaryRef getDESKeyFromClientClass(std::string_view className) const;

 private:
  // Answers status 8 "Parameter Number<2" and returns false when `options` has fewer than two
  // entries.
  bool checkParameterCount(const base::Dictionary& options, const std::string& callbackId);
  void answerSuccess(const std::string& callbackId, std::string text);
  void answerError(const std::string& callbackId, int status, std::string text);
  void runProviderCipher(base::Array& arguments, base::Dictionary& options, bool encrypting);

  std::shared_ptr<const DESKeyProviders> providers_;
};

}  // namespace portico::plugins
