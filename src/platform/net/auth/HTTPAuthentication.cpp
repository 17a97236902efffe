// Challenge parsing and the Basic, Digest and NTLM schemes.
#include "platform/net/HTTPAuthentication.h"

#include <chrono>
#include <cstdio>

#include "base/Base64.h"
#include "base/Hex.h"
#include "base/Text.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/net/auth/NTLM.h"

namespace portico::platform::net {
namespace {

// Leaves out white space, commas, quotes and '=', so a scheme or parameter name ends exactly where
// parseChallenges has to look for a separator.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// Differs from the token set mainly by '/', which base64 text may hold. '=' is absent because it
// is only padding at the end, and parseChallenges takes it up separately.
bool isToken68Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~+/").find(c) != std::string_view::npos;
}

// Text inside a quoted string: '"' and '\' escaped.
std::string quotedString(std::string_view s) {
  // A value such as a"b comes out as "a\"b", outer quotes included, so a user name or realm cannot
  // end its own field early.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Gives an empty string both for a missing key and for a value that is not a string, so
// applyCredentials can treat the account domain as optional.
std::string stringValue(const base::Dictionary& d, const char* key) {
  const base::Value* v = d.find(key);
  return v && v->asString() ? std::string(*v->asString()) : std::string();
}

// Tenths of microseconds since 1601-01-01, as NTLM counts time.
uint64_t fileTimeNow() {
  auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The first constant is the number of seconds from 1601 to 1970, brought to microseconds before
  // the sum; the final factor turns microseconds into tenths. The Unix epoch itself comes out as
  // 116444736000000000.
  return (static_cast<uint64_t>(since1970.count()) + 11644473600ULL * 1000000ULL) * 10;
}

}  // namespace

// The comparison is exact, and parseChallenges stores names in lower case, so callers must ask in
// lower case. The first of several equal names wins. An absent parameter gives nullopt, which
// callers can tell from one sent with an empty value.
std::optional<std::string> HTTPAuthentication::Challenge::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// One cursor runs over the field, and each token is classed by what follows it. In `Basic
// realm="a", NTLM` the word Basic has no '=' after it and opens a challenge, realm has one and
// joins that challenge, and NTLM opens the second. The comma alone cannot decide this, since it
// separates both parameters and challenges.
std::vector<HTTPAuthentication::Challenge> HTTPAuthentication::parseChallenges(
    std::string_view value) {
  std::vector<Challenge> out;
  size_t i = 0;
  const size_t n = value.size();
  auto skipSpace = [&] {
    while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  // Returns an empty string and leaves the cursor in place when no token character stands there.
  auto readToken = [&] {
    size_t start = i;
    while (i < n && isTokenChar(value[i])) ++i;
    return std::string(value.substr(start, i - start));
  };
  bool afterScheme = false;  // right after a scheme and its white space, before any comma
  while (i < n) {
    skipSpace();
    if (i < n && value[i] == ',') {
      ++i;
      afterScheme = false;
      continue;
    }
    if (i >= n) break;
    size_t start = i;
    std::string token = readToken();
    // The cursor is on something other than a comma here, so the skip moves at least one character
    // and the outer loop cannot stall.
    if (token.empty()) {
      // Not a token: a malformed piece; skip to the next comma.
      while (i < n && value[i] != ',') ++i;
      continue;
    }
    size_t afterToken = i;
    skipSpace();
    bool equals = i < n && value[i] == '=';
    size_t j = i + 1;
    while (equals && j < n && (value[j] == ' ' || value[j] == '\t')) ++j;
    // An '=' makes a parameter only when a value follows. In "abc==" a second '=' follows, and in
    // "abc=" the end or a comma does, so both are read as base64 padding. White space around the
    // '=' is accepted.
    bool param = equals && j < n && value[j] != '=' && value[j] != ',';
    if (param && !out.empty()) {
      // name=value of the current challenge.
      i = j;
      std::string v;
      if (value[i] == '"') {
        ++i;
        while (i < n && value[i] != '"') {
          // The backslash is dropped and the character after it taken as it is, so an escaped
          // quote does not end the value. A backslash that is the very last character of the field
          // is kept.
          if (value[i] == '\\' && i + 1 < n) ++i;
          v += value[i++];
        }
        // A value whose quote is never closed runs to the end of the field, where there is nothing
        // left to step over.
        if (i < n) ++i;  // the closing quote
      } else {
        size_t vs = i;
        while (i < n && value[i] != ',' && value[i] != ' ' && value[i] != '\t') ++i;
        v = std::string(value.substr(vs, i - vs));
      }
      // Names are lowered here because param() compares exactly; values keep their case, which
      // matters for nonces and realms.
      out.back().params.emplace_back(base::text::toLower(token), std::move(v));
      afterScheme = false;
      continue;
    }
    // The scan goes back to the start of the token because readToken stops at '/'. For "NTLM
    // ab/c==" it read only "ab"; the wider set takes "ab/c" and the padding loop adds "==".
    if (afterScheme && !out.empty()) {
      // A token68 right after the scheme.
      i = start;
      while (i < n && isToken68Char(value[i])) ++i;
      while (i < n && value[i] == '=') ++i;
      out.back().token68 = std::string(value.substr(start, i - start));
      afterScheme = false;
      continue;
    }
    // A new challenge.
    i = afterToken;
    out.push_back(Challenge{token, {}, {}});
    skipSpace();
    // A scheme followed by a comma or by the end has no token68, so the next token must be judged
    // as a parameter or a new scheme.
    afterScheme = i < n && value[i] != ',';
    // Reached only while the list is empty: once a challenge exists, the same text is taken above
    // as one of its parameters.
    if (param) {
      // "scheme=..." cannot start a challenge: drop it.
      out.pop_back();
      while (i < n && value[i] != ',') ++i;
    }
  }
  return out;
}

// Ranks each challenge and keeps the highest: Digest with SHA-256, Digest with MD5, NTLM, then
// Basic. Rank 0 marks one that cannot be answered, such as an unknown scheme. On equal ranks the
// earlier challenge stays. `scheme` is written only when a challenge is returned.
std::optional<HTTPAuthentication::Challenge> HTTPAuthentication::strongestChallenge(
    const std::vector<Challenge>& challenges, Scheme* scheme) {
  const Challenge* best = nullptr;
  int bestRank = 0;
  for (const Challenge& c : challenges) {
    int rank = 0;
    if (base::text::equalsIgnoringCase(c.scheme, "Digest")) {
      // A Digest challenge without these parameters counts as MD5 and as offering "auth"; without
      // the second default, a server that sends no qop would be passed over.
      std::string algorithm = base::text::toUpper(c.param("algorithm").value_or("MD5"));
      std::string qop = base::text::toLower(c.param("qop").value_or("auth"));
      bool auth = false;
      for (std::string_view q : {std::string_view(qop)}) {
        size_t at = 0;
        while (at <= q.size()) {
          size_t comma = q.find(',', at);
          std::string_view item =
              q.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
          while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
          while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
          // The whole item must match: "auth-int, auth" qualifies through its second item, while
          // "auth-int" alone does not.
          if (item == "auth") auth = true;
          if (comma == std::string_view::npos) break;
          at = comma + 1;
        }
      }
      // Any other algorithm, for example MD5-sess, leaves the rank at 0, so a weaker scheme in the
      // same response can still be chosen.
      if (c.param("nonce") && auth) {
        if (algorithm == "SHA-256") rank = 5;
        if (algorithm == "MD5") rank = 4;
      }
    } else if (base::text::equalsIgnoringCase(c.scheme, "NTLM")) {
      rank = 3;
    } else if (base::text::equalsIgnoringCase(c.scheme, "Basic")) {
      rank = 2;
    }
    if (rank > bestRank) {
      best = &c;
      bestRank = rank;
    }
  }
  if (!best) return std::nullopt;
  *scheme = bestRank >= 4 ? Scheme::kDigest : bestRank == 3 ? Scheme::kNTLM : Scheme::kBasic;
  // `best` points into the caller's vector; returning a copy lets createFromResponse pass a
  // temporary list.
  return *best;
}

// Returns null unless the status is 401 or 407, the matching field is present and one of its
// challenges can be answered. The status also decides whether later responses are read from the
// proxy's field or the server's.
std::shared_ptr<HTTPAuthentication> HTTPAuthentication::createFromResponse(
    const HTTPResponseHead& head) {
  bool proxy = head.statusCode == 407;
  if (!proxy && head.statusCode != 401) return nullptr;
  std::optional<std::string> field =
      head.headerFieldValue(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
  if (!field) return nullptr;
  Scheme scheme;
  std::optional<Challenge> challenge = strongestChallenge(parseChallenges(*field), &scheme);
  if (!challenge) return nullptr;
  std::shared_ptr<HTTPAuthentication> auth(new HTTPAuthentication(scheme, proxy));
  switch (scheme) {
    case Scheme::kBasic:
      auth->realm_ = challenge->param("realm").value_or("");
      break;
    case Scheme::kDigest:
      auth->realm_ = challenge->param("realm").value_or("");
      auth->takeDigestChallenge(*challenge);
      break;
    case Scheme::kNTLM:
      // A first challenge carries no message; one that does is taken as the server's type 2.
      if (!challenge->token68.empty()) auth->stage_ = Stage::kSentNegotiate;
      // In kSentNegotiate this parses the token and moves to kGotNTLMChallenge, so the first
      // applyCredentials already sends the type 3 message. A token that does not parse still
      // yields an object, but one with its error set.
      auth->updateFromResponse(head);
      break;
  }
  return auth;
}

std::string HTTPAuthentication::method() const {
  switch (scheme_) {
    case Scheme::kBasic:
      return kCFHTTPAuthenticationSchemeBasic;
    case Scheme::kDigest:
      return kCFHTTPAuthenticationSchemeDigest;
    case Scheme::kNTLM:
      return kCFHTTPAuthenticationSchemeNTLM;
  }
  return {};
}

// Used for the first challenge and for a stale one. The nonce count restarts because it counts
// uses of one particular nonce. realm_ is not touched, so a refresh goes on hashing with the realm
// of the first challenge. False means that there is no usable nonce.
bool HTTPAuthentication::takeDigestChallenge(const Challenge& c) {
  nonce_ = c.param("nonce").value_or("");
  opaque_ = c.param("opaque").value_or("");
  algorithm_ = base::text::toUpper(c.param("algorithm").value_or("MD5"));
  qopAuth_ = c.param("qop").has_value();
  nonceCount_ = 0;
  stage_ = Stage::kChallenged;
  return !nonce_.empty();
}

// The first error stays. Once it is set, updateFromResponse ignores further responses and
// applyCredentials returns false, so a rejected object cannot be used again.
void HTTPAuthentication::reject(int64_t code) {
  if (!error_) error_ = base::Error::withDescription(kCFStreamErrorDomainHTTP, code, "");
}

// Judges the response to what applyCredentials last sent. A further challenge after
// kSentCredentials means refusal, except for a stale Digest nonce; in stages not tested below the
// call changes nothing.
void HTTPAuthentication::updateFromResponse(const HTTPResponseHead& head) {
  if (error_) return;
  std::optional<std::string> field =
      head.headerFieldValue(forProxy_ ? "Proxy-Authenticate" : "WWW-Authenticate");
  std::vector<Challenge> challenges = field ? parseChallenges(*field) : std::vector<Challenge>();
  const Challenge* same = nullptr;
  for (const Challenge& c : challenges) {
    if (base::text::equalsIgnoringCase(c.scheme, method())) {
      same = &c;
      break;
    }
  }
  switch (scheme_) {
    case Scheme::kBasic:
      if (stage_ == Stage::kSentCredentials) reject(kCFStreamErrorHTTPAuthenticationBadPassword);
      return;
    case Scheme::kDigest: {
      // A new nonce marked stale means the credentials were right; anything else rejects them.
      bool stale =
          same && base::text::equalsIgnoringCase(same->param("stale").value_or(""), "true");
      if (stale) {
        if (!takeDigestChallenge(*same)) reject(kCFStreamErrorHTTPAuthenticationTypeUnsupported);
      } else if (stage_ == Stage::kSentCredentials) {
        reject(kCFStreamErrorHTTPAuthenticationBadPassword);
      }
      return;
    }
    case Scheme::kNTLM: {
      if (stage_ == Stage::kSentNegotiate) {
        std::optional<base::Bytes> raw;
        // A bare "NTLM" in reply to the type 1 message has no token, so `raw` stays empty and the
        // exchange ends as unsupported, just as it does for a message that does not parse.
        if (same && !same->token68.empty()) raw = base::base64DecodeLenient(same->token68);
        std::optional<ntlm::ServerChallenge> parsed;
        if (raw) parsed = ntlm::parseChallengeMessage(*raw);
        if (!parsed) {
          reject(kCFStreamErrorHTTPAuthenticationTypeUnsupported);
          return;
        }
        ntlmServerChallenge_ = std::move(parsed->challenge);
        ntlmTargetInfo_ = std::move(parsed->targetInfo);
        ntlmFlags_ = parsed->flags;
        stage_ = Stage::kGotNTLMChallenge;
      } else if (stage_ == Stage::kSentCredentials) {
        reject(kCFStreamErrorHTTPAuthenticationBadPassword);
      }
      return;
    }
  }
}

// Writes the header and advances the stage together; each false return leaves both as they were.
// NTLM needs two calls with an updateFromResponse between them, and a call made while a reply is
// awaited returns false. User name and password are required even for the NTLM negotiate step,
// which does not use them.
bool HTTPAuthentication::applyCredentials(HTTPRequestMessage& message,
                                          const base::Dictionary& credentials) {
  if (error_) return false;
  const base::Value* user = credentials.find(kCFHTTPAuthenticationUsername);
  const base::Value* password = credentials.find(kCFHTTPAuthenticationPassword);
  if (!user || !user->asString() || !password || !password->asString()) return false;
  std::string u(*user->asString());
  std::string p(*password->asString());
  std::string value;
  switch (scheme_) {
    case Scheme::kBasic: {
      std::string plain = u + ":" + p;
      value = "Basic " + base::base64Encode(base::Bytes(plain.begin(), plain.end()));
      stage_ = Stage::kSentCredentials;
      break;
    }
    case Scheme::kDigest: {
      auto h = [&](std::string_view s) {
        return base::toHex(algorithm_ == "SHA-256" ? crypto::sha256(s) : crypto::md5(s));
      };
      std::string realm = realm_.value_or("");
      // The server hashes the method and target it receives, so neither may change in the message
      // after this call.
      std::string uri = message.target;
      std::string ha1 = h(u + ":" + realm + ":" + p);
      std::string ha2 = h(message.method + ":" + uri);
      value = "Digest username=" + quotedString(u) + ", realm=" + quotedString(realm) +
              ", nonce=" + quotedString(nonce_) + ", uri=" + quotedString(uri) + ", algorithm=" + algorithm_;
      if (qopAuth_) {
        char nc[9];
        // Raised before it is printed: the first use of a nonce sends "00000001", the second
        // "00000002". Eight digits and the terminator fill the buffer.
        std::snprintf(nc, sizeof nc, "%08x", ++nonceCount_);
        std::string cnonce = base::toHex(crypto::randomBytes(16));
        // The hash must cover the same count and client nonce that are sent below, or the server
        // cannot repeat it.
        std::string response = h(ha1 + ":" + nonce_ + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        value += ", response=" + quotedString(response) + ", qop=auth, nc=" + nc +
                 ", cnonce=" + quotedString(cnonce);
      } else {
        // Without qop the older form applies: no count and no client nonce, and nonceCount_ stays
        // unchanged.
        value += ", response=" + quotedString(h(ha1 + ":" + nonce_ + ":" + ha2));
      }
      if (!opaque_.empty()) value += ", opaque=" + quotedString(opaque_);
      stage_ = Stage::kSentCredentials;
      break;
    }
    case Scheme::kNTLM: {
      if (stage_ == Stage::kChallenged) {
        value = "NTLM " + base::base64Encode(ntlm::negotiateMessage());
        stage_ = Stage::kSentNegotiate;
      } else if (stage_ == Stage::kGotNTLMChallenge) {
        ntlm::ServerChallenge server{ntlmFlags_, ntlmServerChallenge_, ntlmTargetInfo_};
        value = "NTLM " +
                base::base64Encode(ntlm::authenticateMessage(
                    server, u, p, stringValue(credentials, kCFHTTPAuthenticationAccountDomain), "",
                    crypto::randomBytes(8), fileTimeNow()));
        stage_ = Stage::kSentCredentials;
      } else {
        return false;
      }
      break;
    }
  }
  message.setHeaderFieldValue(headerName(), value);
  return true;
}

}  // namespace portico::platform::net
