#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Value.h"
#include "platform/net/HTTPStream.h"

namespace portico::platform::net {

// Keys of a credentials dictionary (string values).
inline constexpr const char* kCFHTTPAuthenticationUsername = "kCFHTTPAuthenticationUsername";
inline constexpr const char* kCFHTTPAuthenticationPassword = "kCFHTTPAuthenticationPassword";
inline constexpr const char* kCFHTTPAuthenticationAccountDomain =
    "kCFHTTPAuthenticationAccountDomain";

// Scheme names as method() gives them.
inline constexpr const char* kCFHTTPAuthenticationSchemeBasic = "Basic";
inline constexpr const char* kCFHTTPAuthenticationSchemeDigest = "Digest";
inline constexpr const char* kCFHTTPAuthenticationSchemeNTLM = "NTLM";

// The domain of the error an invalid authentication gives, and its two rejection codes.
inline constexpr const char* kCFStreamErrorDomainHTTP = "kCFStreamErrorDomainHTTP";
inline constexpr int64_t kCFStreamErrorHTTPAuthenticationBadUserName = -1001;
inline constexpr int64_t kCFStreamErrorHTTPAuthenticationBadPassword = -1002;
// Any other reason the object cannot go on (a malformed follow-up challenge).
inline constexpr int64_t kCFStreamErrorHTTPAuthenticationTypeUnsupported = -1000;

// One authentication exchange with a server (401, WWW-Authenticate) or a proxy (407,
// Proxy-Authenticate). Made from the response that challenged, it takes the strongest scheme the
// response offers that it supports — Digest (RFC 7616; SHA-256 before MD5; qop "auth"), then NTLM
// (NTLMv2 only), then Basic — and applies credentials to the next request message as
// "Authorization" or "Proxy-Authorization". Every later response of the same exchange goes to
// updateFromResponse(): an NTLM type 2 message or a Digest challenge with stale=true carries the
// exchange on; a new challenge after credentials were sent means they were rejected and makes the
// object invalid with code -1002.
//
// Thread rule: one thread at a time (the thread of the request it serves). Shared because the
// session store keeps it beside the credentials it worked with.
class HTTPAuthentication {
 public:
  // The object for the challenge in `head` (status 401 or 407); null when the response has no
  // challenge with a supported scheme. Malformed challenges are skipped.
  static std::shared_ptr<HTTPAuthentication> createFromResponse(const HTTPResponseHead& head);

  // "Basic", "Digest" or "NTLM".
  std::string method() const;
  // The realm of the challenge; empty for NTLM, which has none.
  std::optional<std::string> realm() const { return realm_; }
  // True for NTLM: its credentials carry an account domain.
  bool requiresAccountDomain() const { return scheme_ == Scheme::kNTLM; }
  // True for every supported scheme.
  bool requiresUserNameAndPassword() const { return true; }
  // True for an object made from a 407 response.
  bool isForProxy() const { return forProxy_; }
  // False once the exchange cannot go on; error() then says why.
  bool isValid() const { return !error_.has_value(); }
  const std::optional<base::Error>& error() const { return error_; }

  // Takes the next response of this exchange (another 401 or 407 after credentials were applied).
  void updateFromResponse(const HTTPResponseHead& head);

  // Adds the authorisation field for `credentials` (kCFHTTPAuthenticationUsername, ...Password,
  // and for NTLM ...AccountDomain, "" when absent) to `message`, replacing one set before. False
  // when the object is invalid or the credentials lack a user name or password.
  bool applyCredentials(HTTPRequestMessage& message, const base::Dictionary& credentials);

  // --- Parts exposed for tests. ---

  // One challenge of a WWW-Authenticate or Proxy-Authenticate value.
  struct Challenge {
    std::string scheme;  // as written
    std::string token68;
    std::vector<std::pair<std::string, std::string>> params;  // names lower-cased
    std::optional<std::string> param(std::string_view name) const;
  };
  // The challenges of a field value (RFC 7235: challenges separated by commas, each a scheme with
  // a token68 or comma-separated auth-params, quoted strings unescaped). Values that came in
  // several fields arrive joined with ", ".
  static std::vector<Challenge> parseChallenges(std::string_view value);

 private:
  enum class Scheme { kBasic, kNTLM, kDigest };
  enum class Stage { kChallenged, kSentCredentials, kSentNegotiate, kGotNTLMChallenge };

  HTTPAuthentication(Scheme scheme, bool forProxy) : scheme_(scheme), forProxy_(forProxy) {}
  static std::optional<Challenge> strongestChallenge(const std::vector<Challenge>& challenges,
                                                     Scheme* scheme);
  bool takeDigestChallenge(const Challenge& c);
  void reject(int64_t code);
  std::string headerName() const { return forProxy_ ? "Proxy-Authorization" : "Authorization"; }

  Scheme scheme_;
  bool forProxy_;
  Stage stage_ = Stage::kChallenged;
  std::optional<std::string> realm_;
  std::optional<base::Error> error_;
  // Digest.
  std::string nonce_, opaque_, algorithm_;
  bool qopAuth_ = false;
  uint32_t nonceCount_ = 0;
  // NTLM: the server's type 2 message.
  base::Bytes ntlmServerChallenge_, ntlmTargetInfo_;
  uint32_t ntlmFlags_ = 0;
};

}  // namespace portico::platform::net
