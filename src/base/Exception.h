#pragma once

#include <exception>
#include <string>

namespace portico::base {

// What the system raises: a usage fault such as mutating an immutable container or indexing past
// the end. `name` is the exception's kind ("NSInternalInconsistencyException",
// "NSRangeException", ...), `reason` the human-readable text. Thrown only where the system itself
// raises; the bridge catches it at the plug-in boundary.
class Exception : public std::exception {
 public:
  Exception(std::string name, std::string reason);

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
  std::string what_;
};

inline constexpr const char* kInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* kRangeException = "NSRangeException";
inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";

// Aborts the process with the location and the condition text when an invariant of our own code
// is broken. Never used for outside input (files, network, pages, other apps).
[[noreturn]] void checkFailed(const char* file, int line, const char* condition);

}  // namespace portico::base

#define PORTICO_CHECK(condition)                                     \
  do {                                                               \
    if (!(condition)) {                                              \
      ::portico::base::checkFailed(__FILE__, __LINE__, #condition);  \
    }                                                                \
  } while (false)
