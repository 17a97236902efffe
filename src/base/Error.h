#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::base {

inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

// An error object of the system: a domain, a code and a user-info dictionary whose
// kLocalizedDescriptionKey entry (when present) is the text shown to people. Value type.
class Error {
 public:
  Error() = default;
  Error(std::string domain, int64_t code, DictionaryRef userInfo = nullptr);
  // An error whose user info holds only the localized description.
  static Error withDescription(std::string domain, int64_t code, std::string_view description);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  // Never null: an empty immutable dictionary when none was given.
  const DictionaryRef& userInfo() const { return userInfo_; }
  // The kLocalizedDescriptionKey text, or "The operation couldn't be completed. (<domain> error
  // <code>.)" when absent.
  std::string localizedDescription() const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string domain_;
  int64_t code_ = 0;
  DictionaryRef userInfo_;
};

}  // namespace portico::base
