#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace portico::services::mall {

// The error domain of the points-mall client's JSON codec.
inline constexpr const char* kLiteJsonErrorDomain = "org.quellmark.JSON.ErrorDomain";

// The error codes of kLiteJsonErrorDomain.
enum LiteJsonErrorCode : int {
  kLiteJsonUnsupported = 1,    // a value, key or number the writer cannot write
  kLiteJsonBadNumber = 2,      // a malformed number literal
  kLiteJsonExpected = 3,       // a literal, value, key or separator missing
  kLiteJsonNotJson = 4,        // a top level that is neither an object nor an array
  kLiteJsonControlChar = 5,    // a raw control character inside a string
  kLiteJsonBadUnicode = 6,     // a broken \u escape or surrogate pair
  kLiteJsonTooDeep = 7,        // nesting beyond maxDepth
  kLiteJsonBadEscape = 8,      // an unknown escape character
  kLiteJsonTrailingComma = 9,  // "[1,]" or {"a":1,}
  kLiteJsonGarbage = 10,       // text after the value
  kLiteJsonEndOfInput = 11,    // the text ends inside a value
  kLiteJsonNilInput = 12,      // no text at all
};

// What the parser and the writer share: the nesting limit and the error trace of the last call.
// A failing call leaves one error per context that gave up, innermost first; each error carries
// the one before it under "NSUnderlyingError" (http::underlyingError() reads it back), so the
// last error leads through the chain to the first cause. Objects are reusable: every public call
// clears the trace first. One object serves one call at a time; no locking.
class LiteJsonBase {
 public:
  // The default nesting limit.
  static constexpr uint64_t kDefaultMaxDepth = 512;

  LiteJsonBase() = default;

  // The nesting limit (512 by default); 0 means no limit. 512 nested levels pass, 513 fail.
  uint64_t maxDepth() const { return maxDepth_; }
  void setMaxDepth(uint64_t depth) { maxDepth_ = depth; }

  // The errors of the last call, innermost first; empty when it succeeded.
  const std::vector<base::Error>& errorTrace() const { return errorTrace_; }
  // Appends an error of kLiteJsonErrorDomain with `code` and `description`, chained to the
  // error before it.
  void addErrorWithCode(int code, std::string_view description);
  void clearErrorTrace() { errorTrace_.clear(); }

 protected:
  // Copies the last error of the trace to `error` (when given and there is one).
  void reportLastError(base::Error* error) const;
  // Raises the depth; false (after adding error 7) when it passes a non-zero maxDepth.
  bool enterLevel();
  void leaveLevel() { --depth_; }

  uint64_t depth_ = 0;

 private:
  uint64_t maxDepth_ = kDefaultMaxDepth;
  std::vector<base::Error> errorTrace_;
};

}  // namespace portico::services::mall
