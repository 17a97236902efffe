#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Error.h"
#include "base/Value.h"

namespace portico::platform {
class Pasteboard;
class PasteboardServer;
class UserDefaults;
}  // namespace portico::platform

namespace portico::sdk::common {

// The SharedUDID agreement: applications of one device agree on a 40-character device
// identifier through 100 persistent slot pasteboards ("org.SharedUDID.slot.0" to "...99"), each
// holding a keyed archive of a record under the type "org.SharedUDID", and each application keeps
// its own record in its user defaults under "SharedUDID". Several SDKs of one application follow
// the agreement, each in its own variant (its own key for the application's id, its own fresh
// identifiers and opt-out rule); they share the user-defaults record and one lock.

inline constexpr const char* kSharedUDIDDomain = "org.SharedUDID";  // also the item type
inline constexpr const char* kSharedUDIDSlotPrefix = "org.SharedUDID.slot.";
inline constexpr const char* kSharedUDIDKey = "SharedUDID";
inline constexpr const char* kSharedUDIDCreatedKey = "SharedUDID_createdTS";
inline constexpr const char* kSharedUDIDSlotKey = "SharedUDID_slot";
inline constexpr const char* kSharedUDIDOptOutKey = "SharedUDID_optOutTS";
inline constexpr int kSharedUDIDSlotCount = 100;

// The names one variant of the agreement uses: the item type and error domain, the slot names,
// the user-defaults key of the local record (also the identifier's key inside a record), the
// record's other keys and the protocol's name in the error descriptions. The defaults are the
// agreement's own names.
struct SharedUDIDNames {
  std::string domain = kSharedUDIDDomain;
  std::string slotPrefix = kSharedUDIDSlotPrefix;
  std::string key = kSharedUDIDKey;
  std::string createdKey = kSharedUDIDCreatedKey;
  std::string slotKey = kSharedUDIDSlotKey;
  std::string optOutKey = kSharedUDIDOptOutKey;
  std::string protocolName = "SharedUDID";
};

// How one SDK follows the agreement.
struct SharedUDIDVariant {
  // The user-defaults key read for the application's id (never written by the engine).
  std::string appIdDefaultsKey;
  // The key of the application's id inside a record.
  std::string appIdRecordKey;
  // The opt-out description; "%1" is replaced by the application's id, "%2" by the date.
  std::string optedOutDescription;
  // True: the own slot's opt-out date (or its absence) decides whenever the own slot is found.
  // False: the own slot only supplies the date of an opt-out the local record already holds.
  bool optOutFromOwnSlotAlways = false;
  // A new local record carries the opt-out date found in the slots.
  bool newRecordCarriesOptOut = false;
  // Makes a fresh identifier (40 lower-case hexadecimal characters).
  std::function<std::string()> generate;
  // The variant's names (the agreement's own unless an SDK renames them).
  SharedUDIDNames names;
};

// Where the engine keeps its state.
struct SharedUDIDServices {
  std::shared_ptr<platform::UserDefaults> userDefaults;
  std::shared_ptr<platform::PasteboardServer> pasteboards;
  // The current date (for the creation and opt-out dates).
  std::function<base::Date()> now;
};

// One variant's engine with its process cache. Every look-up and opt-out runs under the lock
// that all variants share (sharedUDIDLock), so concurrent first calls compute one identifier and
// two SDKs of the application never write the record at once. Thread-safe.
class SharedUDID {
 public:
  SharedUDID(SharedUDIDVariant variant, SharedUDIDServices services);

  // The identifier: from the cache after the first call; otherwise agreed with the slots, saved
  // in the user defaults and in a free slot. `error` (when given) receives how it was obtained:
  // code 0 (cached or retrieved), 1 (opted out: the result is 40 "0"), 2 (the local identifier
  // differs from the one most slots hold; the local one is returned).
  std::string valueWithError(base::Error* error = nullptr);
  std::string value() { return valueWithError(nullptr); }

  // Records (true) or removes (false) the application's opt-out in the local record and clears
  // the cache. The slots are not touched.
  void setOptOut(bool optOut);

  // Clears the process cache, as a new process would start.
  void resetCache();

  // The slot's record as a mutable dictionary; empty when the slot holds no item of type
  // "org.SharedUDID" or it does not unarchive to a dictionary.
  static base::DictionaryRef getDictFromPasteboard(platform::Pasteboard& pasteboard,
                                                   std::string_view type = kSharedUDIDDomain);
  // Stores the record's keyed archive in the slot under the type `type` ("org.SharedUDID").
  static void setDictForPasteboard(const base::Dictionary& dict, platform::Pasteboard& pasteboard,
                                   std::string_view type = kSharedUDIDDomain);
  // True for 40 lower-case hexadecimal characters, the only identifiers adopted from slots.
  static bool isWellFormed(std::string_view identifier);
  // The identifier form of 16 digest bytes and a 32-bit number: "%02x" sixteen times, "%08x".
  static std::string format(const base::Bytes& digest, uint32_t number);

 private:
  SharedUDIDVariant variant_;
  SharedUDIDServices services_;
  std::optional<std::string> cache_;  // guarded by sharedUDIDLock()
};

// The one lock of the agreement in this process.
std::mutex& sharedUDIDLock();

}  // namespace portico::sdk::common
