/*
 * Builds the chained error trace and counts nesting levels for the parser and the writer.
 */
#include "services/mall/LiteJsonBase.h"

#include "http/WireErrors.h"

namespace portico::services::mall {

void LiteJsonBase::addErrorWithCode(int code, std::string_view description) {
  base::Error error = base::Error::withDescription(kLiteJsonErrorDomain, code, description);
  // Wrapping comes before the push, while back() is still the previous error.
  if (!errorTrace_.empty()) error = http::errorWithUnderlying(error, errorTrace_.back());
  errorTrace_.push_back(std::move(error));
}

void LiteJsonBase::reportLastError(base::Error* error) const {
  if (error != nullptr && !errorTrace_.empty()) *error = errorTrace_.back();
}

bool LiteJsonBase::enterLevel() {
  // The level stays raised on failure; parser and writer reset depth_ before they start again.
  ++depth_;
  if (maxDepth_ != 0 && depth_ > maxDepth_) {
    addErrorWithCode(kLiteJsonTooDeep, "Nested too deep");
    return false;
  }
  return true;
}

}  // namespace portico::services::mall
