#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::testing {

// The operator's account platform on loopback, for tests of the account SDK and the login
// plug-in. It decodes what it receives: the query of every call (percent-decoded), the signed
// set's "sign" checked against its own HMAC-SHA1 and "paras" decrypted with its own XXTEA (an
// implementation apart from the SDK's), POST bodies split into their multipart parts, and the
// response-log items decrypted and parsed. It serves:
// - "/api/clientSuit/wapLogin4third.do": the login page (signed with client type "30301" and
//   format "redirect"), titled "运营商-统一登录-账号", with a link (id "login") to the callback
//   page whose "paras" is the login record encrypted with the secret, and a link (id "next") to
//   a second page;
// - "/api/oauthLoginSuitCallBack.jsp", "/api/next.jsp": small pages;
// - "/api/oauth2/account/getUserInfo.do": the profile (JSON) for the access token of the login
//   record;
// - "/api/clientSuit/uploadResponseLog.do": the response log;
// - every other path: the reply set for it, else {"result":0,"msg":"ok"}.
// Thread-safe.
class LoopbackOperatorPlatform {
 public:
  // One multipart part of a POST body.
  struct Part {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string name;
    std::optional<std::string> filename;
    std::string content;
  };
  // One call as the platform decoded it.
  struct Call {
    RecordedRequest request;
    std::string path;
    std::map<std::string, std::string> query;  // percent-decoded
    bool hasSign = false;
    bool signatureValid = false;  // "sign" matches key, client type, format, version, paras
    std::optional<std::string> parasText;      // decrypted "paras"
    std::map<std::string, std::string> paras;  // its key=value pieces
    std::vector<Part> parts;                   // of a multipart body
  };

  LoopbackOperatorPlatform(std::string appKey, std::string appSecret);

  // "http://127.0.0.1:<port>/api/": the API base ("AccountAPIURL").
  std::string apiURL() const { return server_.url("/api/"); }
  // "http://127.0.0.1:<port>": the base of the login, callback and profile pages.
  std::string webURL() const;
  // "http://127.0.0.1:<port>/points/api/": the points portal ("AccountPointsURL").
  std::string pointsURL() const { return server_.url("/points/api/"); }

  // The record the callback page carries, as "key=value&..." text (encrypted with the secret).
  void setLoginRecord(std::string text);
  // The callback page's "paras" exactly as given (for undecryptable callbacks).
  void setCallbackParas(std::string paras);
  // The profile JSON text.
  void setProfile(std::string json);
  // The JSON reply of another path.
  void setReply(std::string path, std::string json);
  // The login page follows its login link by itself once loaded (the user signs in at once).
  void setAutoLogin(bool on);
  // Calls to `path` get no answer (the connection stays open).
  void setStalled(std::string path);

  std::vector<Call> calls() const;
  // The calls to `path`.
  std::vector<Call> calls(std::string_view path) const;
  // The response-log items received, each parsed from the decrypted "items".
  std::vector<base::DictionaryRef> logItems() const;

  // The platform's own XXTEA (lower-case hex) and HMAC-SHA1 (upper-case hex).
  static std::string encrypt(std::string_view text, std::string_view key);
  static std::optional<std::string> decrypt(std::string_view hex, std::string_view key);
  static std::string hmacSha1(std::string_view key, std::string_view text);
  static std::vector<Part> parseMultipart(std::string_view body, std::string_view boundary);

  LoopbackHttpServer& server() { return server_; }

 private:
  ScriptedResponse answer(const RecordedRequest& request);

  std::string appKey_;
  std::string appSecret_;
  mutable std::mutex mutex_;  // guards everything below
  std::string loginRecord_ =
      "result=0&msg=ok&accessToken=AT-1&atExpiresIn=7200&openId=OID-1&userToken=UT-1";
  std::optional<std::string> callbackParas_;
  std::string profile_ =
      R"({"result":0,"msg":"ok","nickName":"Lumo","gender":"1","userIconUrl":"http://img.example/u.png"})";
  std::map<std::string, std::string> replies_;
  std::vector<std::string> stalled_;
  bool autoLogin_ = false;
  std::vector<Call> calls_;
  std::vector<base::DictionaryRef> logItems_;
  // Last: it goes first, and its threads, which answer with everything above, end before any of
  // it goes.
  LoopbackHttpServer server_;
};

}  // namespace portico::testing
