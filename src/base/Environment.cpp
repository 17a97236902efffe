#include "base/Environment.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace portico::base {
namespace {

// Every array and entry setEnvironmentVariable() made, kept for the life of the process: a thread
// may still read one it found before a later change. Guarded by `changing`; never destroyed, as
// threads may read the environment while the process ends.
struct Made {
  std::mutex changing;
  std::vector<std::unique_ptr<char[]>> entries;
  std::vector<std::unique_ptr<char*[]>> arrays;
};

Made& made() {
  static Made* const kept = new Made;
  return *kept;
}

bool startsWithName(const char* entry, std::string_view name) {
  return std::string_view(entry).substr(0, name.size()) == name && entry[name.size()] == '=';
}

}  // namespace

bool setEnvironmentVariable(std::string_view name, std::optional<std::string_view> value) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos ||
      (value && value->find('\0') != std::string_view::npos)) {
    return false;
  }
  Made& kept = made();
  std::lock_guard lock(kept.changing);
  std::vector<char*> entries;
  for (char** entry = __atomic_load_n(&environ, __ATOMIC_ACQUIRE);
       entry != nullptr && *entry != nullptr; ++entry) {
    if (!startsWithName(*entry, name)) entries.push_back(*entry);
  }
  if (value) {
    const std::string text = std::string(name) + "=" + std::string(*value);
    auto entry = std::make_unique<char[]>(text.size() + 1);
    text.copy(entry.get(), text.size());
    entry[text.size()] = '\0';
    entries.push_back(entry.get());
    kept.entries.push_back(std::move(entry));
  }
  auto array = std::make_unique<char*[]>(entries.size() + 1);
  for (size_t i = 0; i < entries.size(); ++i) array[i] = entries[i];
  array[entries.size()] = nullptr;
  // Written whole before it is published: a reader that finds the new array finds it complete.
  __atomic_store_n(&environ, array.get(), __ATOMIC_RELEASE);
  kept.arrays.push_back(std::move(array));
  return true;
}

}  // namespace portico::base
