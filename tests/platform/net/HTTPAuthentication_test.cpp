#include "platform/net/HTTPAuthentication.h"

#include <gtest/gtest.h>

#include "base/Hex.h"
#include "platform/net/auth/NTLM.h"

namespace portico::platform::net {
namespace {

HTTPResponseHead challengeHead(int status, std::string value) {
  HTTPResponseHead head;
  head.statusCode = status;
  head.headers = {{status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", std::move(value)}};
  return head;
}

base::DictionaryRef credentials(std::string user, std::string password, std::string domain = "") {
  return base::Dictionary::make({{kCFHTTPAuthenticationUsername, base::Value(user)},
                                 {kCFHTTPAuthenticationPassword, base::Value(password)},
                                 {kCFHTTPAuthenticationAccountDomain, base::Value(domain)}});
}

base::Bytes hex(std::string_view s) {
  base::Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(HTTPAuthenticationTest, ParsesChallengeLists) {
  // RFC 7235's example with a quoted pair, then token68 and parameter forms side by side.
  auto c = HTTPAuthentication::parseChallenges(
      "Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\"");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].scheme, "Newauth");
  EXPECT_EQ(c[0].param("title"), "Login to \"apps\"");
  EXPECT_EQ(c[0].param("type"), "1");
  EXPECT_EQ(c[1].scheme, "Basic");
  EXPECT_EQ(c[1].param("realm"), "simple");

  c = HTTPAuthentication::parseChallenges("NTLM TlRMTVNTUAACAAAA==, Basic REALM=x,NTLM");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].token68, "TlRMTVNTUAACAAAA==");
  EXPECT_EQ(c[1].param("realm"), "x");
  EXPECT_EQ(c[2].scheme, "NTLM");
  EXPECT_TRUE(c[2].token68.empty());

  // Garbage yields nothing usable, and never reads past the end.
  for (const char* bad : {"", ",,,", "=", "\"", "Basic realm=\"open", "a=b", "Digest ,=,"}) {
    SCOPED_TRACE(bad);
    auto parsed = HTTPAuthentication::parseChallenges(bad);
    for (const auto& one : parsed) EXPECT_FALSE(one.scheme.empty());
  }
}

TEST(HTTPAuthenticationTest, TakesTheStrongestSupportedScheme) {
  struct Case {
    const char* field;
    const char* method;  // null: no object
  } cases[] = {
      {"Basic realm=\"r\"", "Basic"},
      {"Basic realm=\"r\", NTLM", "NTLM"},
      {"NTLM, Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "Digest"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\", Basic realm=\"r\"", "Basic"},
      {"Digest realm=\"r\", qop=\"auth\", Basic realm=\"r\"", "Basic"},  // no nonce
      {"Negotiate, Newauth", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto auth = HTTPAuthentication::createFromResponse(challengeHead(401, c.field));
    if (!c.method) {
      EXPECT_FALSE(auth);
      continue;
    }
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->method(), c.method);
  }
  // SHA-256 beats MD5 whatever the order; the proxy object writes Proxy-Authorization.
  auto auth = HTTPAuthentication::createFromResponse(challengeHead(
      407,
      "Digest realm=\"p\", nonce=\"a\", qop=\"auth\", Digest realm=\"p\", nonce=\"b\", "
      "qop=\"auth\", algorithm=SHA-256"));
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->isForProxy());
  HTTPRequestMessage m;
  m.method = "GET";
  m.target = "/";
  ASSERT_TRUE(auth->applyCredentials(m, *credentials("u", "p")));
  std::string value = m.headerFieldValue("Proxy-Authorization").value_or("");
  EXPECT_NE(value.find("algorithm=SHA-256"), std::string::npos) << value;
  EXPECT_NE(value.find("nonce=\"b\""), std::string::npos) << value;
  EXPECT_FALSE(m.headerFieldValue("Authorization"));
  EXPECT_FALSE(HTTPAuthentication::createFromResponse(challengeHead(200, "Basic realm=\"r\"")));
}

TEST(HTTPAuthenticationTest, FollowUpChallengesCarryOnOrReject) {
  HTTPRequestMessage m;
  m.method = "GET";
  m.target = "/x";
  // Basic: a second challenge after credentials were sent rejects them.
  auto basic = HTTPAuthentication::createFromResponse(challengeHead(401, "Basic realm=\"r\""));
  ASSERT_TRUE(basic->applyCredentials(m, *credentials("Aladdin", "open sesame")));
  EXPECT_EQ(m.headerFieldValue("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  basic->updateFromResponse(challengeHead(401, "Basic realm=\"r\""));
  ASSERT_FALSE(basic->isValid());
  EXPECT_EQ(basic->error()->code(), kCFStreamErrorHTTPAuthenticationBadPassword);
  EXPECT_FALSE(basic->applyCredentials(m, *credentials("a", "b")));

  // Digest: stale=true is a new nonce, not a rejection.
  auto digest = HTTPAuthentication::createFromResponse(
      challengeHead(401, "Digest realm=\"r\", nonce=\"one\", qop=\"auth\""));
  ASSERT_TRUE(digest->applyCredentials(m, *credentials("u", "p")));
  EXPECT_NE(m.headerFieldValue("Authorization")->find("nc=00000001"), std::string::npos);
  digest->updateFromResponse(
      challengeHead(401, "Digest realm=\"r\", nonce=\"two\", qop=\"auth\", stale=TRUE"));
  EXPECT_TRUE(digest->isValid());
  ASSERT_TRUE(digest->applyCredentials(m, *credentials("u", "p")));
  EXPECT_NE(m.headerFieldValue("Authorization")->find("nonce=\"two\""), std::string::npos);
  digest->updateFromResponse(challengeHead(401, "Digest realm=\"r\", nonce=\"three\""));
  EXPECT_FALSE(digest->isValid());

  // NTLM: a type 2 that does not parse ends the exchange.
  auto ntlm = HTTPAuthentication::createFromResponse(challengeHead(401, "NTLM"));
  EXPECT_TRUE(ntlm->requiresAccountDomain());
  EXPECT_FALSE(ntlm->realm());
  ASSERT_TRUE(ntlm->applyCredentials(m, *credentials("u", "p")));
  EXPECT_EQ(m.headerFieldValue("Authorization")->rfind("NTLM TlRMTVNTUAAB", 0), 0u);
  ntlm->updateFromResponse(challengeHead(401, "NTLM bm90IG50bG0="));
  ASSERT_FALSE(ntlm->isValid());
  EXPECT_EQ(ntlm->error()->code(), kCFStreamErrorHTTPAuthenticationTypeUnsupported);
}

TEST(HTTPAuthenticationTest, NTLMv2MatchesThePublishedExample) {
  // The NTLMv2 example of the protocol's documentation: user "User", domain "Domain", password
  // "Password", time 0, and the server's target info naming "Domain" and "Server".
  EXPECT_EQ(base::toHex(ntlm::ntowfv2("User", "Password", "Domain")),
            "0c868a403bfd7a93a3001ef22ef02e3f");
  ntlm::ServerChallenge server;
  server.flags = 0xe28a8233;
  server.challenge = hex("0123456789abcdef");
  server.targetInfo =
      hex("02000c0044006f006d00610069006e00"
          "01000c005300650072007600650072000000"
          "0000");
  base::Bytes message = ntlm::authenticateMessage(server, "User", "Password", "Domain", "COMPUTER",
                                                  hex("aaaaaaaaaaaaaaaa"), 0);
  // The NT response starts with the NTProofStr.
  uint16_t ntLength = message[20] | message[21] << 8;
  uint32_t ntOffset = message[24] | message[25] << 8 | message[26] << 16 | message[27] << 24;
  ASSERT_LE(ntOffset + ntLength, message.size());
  EXPECT_EQ(base::toHex(std::span(message).subspan(ntOffset, 16)),
            "68cd0ab851e51c96aabc927bebef6a1c");

  // Type 2 messages whose fields point outside them are refused.
  base::Bytes type2 =
      hex("4e544c4d53535000020000000000000038000000058289a2"
          "0123456789abcdef0000000000000000100010003800000000");
  EXPECT_FALSE(ntlm::parseChallengeMessage(type2));  // target info runs past the end
  type2.resize(48);
  type2[40] = 0;
  type2[41] = 0;
  auto parsed = ntlm::parseChallengeMessage(type2);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(base::toHex(parsed->challenge), "0123456789abcdef");
}

}  // namespace
}  // namespace portico::platform::net
