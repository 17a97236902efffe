#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace portico::http {

// The error domain of the request engine and of its gzip helpers.
inline constexpr const char* kWireHTTPRequestErrorDomain = "WireHTTPRequestErrorDomain";

// Error domains of the errors the engine finds underneath its own (socket, TLS and file errors).
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// The user-info key under which an error carries the error that caused it (as a dictionary, see
// errorWithUnderlying()).
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
// The user-info key of an error's failure reason.
inline constexpr const char* kLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";

// The codes of kWireHTTPRequestErrorDomain.
enum WireErrorType : int {
  kConnectionFailureErrorType = 1,
  kRequestTimedOutErrorType = 2,
  kAuthenticationErrorType = 3,
  kRequestCancelledErrorType = 4,
  kUnableToCreateRequestErrorType = 5,
  kInternalErrorWhileBuildingRequestType = 6,
  kInternalErrorWhileApplyingCredentialsType = 7,
  kFileManagementError = 8,
  kTooMuchRedirectionErrorType = 9,
  kUnhandledExceptionError = 10,
  kCompressionError = 11,
};

// A new error of kWireHTTPRequestErrorDomain with `code` and `description`; when `underlying` is
// given it is attached under kUnderlyingErrorKey. Thread-safe.
base::Error wireError(int code, std::string_view description,
                      const std::optional<base::Error>& underlying = std::nullopt);

// A copy of `error` whose user info also holds `underlying` under kUnderlyingErrorKey.
base::Error errorWithUnderlying(const base::Error& error, const base::Error& underlying);

// The error attached under kUnderlyingErrorKey, or empty when there is none.
std::optional<base::Error> underlyingError(const base::Error& error);

// An error of kPOSIXErrorDomain for the errno value `code`, described by the system's text for it.
base::Error posixError(int code);

// The shared errors, made once and handed to every request that fails that way.
const base::Error& timedOutError();            // code 2, "The request timed out"
const base::Error& authenticationError();      // code 3, "Authentication needed"
const base::Error& cancelledError();           // code 4, "The request was cancelled"
const base::Error& badURLError();              // code 5, "Unable to create request (bad url?)"
const base::Error& tooMuchRedirectionError();  // code 9, "The request failed because it ..."

}  // namespace portico::http
