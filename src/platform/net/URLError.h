#pragma once

#include <cstdint>
#include <string_view>

#include "base/Error.h"

namespace portico::platform::net {

// The platform's URL-loading error domain and the user-info key of the URL that failed.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";

// Codes of kURLErrorDomain, with the platform's numbers (callers map them).
enum URLErrorCode : int64_t {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorDNSLookupFailed = -1006,
  kURLErrorHTTPTooManyRedirects = -1007,
  kURLErrorResourceUnavailable = -1008,
  kURLErrorNotConnectedToInternet = -1009,
  kURLErrorRedirectToNonExistentLocation = -1010,
  kURLErrorBadServerResponse = -1011,
  kURLErrorZeroByteResource = -1014,
  kURLErrorCannotDecodeContentData = -1016,
  kURLErrorCannotParseResponse = -1017,
  kURLErrorRequestBodyStreamExhausted = -1021,
  kURLErrorFileDoesNotExist = -1100,
  kURLErrorFileIsDirectory = -1101,
  kURLErrorNoPermissionsToReadFile = -1102,
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateHasBadDate = -1201,
  kURLErrorServerCertificateUntrusted = -1202,
  kURLErrorServerCertificateHasUnknownRoot = -1203,
  kURLErrorServerCertificateNotYetValid = -1204,
  kURLErrorClientCertificateRejected = -1205,
  kURLErrorClientCertificateRequired = -1206,
  kURLErrorCannotLoadFromNetwork = -2000,
};

// The network framework's error domain, and its code for a proxy that would not carry a request
// (kCFErrorHTTPProxyConnectionFailure).
inline constexpr const char* kCFErrorDomainCFNetwork = "kCFErrorDomainCFNetwork";
inline constexpr int64_t kCFErrorHTTPProxyConnectionFailure = 311;

// An error of kURLErrorDomain with `code`, whose user info holds the platform's description of
// the code (NSLocalizedDescription) and, when not empty, `failingURL` under
// kURLErrorFailingURLStringErrorKey. Thread-safe.
base::Error makeURLError(int64_t code, std::string_view failingURL = {});

// The proxy `proxy` ("host:port") answered the request to carry `failingURL` with `status` and
// `reason` (a CONNECT's answer other than 2xx): kCFErrorHTTPProxyConnectionFailure of
// kCFErrorDomainCFNetwork, described as "The proxy <proxy> refused the connection (403
// Forbidden).", with `failingURL` as makeURLError() keeps it. Thread-safe.
base::Error makeProxyRefusedError(std::string_view proxy, int status, std::string_view reason,
                                  std::string_view failingURL);

// The host of the address an error of a load names (its kURLErrorFailingURLStringErrorKey), for
// a log line or a message; empty when it names none (or an address without a host, as a file's).
std::string failingHost(const base::Error& error);

}  // namespace portico::platform::net
