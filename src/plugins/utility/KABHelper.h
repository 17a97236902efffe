#pragma once

#include <string_view>

namespace portico::platform {
class DeviceProfile;
class Sandbox;
}  // namespace portico::platform

namespace portico::plugins {

// Adds a contact with one mobile number to the address book of `sandbox`, and tells whether a
// number is stored there. Both ask for address-book access first (the profile's answer, from a
// worker thread) and wait for it; a null profile counts as granted. Thread-safe: every call opens
// its own address book handle.
class KABHelper {
 public:
  // Existence codes of existPhone().
  static constexpr int kCannotOpen = 0;
  static constexpr int kFound = 1;
  static constexpr int kNotFound = 2;

  // Adds a person with first name `name` and one phone entry `number` under the mobile label
  // (`label` is not used). True when the person was added and the address book saved; false
  // when access is denied or the address book refuses.
  static bool addContactName(const platform::Sandbox& sandbox,
                             const platform::DeviceProfile* profile, std::string_view name,
                             std::string_view number, std::string_view label = {});
  // kFound when some person has a phone value equal to `number` (exact text), kNotFound when
  // none has (or access is denied), kCannotOpen when the address book cannot be opened.
  static int existPhone(const platform::Sandbox& sandbox, const platform::DeviceProfile* profile,
                        std::string_view number);
};

}  // namespace portico::plugins
