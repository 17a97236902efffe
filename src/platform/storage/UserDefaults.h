#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "base/Value.h"

namespace portico::platform {

class Sandbox;

// The application's user defaults: a typed key-value store kept as a binary property list in
// Library/Preferences/<bundle id>.plist, with registered defaults (not stored) behind it.
// Changes are visible at once in this process and reach the file at synchronize(), which also
// picks up what other processes wrote: their keys are kept and ours are applied on top. Values
// are stored as immutable deep copies. Thread-safe.
class UserDefaults {
 public:
  // Defaults stored in `file`; its current content is read now. A missing file reads as empty; a
  // file that does not parse is set aside as "<name>.damaged-<time>" (logged) and the defaults
  // start empty; a file that cannot be read reads as empty and is never written over. Temporary
  // files that writes cut short by a crash left beside the file are removed first.
  explicit UserDefaults(std::filesystem::path file);
  // The defaults of `bundleIdentifier` in `sandbox`'s preferences folder.
  static std::shared_ptr<UserDefaults> create(const Sandbox& sandbox,
                                              std::string_view bundleIdentifier);

  const std::filesystem::path& path() const { return file_; }

  // The stored value, else the registered default, else null. Containers are immutable.
  base::Value objectForKey(std::string_view key) const;
  // Stores an immutable deep copy of `value`; a null value removes the key. Throws
  // base::Exception (kInvalidArgumentException) for a value that is not a property list
  // (a null inside a container).
  void setObject(std::string_view key, const base::Value& value);
  void removeObject(std::string_view key);
  void setInteger(std::string_view key, int64_t value);
  void setBool(std::string_view key, bool value);
  void setDouble(std::string_view key, double value);

  // A text, or a number as text; empty for other types and absent keys.
  std::optional<std::string> stringForKey(std::string_view key) const;
  // Numbers convert; texts by their leading number / "YES"-style prefix; otherwise 0 / false.
  int64_t integerForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  std::optional<base::Bytes> dataForKey(std::string_view key) const;
  base::DictionaryRef dictionaryForKey(std::string_view key) const;  // null unless a dictionary
  base::ArrayRef arrayForKey(std::string_view key) const;            // null unless an array

  // Adds fallback values for keys that have no stored value. Not written to the file.
  void registerDefaults(const base::Dictionary& defaults);

  // Merges with the file under an inter-process lock: reads what is stored now, applies this
  // process's changes since the last call, writes the result atomically (mode 0600) when there
  // were changes, and makes it the current view. A stored file that does not parse is set aside
  // first (see the constructor). Fails with the file error (logged), keeping our changes pending
  // for the next call: when the file cannot be read (nothing is written over it) or written.
  base::Status synchronize();

 private:
  base::Value lookup(std::string_view key) const;  // requires mutex_
  void change(std::string_view key, std::optional<base::Value> value);

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  base::DictionaryRef values_;      // guarded by mutex_
  base::DictionaryRef registered_;  // guarded by mutex_
  // Changes since the last synchronize (an empty value is a removal); guarded by mutex_.
  std::map<std::string, std::optional<base::Value>, std::less<>> pending_;
};

}  // namespace portico::platform
