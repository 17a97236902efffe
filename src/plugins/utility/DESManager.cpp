/*
 * Encrypts and decrypts texts with DES for the pages, through four actions that the constructor
 * registers by name. AencryptDES and AdecryptDES take the key from the options, run the platform
 * cipher in CBC mode and carry the cipher text as Base64. encryptDES and decryptDES share
 * runProviderCipher, which gets the key from the providers by class name and leaves the work to
 * SimpleDes. Each action takes the callback id first, checks its options and then answers once,
 * through answerSuccess or answerError.
 */
#include "plugins/utility/DESManager.h"

#include "base/Text.h"
#include "container/ContainerResources.h"
#include "container/PluginResult.h"
#include "platform/crypto/Cipher.h"
#include "plugins/common/DESKeyObject.h"
#include "plugins/common/SimpleDes.h"
#include "plugins/common/ZarnBase64.h"
#include "plugins/utility/UtilityValues.h"

namespace portico::plugins {
namespace {

namespace crypto = platform::crypto;
using container::CommandStatus;
using container::PluginResult;

// Also answered when there are two or more options but one that the action needs is absent.
constexpr const char* kParameterCountError = "Parameter Number<2";
constexpr const char* kDecryptError = "Decrypt Error";
constexpr const char* kEncryptError = "Encrypt Error";
constexpr size_t kDesKeyLength = 8;

// The first 8 bytes of the key's UTF-8 form, completed with zero bytes.
base::Bytes cbcKey(std::string_view key) {
  // The minimum keeps the end iterator inside a short key. "abc" is followed by five zero bytes,
  // and "abcdefghij" counts as "abcdefgh". Bytes are counted, not characters, so a multi-byte
  // character can be cut in two.
  base::Bytes bytes(key.begin(),
                    key.begin() + static_cast<std::ptrdiff_t>(std::min(key.size(), kDesKeyLength)));
  bytes.resize(kDesKeyLength, 0);
  return bytes;
}

// The text with white space and line ends trimmed at both ends and every space inside removed.
// Both directions of the provider pair do this, and the servers that exchange these texts with the
// page expect the plain text without its spaces.
std::string withoutSpaces(std::string_view text) {
  std::string out;
  for (char c : base::text::trim(text)) {
    // Only the space character is dropped here; a tab or line end inside the text stays. " a b "
    // becomes "ab".
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

DESManager::DESManager(const container::PluginContext& context,
                       std::shared_ptr<const DESKeyProviders> providers)
    : PTPlugin(context), providers_(std::move(providers)) {
  // Providers handed in take precedence over the settings file. The actions use `providers_`
  // without a null test, so it must be set by the end of the constructor.
  if (!providers_) {
    // The settings file as the container read it at launch; none outside a container.
    const auto& resources = context.containerResources;
    providers_ = DESKeyProviders::fromSettingsFile(resources ? resources->settings().get() : nullptr);
  }
  registerAction("AencryptDES", &DESManager::AencryptDES);
  registerAction("AdecryptDES", &DESManager::AdecryptDES);
  registerAction("encryptDES", &DESManager::encryptDES);
  registerAction("decryptDES", &DESManager::decryptDES);
}

bool DESManager::checkParameterCount(const base::Dictionary& options,
                                     const std::string& callbackId) {
  // Counts the options without looking at their names, so two unrelated ones pass and each action
  // still has to look for its own. After false the error has already been answered, and the caller
  // must return without answering again.
  if (options.count() >= 2) return true;
  answerError(callbackId, static_cast<int>(CommandStatus::JSONError), kParameterCountError);
  return false;
}

void DESManager::answerSuccess(const std::string& callbackId, std::string text) {
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(std::move(text))),
          callbackId);
}

void DESManager::answerError(const std::string& callbackId, int status, std::string text) {
  // `status` must be the number of a CommandStatus, since it is cast straight back to one.
  error(PluginResult::resultWithStatus(static_cast<CommandStatus>(status),
                                       base::Value(std::move(text))),
        callbackId);
}

void DESManager::AencryptDES(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = callbackIdOf(arguments);
  if (!checkParameterCount(options, callbackId)) return;
  const base::Value* plain = options.find("encryptString");
  std::optional<std::string_view> key = stringOption(options, "encryptKey");
  // Without a text or a key there is nothing to encrypt: never "(null)", never a made-up key.
  if (plain == nullptr || !key) {
    answerError(callbackId, static_cast<int>(CommandStatus::JSONError), kParameterCountError);
    return;
  }
  // The cipher gets a view of this string's bytes, so the string has to live until encrypt
  // returns.
  const std::string text = descriptionOf(plain);
  base::Result<base::Bytes> cipher = crypto::encrypt(
      crypto::CipherAlgorithm::DES, crypto::CipherMode::CBC, cbcKey(*key), kCBCInitializationVector,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Stays empty when either the cipher or the encoding fails, so both end in the one error below.
  std::optional<std::string> encoded;
  if (cipher.ok()) encoded = ZarnBase64::stringByEncodingData(cipher.value());
  if (!encoded) {
    answerError(callbackId, static_cast<int>(CommandStatus::Error), kEncryptError);
    return;
  }
  answerSuccess(callbackId, std::move(*encoded));
}

void DESManager::AdecryptDES(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = callbackIdOf(arguments);
  if (!checkParameterCount(options, callbackId)) return;
  const base::Value* cipherText = options.find("decryptString");
  std::optional<std::string_view> key = stringOption(options, "decryptKey");
  if (cipherText == nullptr || !key) {
    answerError(callbackId, static_cast<int>(CommandStatus::JSONError), kParameterCountError);
    return;
  }
  // Text that is not Base64 reaches the cipher as empty input, which it refuses.
  base::Bytes bytes = ZarnBase64::decodeString(descriptionOf(cipherText)).value_or(base::Bytes{});
  base::Result<base::Bytes> plain =
      crypto::decrypt(crypto::CipherAlgorithm::DES, crypto::CipherMode::CBC, cbcKey(*key),
                      kCBCInitializationVector, bytes);
  if (!plain.ok()) {
    answerError(callbackId, static_cast<int>(CommandStatus::Error), kDecryptError);
    return;
  }
  std::string text(plain.value().begin(), plain.value().end());
  // Decryption can succeed and still give bytes that are not text, for instance under a different
  // key. They are answered as a decrypt error, so that the page gets only valid UTF-8.
  if (!base::text::isValidUtf8(text)) {
    answerError(callbackId, static_cast<int>(CommandStatus::Error), kDecryptError);
    return;
  }
  answerSuccess(callbackId, std::move(text));
}

void DESManager::encryptDES(base::Array& arguments, base::Dictionary& options) {
  runProviderCipher(arguments, options, true);
}

void DESManager::decryptDES(base::Array& arguments, base::Dictionary& options) {
  runProviderCipher(arguments, options, false);
}

void DESManager::runProviderCipher(base::Array& arguments, base::Dictionary& options,
                                   bool encrypting) {
  const std::string callbackId = callbackIdOf(arguments);
  if (!checkParameterCount(options, callbackId)) return;
  const base::Value* input = options.find(encrypting ? "encryptString" : "decryptString");
  // Only the text is required at this point; the class name is left to the lookup below to accept
  // or refuse.
  if (input == nullptr) {
    answerError(callbackId, static_cast<int>(CommandStatus::JSONError), kParameterCountError);
    return;
  }
  // Applies to the input of both directions, so spaces do not survive a round trip: "a b" is
  // encrypted as "ab" and comes back as "ab".
  std::string text = withoutSpaces(descriptionOf(input));
  const std::string directionText = descriptionOf(options.find("direction"));
  // Any number other than 0 counts as 1, so 2 and -1 both give 1. The value is separate from
  // `encrypting`: it goes unchanged to whichever SimpleDes method is called.
  const int32_t direction = base::Value(directionText).intValue() != 0 ? 1 : 0;
  const std::string className = descriptionOf(options.find("className"));

  DESKeyLookup lookup = providers_->lookup(className);
  // Without a key no cipher runs, and the page receives the lookup's own reason as the error text.
  if (!lookup.key) {
    answerError(callbackId, static_cast<int>(CommandStatus::Error), lookup.reason);
    return;
  }
  // A new object for each call, so no cipher state passes from one request to the next.
  SimpleDes des;
  if (encrypting) {
    std::optional<std::string> hex = des.encrypt(text, *lookup.key, direction);
    if (!hex) {
      answerError(callbackId, static_cast<int>(CommandStatus::Error), kEncryptError);
      return;
    }
    answerSuccess(callbackId, std::move(*hex));
  } else {
    std::optional<std::string> plain = des.decrypt(text, *lookup.key, direction);
    if (!plain) {
      answerError(callbackId, static_cast<int>(CommandStatus::Error), kDecryptError);
      return;
    }
    answerSuccess(callbackId, std::move(*plain));
  }
}

// Runs the same lookup as the provider actions but returns the outcome to the caller instead of
// answering a callback. "result" is the text YES or NO, not a boolean; "key" is there only with
// YES, so test "result" before reading it, while "reason" is set either way.
base::DictionaryRef DESManager::getDESKeyFromClientClass(std::string_view className) const {
  DESKeyLookup lookup = providers_->lookup(className);
  base::DictionaryRef reply = base::Dictionary::make();
  reply->set("result", lookup.key ? "YES" : "NO");
  if (lookup.key) reply->set("key", *lookup.key);
  reply->set("reason", lookup.reason);
  return reply;
}

}  // namespace portico::plugins
