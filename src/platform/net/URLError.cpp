/*
 * Builds the error values that report a failed URL load and reads the failing host back out of
 * one. Both builders fill a fresh user-info dictionary with a description and, when given, the
 * failing address, stored as text under one shared key. failingHost() later looks up that key and
 * parses the text again, so it works for errors of either domain, and an error built without an
 * address yields no host.
 */
#include "platform/net/URLError.h"

#include <optional>
#include <string>

#include "platform/net/URL.h"

namespace portico::platform::net {
namespace {

// Returns string literals, so the pointer stays valid and needs no freeing. The parameter is a
// plain int64_t, so any number is accepted; codes without a case, such as kURLErrorUnknown or
// kURLErrorZeroByteResource, get the default text. A newly added code reads "unknown error" until
// it has a case here.
const char* describe(int64_t code) {
  switch (code) {
    case kURLErrorCancelled:
      return "cancelled";
    case kURLErrorBadURL:
      return "bad URL";
    case kURLErrorTimedOut:
      return "The request timed out.";
    case kURLErrorUnsupportedURL:
      return "unsupported URL";
    case kURLErrorCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case kURLErrorCannotConnectToHost:
      return "Could not connect to the server.";
    case kURLErrorNetworkConnectionLost:
      return "The network connection was lost.";
    case kURLErrorDNSLookupFailed:
      return "The DNS lookup failed.";
    case kURLErrorHTTPTooManyRedirects:
      return "too many HTTP redirects";
    case kURLErrorResourceUnavailable:
      return "The requested resource is unavailable.";
    case kURLErrorNotConnectedToInternet:
      return "The Internet connection appears to be offline.";
    case kURLErrorBadServerResponse:
      return "The server returned a bad response.";
    case kURLErrorCannotDecodeContentData:
      return "The data could not be decoded.";
    case kURLErrorCannotParseResponse:
      return "The response could not be parsed.";
    case kURLErrorRequestBodyStreamExhausted:
      return "The request body stream was exhausted.";
    case kURLErrorFileDoesNotExist:
      return "The requested URL was not found on this server.";
    case kURLErrorFileIsDirectory:
      return "The file is a directory.";
    case kURLErrorNoPermissionsToReadFile:
      return "The file could not be read.";
    case kURLErrorDataLengthExceedsMaximum:
      return "resource exceeds maximum size";
    case kURLErrorSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case kURLErrorServerCertificateHasBadDate:
      return "The certificate for this server has expired.";
    case kURLErrorServerCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case kURLErrorServerCertificateHasUnknownRoot:
      return "The certificate for this server was signed by an unknown certifying authority.";
    case kURLErrorServerCertificateNotYetValid:
      return "The certificate for this server is not yet valid.";
    case kURLErrorClientCertificateRejected:
      return "The server did not accept the certificate.";
    case kURLErrorClientCertificateRequired:
      return "The server requires a client certificate.";
    case kURLErrorCannotLoadFromNetwork:
      return "The resource is not in the cache and may not be loaded from the network.";
    default:
      return "unknown error";
  }
}

}  // namespace

base::Error makeURLError(int64_t code, std::string_view failingURL) {
  auto userInfo = base::Dictionary::make();
  userInfo->set(base::kLocalizedDescriptionKey, describe(code));
  // With an empty address the key is left out altogether, so failingHost() stops at its lookup
  // instead of parsing an empty text.
  if (!failingURL.empty()) userInfo->set(kURLErrorFailingURLStringErrorKey, failingURL);
  return base::Error(kURLErrorDomain, code, userInfo);
}

base::Error makeProxyRefusedError(std::string_view proxy, int status, std::string_view reason,
                                  std::string_view failingURL) {
  std::string answer = std::to_string(status);
  // The space is added only together with a reason: 403 with "Forbidden" gives "403 Forbidden",
  // 403 alone gives "403".
  if (!reason.empty()) answer.append(" ").append(reason);
  auto userInfo = base::Dictionary::make();
  userInfo->set(base::kLocalizedDescriptionKey,
                "The proxy " + std::string(proxy) + " refused the connection (" + answer + ").");
  if (!failingURL.empty()) userInfo->set(kURLErrorFailingURLStringErrorKey, failingURL);
  // The code is the same for every refusal; the proxy's status survives only inside the
  // description text.
  return base::Error(kCFErrorDomainCFNetwork, kCFErrorHTTPProxyConnectionFailure, userInfo);
}

std::string failingHost(const base::Error& error) {
  const base::DictionaryRef& userInfo = error.userInfo();
  if (!userInfo) return {};
  const base::Value* value = userInfo->find(kURLErrorFailingURLStringErrorKey);
  // A missing key and a value that yields no string both end as nullopt, so one check covers them.
  std::optional<std::string_view> text = value ? value->asString() : std::nullopt;
  if (!text) return {};
  std::optional<URL> url = URL::parse(*text);
  return url ? url->host() : std::string();
}

}  // namespace portico::platform::net
