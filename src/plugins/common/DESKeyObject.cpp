/*
 * Keeps a table from provider class names to factories and asks a freshly made provider for its
 * key. Both static builders end in withDefaults(), which fills the table, and lookup() goes
 * through make(), so a name reaches only what registerClass() stored.
 */
#include "plugins/common/DESKeyObject.h"

namespace portico::plugins {

std::shared_ptr<DESKeyProviders> DESKeyProviders::withDefaults(std::string currentKey) {
  auto providers = std::make_shared<DESKeyProviders>();
  providers->registerClass("DESKeyObject", [] { return std::make_unique<DESKeyObject>(); });
  // The factory owns the key and copies it into each instance, so it can run repeatedly.
  providers->registerClass("CurrentDESKey", [key = std::move(currentKey)] {
    return std::make_unique<CurrentDESKey>(key);
  });
  return providers;
}

std::shared_ptr<DESKeyProviders> DESKeyProviders::fromSettingsFile(
    const base::Dictionary* settingsFile) {
  if (settingsFile != nullptr) {
    if (base::DictionaryRef entry = settingsFile->get("CurrentDESKey").asDictionary()) {
      const base::Value* key = entry->find("key");
      // An empty text still counts as a key; a missing or non-text one falls through to the
      // default.
      if (key != nullptr && key->isString()) return withDefaults(std::string(*key->asString()));
    }
  }
  return withDefaults();
}

void DESKeyProviders::registerClass(std::string className, Factory factory) {
  factories_[std::move(className)] = std::move(factory);
}

std::unique_ptr<DESKeyObject> DESKeyProviders::make(std::string_view className) const {
  auto it = factories_.find(className);
  // An empty factory counts as unregistered, since calling it would throw.
  if (it == factories_.end() || !it->second) return nullptr;
  return it->second();
}

DESKeyLookup DESKeyProviders::lookup(std::string_view className) const {
  std::unique_ptr<DESKeyObject> provider = make(className);
  if (!provider) return {std::nullopt, DESKeyLookup::kNoSubclass};
  std::optional<std::string> key = provider->getDESKey();
  if (!key) return {std::nullopt, DESKeyLookup::kNoGetDESKey};
  return {std::move(key), DESKeyLookup::kSuccess};
}

}  // namespace portico::plugins
