#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::plugins {

// The base class of DES key providers. It carries no state and does not answer getDESKey itself:
// a provider is a subclass that overrides it. Thread-safe (no state).
class DESKeyObject {
 public:
  virtual ~DESKeyObject() = default;

  // The key text, or empty when the class does not answer getDESKey (the base class).
  virtual std::optional<std::string> getDESKey() const { return std::nullopt; }
};

// The application's key provider. Its key is a setting: the "key" text of the "CurrentDESKey"
// entry of the settings file, "w7c3n9f1q5" when the entry gives none. Thread-safe (immutable).
class CurrentDESKey : public DESKeyObject {
 public:
  static constexpr const char* kDefaultKey = "w7c3n9f1q5";

  explicit CurrentDESKey(std::string key = kDefaultKey) : key_(std::move(key)) {}

  std::optional<std::string> getDESKey() const override { return key_; }

 private:
  std::string key_;
};

// The outcome of a key lookup by provider class name.
struct DESKeyLookup {
  // The reasons a lookup gives.
  static constexpr const char* kSuccess = "success";
  static constexpr const char* kNoGetDESKey = "has no getDESKey Function";
  static constexpr const char* kNoSubclass = "has no DESKeyObject SubClass";

  std::optional<std::string> key;  // set on success
  std::string reason;
};

// The key-provider classes that may be named, by class name. Only registered classes can be made:
// a page names a class, and no object is ever made from any other name. The defaults are
// "DESKeyObject" (which answers no key) and "CurrentDESKey". Main thread only.
class DESKeyProviders {
 public:
  using Factory = std::function<std::unique_ptr<DESKeyObject>()>;

  // An empty registry.
  DESKeyProviders() = default;
  // The default registry, with `currentKey` as CurrentDESKey's key.
  static std::shared_ptr<DESKeyProviders> withDefaults(
      std::string currentKey = CurrentDESKey::kDefaultKey);

  // The default registry with CurrentDESKey's key from the settings file "Portico.plist": the
  // "key" text of its "CurrentDESKey" entry; the built-in default when `settingsFile` is null, or
  // the entry or its text is missing.
  static std::shared_ptr<DESKeyProviders> fromSettingsFile(const base::Dictionary* settingsFile);

  // Registers (or replaces) the provider class `className`.
  void registerClass(std::string className, Factory factory);
  // A new instance of the class `className`, or null when no such provider is registered.
  std::unique_ptr<DESKeyObject> make(std::string_view className) const;

  // Makes one instance of `className` and asks it for its key: kNoSubclass when the name is not a
  // registered provider, kNoGetDESKey when the instance answers no key, else the key with
  // kSuccess. The key is taken as it is, whatever its length.
  DESKeyLookup lookup(std::string_view className) const;

 private:
  std::map<std::string, Factory, std::less<>> factories_;
};

}  // namespace portico::plugins
