/*
 * Builds error values and turns them into display text, preferring the description in the user
 * info over a sentence made from domain and code.
 */
#include "base/Error.h"

namespace portico::base {

Error::Error(std::string domain, int64_t code, DictionaryRef userInfo)
    : domain_(std::move(domain)),
      code_(code),
      userInfo_(userInfo ? std::move(userInfo) : Dictionary::make(Mutability::Immutable)) {}

Error Error::withDescription(std::string domain, int64_t code, std::string_view description) {
  return Error(
      std::move(domain), code,
      Dictionary::make({{kLocalizedDescriptionKey, Value(description)}}, Mutability::Immutable));
}

std::string Error::localizedDescription() const {
  if (userInfo_) {
    if (const Value* v = userInfo_->find(kLocalizedDescriptionKey)) {
      // A description that is not a string falls through to the generic text.
      if (std::optional<std::string_view> s = v->asString()) return std::string(*s);
    }
  }
  return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) +
         ".)";
}

bool operator==(const Error& a, const Error& b) {
  // Wrapping both dictionaries in Value compares them by Value's equality rather than by the
  // reference type's own operator.
  return a.domain_ == b.domain_ && a.code_ == b.code_ && Value(a.userInfo_) == Value(b.userInfo_);
}

}  // namespace portico::base
