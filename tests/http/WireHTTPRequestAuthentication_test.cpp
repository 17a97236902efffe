/*
 * Drives the request engine's Basic, Digest and NTLM answers against loopback servers that check
 * the credentials themselves, so a test sees what was really sent and not only how the request
 * ended. A handler returns a challenge until the header satisfies it; the tests then read the
 * body, the error code and the number of requests served, which tells a preemptive answer from a
 * challenged one. Accepted credentials go into the session store of the request's context, and
 * later requests may take them from there. Tests that must start from nothing therefore clear the
 * session or switch session persistence off. The last tests fill the store and the credential
 * storage by hand to pin down which source wins.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "base/Base64.h"
#include "base/Hex.h"
#include "base/Text.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/crypto/Digest.h"
#include "platform/net/HTTPAuthentication.h"
#include "platform/storage/fake/FakeURLCredentialStorage.h"
#include "tests/http/WireHTTPRequestFixture.h"
#include "tests/support/Assertions.h"

namespace portico::http {
namespace {

using platform::net::HTTPAuthentication;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// Builds a refusal whose header name and reason follow from the status. 401 gives
// "WWW-Authenticate"; any other status takes the proxy form, so 407 is the one other value that
// makes a consistent response. The body "denied" differs from what the accepting handlers return,
// so a refusal cannot pass for a success.
ScriptedResponse challenge(std::string field, int status = 401) {
  ScriptedResponse r = ScriptedResponse::ok("denied");
  r.status = status;
  r.reason = status == 401 ? "Unauthorized" : "Proxy Authentication Required";
  r.headers = {{status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate", std::move(field)}};
  return r;
}

// A server that wants Basic credentials `user`:`password` in realm "r" on every path.
void requireBasic(LoopbackHttpServer& server, std::string user, std::string password) {
  // The expected header value is computed once and owned by the handler, which outlives this
  // function's parameters. The comparison is on the whole value, so a missing header and a wrong
  // password both end in the same challenge.
  server.setHandler([expected = basicValue(user, password)](const RecordedRequest& r) {
    if (r.header("Authorization") == expected) return ScriptedResponse::ok("welcome " + r.path());
    return challenge("Basic realm=\"r\"");
  });
}

TEST_F(WireHTTPRequestTest, BasicFromTheURLThenFromTheSessionWithoutAChallenge) {
  LoopbackHttpServer server;
  requireBasic(server, "ann", "s3cret");
  std::string url = server.url("/a");
  url.insert(url.find("//") + 2, "ann:s3cret@");
  auto first = request(url);
  ASSERT_TRUE(runToEnd(first));
  EXPECT_EQ(first->responseStatusCode(), 200);
  EXPECT_EQ(bodyText(first->responseData()), "welcome /a");
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_FALSE(server.requests()[0].header("Authorization"));
  EXPECT_EQ(first->authenticationScheme(), "Basic");
  EXPECT_EQ(first->authenticationRealm(), "r");
  EXPECT_EQ(WireHTTPRequest::sessionCredentialsStore().size(), 1u);

  // Another path on the same host, port and scheme: the session entry goes first.
  auto second = request(server.url("/b"));
  ASSERT_TRUE(runToEnd(second));
  EXPECT_EQ(bodyText(second->responseData()), "welcome /b");
  EXPECT_EQ(server.requestCount(), 3u);

  // A wrong password is answered once more and then fails with code 3.
  WireHTTPRequest::clearSession();
  auto wrong = request(server.url("/c"));
  wrong->setUsername("ann");
  wrong->setPassword("guess");
  ASSERT_TRUE(runToEnd(wrong));
  ASSERT_TRUE(wrong->error());
  EXPECT_EQ(wrong->error()->code(), kAuthenticationErrorType);
  EXPECT_EQ(wrong->error()->localizedDescription(), "Authentication needed");
  EXPECT_EQ(server.requestCount(), 5u);
}

// Naming the scheme up front lets the engine send the credentials with the first request. Three
// requests thus make three sends, where waiting for a challenge each time would have made six.
TEST_F(WireHTTPRequestTest, PreemptiveBasicIsNotedOnceAndReusedWithoutA401) {
  LoopbackHttpServer server;
  requireBasic(server, "bob", "pw");
  for (int i = 0; i < 3; ++i) {
    auto r = request(server.url("/p"));
    r->setUsername("bob");
    r->setPassword("pw");
    r->setAuthenticationScheme("Basic");
    ASSERT_TRUE(runToEnd(r));
    EXPECT_EQ(r->responseStatusCode(), 200);
  }
  EXPECT_EQ(server.requestCount(), 3u);  // never challenged
  // One entry however often the credentials were accepted, without an authentication object.
  auto store = WireHTTPRequest::sessionCredentialsStore();
  ASSERT_EQ(store.size(), 1u);
  EXPECT_FALSE(store[0]->authentication);
  EXPECT_EQ(store[0]->authenticationScheme, "Basic");

  // This request has no credentials of its own, so the header it sends can only come from the
  // session entry. That shows an entry without an authentication object is enough to answer before
  // a challenge.
  auto plain = request(server.url("/p"));
  ASSERT_TRUE(runToEnd(plain));
  EXPECT_EQ(plain->responseStatusCode(), 200);
  EXPECT_EQ(server.requests().back().header("Authorization"), basicValue("bob", "pw"));
  EXPECT_EQ(server.requestCount(), 4u);
}

TEST_F(WireHTTPRequestTest, ARequestKeepsToTheSessionOfItsOwnContext) {
  LoopbackHttpServer server;
  requireBasic(server, "ann", "pw");
  // A second context beside the installed one: what its requests learn stays in it.
  auto other = WireHTTPContext::create(context_->services());
  auto first = WireHTTPRequest::requestWithURL(platform::net::URL::parse(server.url("/a")), other);
  first->setUsername("ann");
  first->setPassword("pw");
  // Makes the first request wait for its 401, so it takes two sends. The second request must then
  // add just one to reach the expected 3, which proves that the other context's entry answered
  // without a challenge.
  first->setShouldPresentCredentialsBeforeChallenge(false);
  ASSERT_TRUE(runToEnd(first));
  EXPECT_EQ(first->responseStatusCode(), 200);
  EXPECT_EQ(other->sessionCredentials(false).size(), 1u);
  EXPECT_TRUE(WireHTTPRequest::sessionCredentialsStore().empty());

  // The other context's entry answers at once there; the installed context knows nothing.
  auto second = WireHTTPRequest::requestWithURL(platform::net::URL::parse(server.url("/b")), other);
  ASSERT_TRUE(runToEnd(second));
  EXPECT_EQ(bodyText(second->responseData()), "welcome /b");
  EXPECT_EQ(server.requestCount(), 3u);
  // Same server and same kind of URL, but made in the installed context. It has neither own
  // credentials nor a session entry, so the 401 ends it with the authentication error.
  auto installed = request(server.url("/c"));
  ASSERT_TRUE(runToEnd(installed));
  ASSERT_TRUE(installed->error());
  EXPECT_EQ(installed->error()->code(), kAuthenticationErrorType);
}

// The two servers differ only in port, which already makes them different origins. The first hop
// must carry the credentials and the second must not; the target server reports through its body
// whether it saw an Authorization header.
TEST_F(WireHTTPRequestTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  LoopbackHttpServer other;
  other.setHandler([](const RecordedRequest& r) {
    return r.header("Authorization") ? ScriptedResponse::ok("leaked")
                                     : ScriptedResponse::ok("clean");
  });
  LoopbackHttpServer server;
  server.route("/go", ScriptedResponse::redirect(302, other.url("/landing")));
  auto r = request(server.url("/go"));
  r->setUsername("u");
  r->setPassword("p");
  r->setAuthenticationScheme("Basic");
  ASSERT_TRUE(runToEnd(r));
  EXPECT_EQ(bodyText(r->responseData()), "clean");
  EXPECT_EQ(server.requests().back().header("Authorization"), basicValue("u", "p"));
  // Only the origin's answer is noted as having accepted the credentials.
  auto store = WireHTTPRequest::sessionCredentialsStore();
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store[0]->url->absoluteString(), server.url("/go"));
}

// --- Digest. ---

// The header a server (or, with `proxy`, a proxy) reads credentials from.
const char* credentialsField(bool proxy) { return proxy ? "Proxy-Authorization" : "Authorization"; }

// The request target without scheme and authority (a proxy gets absolute URLs).
std::string originForm(const std::string& target) {
  if (target.rfind("http://", 0) != 0) return target;
  size_t path = target.find('/', 7);
  return path == std::string::npos ? "/" : target.substr(path);
}

// A Digest server (RFC 7616, qop "auth") for `algorithm`, expecting user "Mufasa" with password
// "Circle of Life". Its first nonce is answered as stale once, so every client meets a second one.
// With `proxy` it answers as a proxy would (407, "Proxy-Authenticate").
class DigestServer {
 public:
  explicit DigestServer(std::string algorithm, bool proxy = false)
      : algorithm_(std::move(algorithm)), proxy_(proxy) {
    server_.setHandler([this](const RecordedRequest& r) { return answer(r); });
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  LoopbackHttpServer& server() { return server_; }
  // Decides in a fixed order. No usable Digest header, or one that fails a check, gets the first
  // nonce without the stale mark, so a wrong password is never told to try again with a new nonce.
  // A correct answer to the first nonce gets the second one marked stale, and only a correct
  // answer to the second is accepted. A client that starts without a header thus needs three
  // requests. It is also called directly, from the handler of another server.
  ScriptedResponse answer(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::string> auth = r.header(credentialsField(proxy_));
    if (!auth) return ask(nonces_[0], false);
    auto parsed = HTTPAuthentication::parseChallenges(*auth);
    if (parsed.size() != 1 || parsed[0].scheme != "Digest") return ask(nonces_[0], false);
    const auto& p = parsed[0];
    std::string nonce = p.param("nonce").value_or("");
    std::string uri = p.param("uri").value_or("");
    // Recomputes the response from the values the client sent, with the known user, realm and
    // password in the first hash and the method and uri in the last. A wrong password therefore
    // shows up only as a different final hash.
    std::string expected =
        h(h("Mufasa:test@portico:Circle of Life") + ":" + nonce + ":" + p.param("nc").value_or("") +
          ":" + p.param("cnonce").value_or("") + ":auth:" + h(r.method + ":" + uri));
    // A parameter the client left out compares unequal here, so it fails the check without being
    // read. The uri must equal the request target; for a proxy the path form of an absolute target
    // is accepted too, since a client may hash either.
    bool good = p.param("username") == "Mufasa" && p.param("realm") == "test@portico" &&
                (uri == r.target || (proxy_ && uri == originForm(r.target))) &&
                p.param("qop") == "auth" && p.param("opaque") == "op" &&
                p.param("algorithm") == algorithm_ && p.param("response") == expected;
    if (!good) return ask(nonces_[0], false);
    if (nonce == nonces_[0]) return ask(nonces_[1], true);  // expired: try the new nonce
    if (nonce != nonces_[1]) return ask(nonces_[1], false);
    return ScriptedResponse::ok("digest ok " + r.method + " " + r.body);
  }

 private:
  // Any algorithm name other than "SHA-256" is hashed with MD5, so a new name in the tests needs a
  // branch here.
  std::string h(const std::string& s) const {
    return base::toHex(algorithm_ == "SHA-256" ? platform::crypto::sha256(s)
                                               : platform::crypto::md5(s));
  }
  // Offers two qop values although answer() accepts only "auth", so the client has to pick that
  // one from the list. The algorithm and opaque value sent here are the ones answer() expects
  // back.
  ScriptedResponse ask(const std::string& nonce, bool stale) {
    return challenge(
        "Digest realm=\"test@portico\", qop=\"auth,auth-int\", algorithm=" + algorithm_ +
            ", nonce=\"" + nonce + "\", opaque=\"op\"" + (stale ? ", stale=true" : ""),
        proxy_ ? 407 : 401);
  }

  std::string algorithm_;
  bool proxy_;
  std::mutex mutex_;
  const std::string nonces_[2] = {"7ypf/xlj9XXwfDPEoM4URrv", "dcd98b7102dd2f0e8b11d0f600bfb0c0"};
  // Declared last and so destroyed first: its handler captures this object and uses the mutex and
  // nonces above.
  LoopbackHttpServer server_;
};

TEST_F(WireHTTPRequestTest, DigestAnswersStaleNoncesAndRefusesAWrongPassword) {
  for (const char* algorithm : {"MD5", "SHA-256"}) {
    SCOPED_TRACE(algorithm);
    DigestServer server(algorithm);
    auto get = request(server.url("/dir/index.html?x=1"));
    get->setUsername("Mufasa");
    get->setPassword("Circle of Life");
    ASSERT_TRUE(runToEnd(get));
    EXPECT_EQ(bodyText(get->responseData()), "digest ok GET ");
    EXPECT_EQ(get->authenticationScheme(), "Digest");
    EXPECT_EQ(server.server().requestCount(), 3u);  // challenge, stale nonce, accepted

    auto post = request(server.url("/form"));
    post->setUsername("Mufasa");
    post->setPassword("Circle of Life");
    post->appendPostData(base::Bytes{'k', '=', 'v'});
    // Keeps the entry left by the GET out of play, so the POST has to answer the challenges itself
    // and resend its body with the accepted answer.
    post->setUseSessionPersistence(false);
    ASSERT_TRUE(runToEnd(post));
    EXPECT_EQ(bodyText(post->responseData()), "digest ok POST k=v");

    auto wrong = request(server.url("/dir/index.html"));
    wrong->setUsername("Mufasa");
    wrong->setPassword("Circle of Death");
    // With session persistence on, the correct password stored by the GET could answer in place of
    // the wrong one.
    wrong->setUseSessionPersistence(false);
    ASSERT_TRUE(runToEnd(wrong));
    ASSERT_TRUE(wrong->error());
    EXPECT_EQ(wrong->error()->code(), kAuthenticationErrorType);
    WireHTTPRequest::clearSession();
  }
}

// --- NTLM. ---

struct NtlmFields {
  std::string user, domain;
  base::Bytes nt;
};

// Keeps the low byte of each two-byte unit and drops the high one, so the bytes 'C', 0, 'O', 0
// become "CO". An odd last byte is ignored.
std::string fromUtf16le(const base::Bytes& b) {
  std::string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) out += static_cast<char>(b[i]);  // ASCII names
  return out;
}

// Reads four bytes, lowest first, without a range check, so the caller must have made sure they
// are there. The top byte is widened to unsigned before the shift because a value of 0x80 or more
// moved up by 24 bits would not fit a signed int.
uint32_t le32(const base::Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Reads a descriptor at `at`, with a two-byte length first and a four-byte offset from `at` + 4,
// and copies the range it names. The offset is checked first so that the subtraction cannot wrap.
// In a message of 100 bytes, offset 80 with length 24 is refused, as only 20 bytes remain. The
// descriptor itself must lie within the message.
std::optional<base::Bytes> field(const base::Bytes& m, size_t at) {
  uint16_t length = static_cast<uint16_t>(m[at] | m[at + 1] << 8);
  uint32_t offset = le32(m, at + 4);
  if (offset > m.size() || length > m.size() - offset) return std::nullopt;
  return base::Bytes(m.begin() + offset, m.begin() + offset + length);
}

// An NTLM server that checks NTLMv2 responses for "alice" / "wonderland" in domain "CORP",
// and that the three legs of a handshake come on one connection. With `alwaysRefuse` it answers
// every authenticate message with a fresh challenge; with `proxy` it answers as a proxy would.
class NtlmServer {
 public:
  explicit NtlmServer(bool alwaysRefuse = false, bool proxy = false)
      : alwaysRefuse_(alwaysRefuse), proxy_(proxy) {
    server_.setHandler([this](const RecordedRequest& r) { return answer(r); });
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  int handshakeConnectionChanges() const { return changes_; }
  const base::Bytes& serverChallenge() const { return challenge_; }

  ScriptedResponse answer(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hides the free function of the same name within this method, so that each refusal below gets
    // the status for a server or a proxy. The full name in the body is what still reaches the free
    // function.
    auto challenge = [this](std::string field) {
      return portico::http::challenge(std::move(field), proxy_ ? 407 : 401);
    };
    std::string auth = r.header(credentialsField(proxy_)).value_or("");
    if (auth.rfind("NTLM ", 0) != 0) return challenge("NTLM");
    base::Bytes m = base::base64DecodeLenient(auth.substr(5));
    // Twelve bytes cover the 8-byte signature, its closing zero included, and the message type
    // read from offset 8.
    if (m.size() < 12 || std::memcmp(m.data(), "NTLMSSP\0", 8) != 0) return challenge("NTLM");
    uint32_t type = le32(m, 8);
    if (type == 1) {
      // The handshake is tied to the connection its first message came on. A third message on
      // another connection is counted below but not refused for it, so the tests must check the
      // counter.
      connection_ = r.connection;
      // Type 2: target info with the NetBIOS domain and the end marker.
      base::Bytes info = {2, 0, 8, 0, 'C', 0, 'O', 0, 'R', 0, 'P', 0, 0, 0, 0, 0};
      base::Bytes t2(48, 0);
      std::memcpy(t2.data(), "NTLMSSP\0", 8);
      t2[8] = 2;
      t2[20] = 0x05;
      t2[21] = 0x82;
      t2[22] = 0x89;
      t2[23] = 0xa2;
      std::memcpy(t2.data() + 24, challenge_.data(), 8);
      // The info length, 16, is written twice and its offset is 48, the size of the fixed part it
      // is appended to. Only the low byte of each number is set, so the info has to stay below 256
      // bytes.
      t2[40] = static_cast<uint8_t>(info.size());
      t2[42] = static_cast<uint8_t>(info.size());
      t2[44] = 48;
      t2.insert(t2.end(), info.begin(), info.end());
      return challenge("NTLM " + base::base64Encode(t2));
    }
    // The descriptors read next end at byte 44, so 64 bytes are more than enough to read them; the
    // ranges they name are checked by field().
    if (type != 3 || m.size() < 64) return challenge("NTLM");
    if (r.connection != connection_) ++changes_;
    auto nt = field(m, 20), domain = field(m, 28), user = field(m, 36);
    // The first 16 bytes of the response are the proof and the rest is the client's blob, so
    // anything shorter could not be split below. A server that always refuses also turns the
    // client away here, with a bare "NTLM" that carries no challenge data.
    if (!nt || !domain || !user || nt->size() < 16 || alwaysRefuse_) return challenge("NTLM");
    std::string u = fromUtf16le(*user), d = fromUtf16le(*domain);
    // NTLMv2: HMAC-MD5 keyed with HMAC-MD5(MD4(password), upper(user) + domain) over the
    // server challenge and the client's blob.
    base::Bytes pw = {'w', 0, 'o', 0, 'n', 0, 'd', 0, 'e', 0,
                      'r', 0, 'l', 0, 'a', 0, 'n', 0, 'd', 0};
    base::Bytes id;
    // Only the user name is put in upper case; the domain goes in as the client sent it. "alice"
    // and "CORP" give "ALICECORP", which becomes 18 bytes with a zero after each letter.
    for (char c : base::text::toUpper(u) + d) {
      id.push_back(static_cast<uint8_t>(c));
      id.push_back(0);
    }
    base::Bytes key = platform::crypto::hmacMd5(platform::crypto::md4(pw), id);
    // A copy, since the blob is appended to it and the same server challenge must serve the next
    // handshake.
    base::Bytes data = challenge_;
    data.insert(data.end(), nt->begin() + 16, nt->end());
    base::Bytes proof = platform::crypto::hmacMd5(key, data);
    if (u != "alice" || d != "CORP" || !std::equal(proof.begin(), proof.end(), nt->begin())) {
      return challenge("NTLM");
    }
    return ScriptedResponse::ok("ntlm ok " + r.method + " " + r.body);
  }

 private:
  bool alwaysRefuse_;
  bool proxy_;
  std::mutex mutex_;
  int connection_ = 0;
  int changes_ = 0;
  base::Bytes challenge_ = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  LoopbackHttpServer server_;
};

TEST_F(WireHTTPRequestTest, NtlmGetAndPostOnOneConnectionWithTheDomainSplitOff) {
  NtlmServer server;
  auto get = request(server.url("/n"));
  get->setUsername("alice");
  get->setPassword("wonderland");
  get->setDomain("CORP");
  ASSERT_TRUE(runToEnd(get));
  EXPECT_EQ(bodyText(get->responseData()), "ntlm ok GET ");
  // The first send carries no credentials and is not a retry; the two counted are the opening
  // message and the one that answers the server's challenge.
  EXPECT_EQ(get->authenticationRetryCount(), 2);
  EXPECT_FALSE(get->authenticationRealm());

  auto post = request(server.url("/n"));
  // Here the domain comes in front of the user name and setDomain is not called. The server
  // accepts only "alice" in "CORP", so success shows that the engine split the name at the
  // backslash.
  post->setUsername("CORP\\alice");
  post->setPassword("wonderland");
  post->setUseSessionPersistence(false);
  post->appendPostData(base::Bytes{'b', 'o', 'd', 'y'});
  ASSERT_TRUE(runToEnd(post));
  EXPECT_EQ(bodyText(post->responseData()), "ntlm ok POST body");
  EXPECT_EQ(server.handshakeConnectionChanges(), 0);
}

// The request is challenged for having no credentials, then with the challenge data, then once
// more after its full answer. The third one has to end the request, or it would go round forever
// against a server like this.
TEST_F(WireHTTPRequestTest, NtlmChallengedAThirdTimeNeedsAuthentication) {
  NtlmServer server(/*alwaysRefuse=*/true);
  auto r = request(server.url("/n"));
  r->setUsername("alice");
  r->setPassword("wonderland");
  r->setDomain("CORP");
  ASSERT_TRUE(runToEnd(r));
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->code(), kAuthenticationErrorType);
  EXPECT_EQ(r->error()->localizedDescription(), "Authentication needed");
}

TEST_F(WireHTTPRequestTest, DigestThenNtlmOnOneServerRoundAfterRound) {
  // One server (or proxy) that speaks Digest with a stale first nonce on "/digest" and NTLM on
  // "/ntlm". Every challenge arrives on a new stream, which may be made where an earlier one was
  // freed; the engine must take each response's challenge all the same.
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "proxy" : "server");
    DigestServer digest("MD5", proxy);
    NtlmServer ntlm(false, proxy);
    LoopbackHttpServer server;
    server.setHandler([&](const RecordedRequest& r) {
      return originForm(r.target).rfind("/ntlm", 0) == 0 ? ntlm.answer(r) : digest.answer(r);
    });
    auto make = [&](const std::string& path, const char* user, const char* password) {
      auto r = request(proxy ? "http://origin.test" + path : server.url(path));
      if (proxy) {
        r->setProxyHost("127.0.0.1");
        r->setProxyPort(server.port());
        r->setProxyUsername(user);
        r->setProxyPassword(password);
        r->setProxyDomain("CORP");
        // The proxy session store knows one set of credentials per proxy; these two users would
        // take each other's. Every request answers its challenges afresh.
        r->setUseSessionPersistence(false);
      } else {
        r->setUsername(user);
        r->setPassword(password);
        r->setDomain("CORP");
      }
      return r;
    };
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(round);
      auto d = make("/digest?round=" + std::to_string(round), "Mufasa", "Circle of Life");
      ASSERT_TRUE(runToEnd(d));
      ASSERT_FALSE(d->error()) << d->error()->localizedDescription();
      EXPECT_EQ(bodyText(d->responseData()), "digest ok GET ");
      auto n = make("/ntlm?round=" + std::to_string(round), "alice", "wonderland");
      // Odd rounds send a body, so the handshake is tried both as GET and as POST, where the body
      // must arrive with the accepted answer.
      if (round % 2) n->appendPostData(base::Bytes{'b', 'o', 'd', 'y'});
      ASSERT_TRUE(runToEnd(n));
      ASSERT_FALSE(n->error()) << n->error()->localizedDescription();
      EXPECT_EQ(bodyText(n->responseData()), round % 2 ? "ntlm ok POST body" : "ntlm ok GET ");
    }
    EXPECT_EQ(ntlm.handshakeConnectionChanges(), 0);
    WireHTTPRequest::clearSession();
  }
}

TEST_F(WireHTTPRequestTest, SynchronousRequestWithoutCredentialsFailsAtOnce) {
  LoopbackHttpServer server;
  requireBasic(server, "u", "p");
  bool asked = false;
  auto delegate = std::make_shared<WireHTTPRequestDelegate>();
  delegate->authenticationNeededForRequest = [&](WireHTTPRequest&) { asked = true; };
  auto r = request(server.url("/s"));
  r->setDelegate(delegate);
  r->setShouldPresentAuthenticationDialog(true);
  r->startSynchronous();
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->code(), kAuthenticationErrorType);
  // Gives the main loop time to run, so that a delegate call queued late would still be noticed by
  // the check below.
  settle(0.05);
  EXPECT_FALSE(asked);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(WireHTTPRequestTest, DelegateSuppliesCredentialsOrCancels) {
  LoopbackHttpServer server;
  requireBasic(server, "d", "pw");
  for (bool supply : {true, false}) {
    SCOPED_TRACE(supply);
    int blockCalls = 0;
    auto delegate = std::make_shared<WireHTTPRequestDelegate>();
    // The handler must end in one of two calls: one sends the request again with the credentials
    // just set, the other gives up with the authentication error.
    delegate->authenticationNeededForRequest = [&](WireHTTPRequest& r) {
      EXPECT_TRUE(context_->services().mainRunLoop->isCurrentThread());
      if (supply) {
        r.setUsername("d");
        r.setPassword("pw");
        r.retryUsingSuppliedCredentials();
      } else {
        r.cancelAuthentication();
      }
    };
    auto r = request(server.url("/q"));
    r->setDelegate(delegate);
    r->setAuthenticationNeededBlock([&] { ++blockCalls; });  // the delegate method wins
    ASSERT_TRUE(runToEnd(r));
    EXPECT_EQ(blockCalls, 0);
    if (supply) {
      EXPECT_EQ(bodyText(r->responseData()), "welcome /q");
    } else {
      ASSERT_TRUE(r->error());
      EXPECT_EQ(r->error()->code(), kAuthenticationErrorType);
    }
    // The credentials accepted in the first pass would otherwise answer for the second, and its
    // delegate would have nothing to cancel.
    WireHTTPRequest::clearSession();
  }
}

}  // namespace
}  // namespace portico::http

namespace portico::http {
namespace {

// Makes a new dictionary on each call, so two results with the same user and password are equal
// but not the same object. The session store test relies on that difference.
base::DictionaryRef credentialsOf(const std::string& user, const std::string& password) {
  return base::Dictionary::make(
      {{platform::net::kCFHTTPAuthenticationUsername, base::Value(user)},
       {platform::net::kCFHTTPAuthenticationPassword, base::Value(password)}});
}

// Builds a session entry as if its credentials had already answered a Basic challenge. The
// parameter `realm` sets only the entry's own realm; the authentication object is always made from
// a challenge for realm "r". Left out, it gives an entry without a realm.
WireSessionCredentialsRef entryFor(const std::string& url, const std::string& user,
                                   std::optional<std::string> realm = std::nullopt) {
  auto e = std::make_shared<WireSessionCredentials>();
  e->credentials = credentialsOf(user, "pw");
  e->url = platform::net::URL::parse(url);
  e->authenticationScheme = "Basic";
  e->authenticationRealm = std::move(realm);
  platform::net::HTTPResponseHead head;
  head.statusCode = 401;
  head.headers = {{"WWW-Authenticate", "Basic realm=\"r\""}};
  e->authentication = HTTPAuthentication::createFromResponse(head);
  return e;
}

// A server that challenges for Basic in realm "r" and accepts any credentials, recording them.
void acceptAnyBasic(LoopbackHttpServer& server) {
  // The Authorization value comes back as the body, so a test can tell which of several possible
  // credentials was sent.
  server.setHandler([](const RecordedRequest& r) {
    if (auto a = r.header("Authorization")) return ScriptedResponse::ok(*a);
    return challenge("Basic realm=\"r\"");
  });
}

TEST_F(WireHTTPRequestTest, CredentialSourcesInTheirOrder) {
  auto storage = std::make_shared<platform::FakeURLCredentialStorage>();
  WireHTTPContext::Services services = context_->services();
  services.credentialStorage = storage;
  // The storage is part of the services a context is created with, so the fixture's context is
  // replaced by one that has the fake, and installed for the requests made below.
  context_ = WireHTTPContext::create(services);
  WireHTTPContext::install(context_);
  LoopbackHttpServer server;
  acceptAnyBasic(server);
  const int port = server.port();
  ASSERT_TRUE(storage->setDefaultCredential({"kept", "pw"}, {"127.0.0.1", port, "http", "r"}));

  struct Case {
    const char* name;
    std::string userInfo;  // written into the URL
    std::optional<std::string> user, password;
    bool keychain;
    std::string sent;  // "" for a failure with code 3
  } cases[] = {
      {"URL beats the request", "url:pw@", "own", "pw", false, basicValue("url", "pw")},
      {"the request's own", "", "own", "pw", false, basicValue("own", "pw")},
      {"a user without password falls through to the store", "", "own", std::nullopt, true,
       basicValue("kept", "pw")},
      {"the store only with keychain persistence", "", std::nullopt, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = server.url("/s");
    // An empty userInfo leaves the URL as it was.
    url.insert(url.find("//") + 2, c.userInfo);
    auto r = request(url);
    r->setUsername(c.user);
    r->setPassword(c.password);
    r->setUseKeychainPersistence(c.keychain);
    // Otherwise the credentials accepted in one case would answer for the next, as all cases use
    // the same server.
    r->setUseSessionPersistence(false);
    // The counter runs on across the cases, so the failing case compares it with its value from
    // just before the request.
    int lookups = storage->lookups();
    ASSERT_TRUE(runToEnd(r));
    if (c.sent.empty()) {
      ASSERT_TRUE(r->error());
      EXPECT_EQ(r->error()->code(), kAuthenticationErrorType);
      EXPECT_EQ(storage->lookups(), lookups);  // never looked
    } else {
      EXPECT_EQ(bodyText(r->responseData()), c.sent);
    }
  }
  // Credentials that worked with keychain persistence are kept for the protection space.
  auto saving = request(server.url("/t"));
  saving->setUsername("new");
  saving->setPassword("pw2");
  saving->setUseKeychainPersistence(true);
  ASSERT_TRUE(runToEnd(saving));
  // The lookup uses the same host, port, scheme and realm under which "kept" was stored at the
  // start, so finding "new" shows that the old default was replaced.
  auto kept = storage->defaultCredential({"127.0.0.1", port, "http", "r"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->user, "new");
  EXPECT_EQ(kept->password, "pw2");
}

TEST_F(WireHTTPRequestTest, SessionStoreMatching) {
  LoopbackHttpServer server;
  acceptAnyBasic(server);
  const std::string base = server.url("");
  const std::string portless = "http://127.0.0.1/a";
  struct Case {
    const char* name;
    std::vector<WireSessionCredentialsRef> entries;
    std::string path;
    std::optional<std::string> ownUser;
    std::string expectedUser;  // "" when no entry may be used (the challenge then fails)
  } cases[] = {
      {"the exact URL beats an older entry for the host",
       {entryFor(base + "/other", "older"), entryFor(base + "/a", "exact")},
       "/a",
       {},
       "exact"},
      {"the oldest entry for the host, port and scheme",
       {entryFor(base + "/x", "first"), entryFor(base + "/y", "second")},
       "/a",
       {},
       "first"},
      {"an entry without a port is not used for a URL with one",
       {entryFor(portless, "np")},
       "/a",
       {},
       ""},
      {"the request's own user must match", {entryFor(base + "/a", "someone")}, "/a", "me", ""},
      {"a realm-less entry serves a realm", {entryFor(base + "/a", "any")}, "/a", {}, "any"},
      {"another realm does not", {entryFor(base + "/a", "elsewhere", "other")}, "/a", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must see only its own entries, in the order it lists them, because the oldest
    // match is what some cases test.
    WireHTTPRequest::clearSession();
    for (const auto& e : c.entries)
      WireHTTPRequest::storeAuthenticationCredentialsInSessionStore(e);
    auto r = request(server.url(c.path));
    // Only after the challenge is the realm known: the store is searched then.
    r->setShouldPresentCredentialsBeforeChallenge(false);
    if (c.ownUser) {
      r->setUsername(*c.ownUser);
      r->setPassword("pw");
    }
    ASSERT_TRUE(runToEnd(r));
    if (c.expectedUser.empty()) {
      // Nothing from the store: the own credentials (when given) answer the challenge.
      if (c.ownUser) {
        EXPECT_EQ(bodyText(r->responseData()), basicValue(*c.ownUser, "pw"));
      } else {
        ASSERT_TRUE(r->error());
      }
    } else {
      EXPECT_EQ(bodyText(r->responseData()), basicValue(c.expectedUser, "pw"));
    }
  }

  // Storing the same credentials object again moves its entry to the end; clearing the session
  // empties the server list and keeps the proxy list.
  WireHTTPRequest::clearSession();
  auto a = entryFor(base + "/a", "a"), b = entryFor(base + "/b", "b");
  WireHTTPRequest::storeAuthenticationCredentialsInSessionStore(a);
  WireHTTPRequest::storeAuthenticationCredentialsInSessionStore(b);
  // A different entry object that shares the credentials object of the first, which is what the
  // store matches on. The list goes from a, b to b, again: the old entry is gone, the size stays 2
  // and the changed scheme comes with the new entry.
  auto again = std::make_shared<WireSessionCredentials>(*a);
  again->authenticationScheme = "Digest";
  WireHTTPRequest::storeAuthenticationCredentialsInSessionStore(again);
  auto store = WireHTTPRequest::sessionCredentialsStore();
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store[0], b);
  EXPECT_EQ(store[1], again);
  WireHTTPRequest::removeAuthenticationCredentialsFromSessionStore(credentialsOf("a", "pw"));
  EXPECT_EQ(WireHTTPRequest::sessionCredentialsStore().size(), 2u);  // equal, not the same
  // A proxy entry is described by host and port and not by a URL, and it goes into a list of its
  // own.
  auto proxyEntry = std::make_shared<WireSessionCredentials>();
  proxyEntry->credentials = credentialsOf("p", "pw");
  proxyEntry->host = "proxy.test";
  proxyEntry->port = 3128;
  WireHTTPRequest::storeProxyAuthenticationCredentialsInSessionStore(proxyEntry);
  WireHTTPRequest::clearSession();
  EXPECT_TRUE(WireHTTPRequest::sessionCredentialsStore().empty());
  EXPECT_EQ(WireHTTPRequest::sessionProxyCredentialsStore().size(), 1u);
}

}  // namespace
}  // namespace portico::http
