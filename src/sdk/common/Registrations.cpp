/*
 * Reads the texts configured for the SDKs from the bundle's information dictionary; callers preset
 * a default, which a usable entry overwrites.
 */
#include "sdk/common/Registrations.h"

#include <optional>

#include "platform/storage/Bundle.h"

namespace portico::sdk::common {

base::DictionaryRef registrationsOf(const platform::Bundle& bundle) {
  return bundle.objectForInfoDictionaryKey(kRegistrationsKey).asDictionary();
}

void readRegisteredText(const base::DictionaryRef& registrations, std::string_view key,
                        std::string& into) {
  if (!registrations) return;
  const base::Value* value = registrations->find(key);
  std::optional<std::string_view> text = value != nullptr ? value->asString() : std::nullopt;
  // The assignment copies the characters, so `into` does not depend on the dictionary's lifetime.
  if (text && !text->empty()) into = *text;
}

}  // namespace portico::sdk::common
