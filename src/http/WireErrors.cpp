/*
 * Builds the error values the request engine reports and nests one error inside another. A nested
 * error is stored as an immutable dictionary of domain, code and user info under
 * kUnderlyingErrorKey, and underlyingError() rebuilds an Error from the same three keys, so the
 * writing and reading sides must change together. The shared errors at the end go through
 * wireError() and are handed out by reference.
 */
#include "http/WireErrors.h"

#include <cstring>

namespace portico::http {

using base::Dictionary;
using base::DictionaryRef;
using base::Error;
using base::Mutability;
using base::Value;

namespace {

constexpr const char* kDomainKey = "NSErrorDomain";
constexpr const char* kCodeKey = "NSErrorCode";
constexpr const char* kUserInfoKey = "NSErrorUserInfo";

Value errorAsValue(const Error& error) {
  return Value(Dictionary::make({{kDomainKey, Value(error.domain())},
                                 {kCodeKey, Value::integer(error.code())},
                                 {kUserInfoKey, Value(error.userInfo())}},
                                Mutability::Immutable));
}

}  // namespace

Error wireError(int code, std::string_view description, const std::optional<Error>& underlying) {
  DictionaryRef info = Dictionary::make({{base::kLocalizedDescriptionKey, Value(description)}});
  if (underlying) info->set(kUnderlyingErrorKey, errorAsValue(*underlying));
  return Error(kWireHTTPRequestErrorDomain, code, info->copy(Mutability::Immutable));
}

Error errorWithUnderlying(const Error& error, const Error& underlying) {
  // Works on a copy, so `error` and anyone sharing its user info see no change.
  DictionaryRef info = error.userInfo()->copy(Mutability::Mutable);
  info->set(kUnderlyingErrorKey, errorAsValue(underlying));
  return Error(error.domain(), error.code(), info->copy(Mutability::Immutable));
}

std::optional<Error> underlyingError(const Error& error) {
  DictionaryRef d = error.userInfo()->get(kUnderlyingErrorKey).asDictionary();
  if (!d) return std::nullopt;
  // The named local keeps the value alive while `domain`, a view that may point into it, is read
  // below.
  base::Value domainValue = d->get(kDomainKey);
  std::optional<std::string_view> domain = domainValue.asString();
  // A missing domain becomes an empty string, so a damaged entry still yields an error instead of
  // none.
  return Error(domain ? std::string(*domain) : std::string(), d->get(kCodeKey).intValue(),
               d->get(kUserInfoKey).asDictionary());
}

Error posixError(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return Error::withDescription(kPOSIXErrorDomain, code, text);
}

const Error& timedOutError() {
  // The static is built on the first call, even when threads race to it, and later calls return
  // the same object.
  static const Error e = wireError(kRequestTimedOutErrorType, "The request timed out");
  return e;
}
const Error& authenticationError() {
  static const Error e = wireError(kAuthenticationErrorType, "Authentication needed");
  return e;
}
const Error& cancelledError() {
  static const Error e = wireError(kRequestCancelledErrorType, "The request was cancelled");
  return e;
}
const Error& badURLError() {
  static const Error e =
      wireError(kUnableToCreateRequestErrorType, "Unable to create request (bad url?)");
  return e;
}
const Error& tooMuchRedirectionError() {
  static const Error e = wireError(kTooMuchRedirectionErrorType,
                                   "The request failed because it redirected too many times");
  return e;
}

}  // namespace portico::http
