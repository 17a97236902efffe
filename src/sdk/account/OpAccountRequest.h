#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/Value.h"

namespace portico::platform::net {
class URLConnection;
class URLLoader;
class URLRequest;
}  // namespace portico::platform::net

namespace portico::sdk::account {

class OpAccountRequest;

// The fixed multipart boundary of the SDK's POST bodies.
inline constexpr std::string_view kOpAccountBoundary = "6P9zVP8wG3dnhOcguY4_8wPMUAhC8dUp7-vAW2dj";
// The fixed fields of a signed parameter set: the API's and the web login page's.
inline constexpr std::string_view kOpAccountClientType = "3";
inline constexpr std::string_view kOpAccountFormat = "json";
inline constexpr std::string_view kOpAccountWebClientType = "30301";
inline constexpr std::string_view kOpAccountWebFormat = "redirect";
inline constexpr std::string_view kOpAccountVersion = "v1.3";

// What a request reports. Every member is optional. A load ends with didFailWithError (a
// transport failure, or a body that is not JSON or is JSON null), or with
// didFinishLoadingWithResult followed by didFinishLoadingWithDataResult. The tag is the
// caller's, handed back unchanged.
struct OpAccountRequestDelegate {
  std::function<void(OpAccountRequest& request, const base::Error& error, const std::string& tag)>
      didFailWithError;
  std::function<void(OpAccountRequest& request, const base::Value& result, const std::string& tag)>
      didFinishLoadingWithResult;
  std::function<void(OpAccountRequest& request, const base::Bytes& data, const std::string& tag)>
      didFinishLoadingWithDataResult;
};

// The key and secret a request signs with (the issuing account's).
struct OpAccountKeys {
  std::string appKey;
  std::string appSecret;
};

// One HTTP exchange with the operator's account platform: the parameters (or, when encryption
// is asked for, the signed set of handleRequestParams) as the URL's query for every method; for
// POST also a multipart body; 60 s time-out, no cache, the loader's limits for a reply kept in
// memory. The JSON reply (fragments allowed) goes to the delegate. A running request keeps
// itself alive until its load ends or disconnect().
// Thread rule: the thread whose run loop called connect(), which receives every callback.
class OpAccountRequest : public std::enable_shared_from_this<OpAccountRequest> {
 public:
  static std::shared_ptr<OpAccountRequest> requestWithURL(
      std::shared_ptr<platform::net::URLLoader> loader, std::string url, std::string httpMethod,
      base::DictionaryRef params, std::string tag, OpAccountRequestDelegate delegate);
  ~OpAccountRequest();
  OpAccountRequest(const OpAccountRequest&) = delete;
  OpAccountRequest& operator=(const OpAccountRequest&) = delete;

  // `url` followed by "&" (when it holds a query) or "?", then "key=value" for every entry whose
  // value is not bytes, joined by "&"; each value percent-escaped so that only letters, digits,
  // "-", ".", "_" and "~" stay (a value cannot add parameters). The method plays no part.
  static std::string serializeURL(std::string_view url, const base::Dictionary& params,
                                  std::string_view httpMethod = "GET");
  // The signed set for `params` under the request's keys: "appId", "paras" (the "key=value"
  // pieces but "pic", joined by "&", XXTEA-encrypted with the secret, lower-case hex), "sign"
  // (HMAC-SHA1 with the secret of key, client type, format, version and paras), "clientType"
  // "3", "format" "json", "version" "v1.3".
  base::DictionaryRef handleRequestParams(const base::Dictionary& params) const;
  // The same algorithm with the given key, secret and fixed fields (the web login page's).
  static base::DictionaryRef signedParams(const base::Dictionary& params,
                                          const std::optional<std::string>& appId,
                                          std::string_view appSecret, std::string_view clientType,
                                          std::string_view format);
  // The "%@" form of a parameter value: texts as they are, numbers in decimal, bytes as
  // "<0a1b2c3d 4e>".
  static std::string valueText(const base::Value& value);

  // The multipart body: a text part per entry of the sent set, then the caller's "pic" (bytes)
  // as a file part, which sets `*hasRawData` (never cleared here).
  base::Bytes postBodyHasRawData(bool* hasRawData) const;
  static void appendUTF8Body(base::Bytes& body, std::string_view text);

  // Builds the exchange and starts it on the calling thread's run loop. Once.
  void connect();
  // Ends the exchange without any callback.
  void disconnect();
  // The HTTP request connect() sends.
  platform::net::URLRequest buildRequest() const;

  // The keys the signed set is made with (the issuing account's).
  void setAccount(OpAccountKeys keys) { account_ = std::move(keys); }
  const OpAccountKeys& account() const { return account_; }
  const std::string& url() const { return url_; }
  const std::string& httpMethod() const { return httpMethod_; }
  const base::DictionaryRef& params() const { return params_; }
  const std::string& tag() const { return tag_; }
  bool bParamsEncrypto() const { return bParamsEncrypto_; }
  void setBParamsEncrypto(bool on) { bParamsEncrypto_ = on; }
  void setDelegate(OpAccountRequestDelegate delegate) { delegate_ = std::move(delegate); }

 private:
  OpAccountRequest(std::shared_ptr<platform::net::URLLoader> loader, std::string url,
                   std::string httpMethod, base::DictionaryRef params, std::string tag,
                   OpAccountRequestDelegate delegate);
  base::DictionaryRef sentParams() const;
  void handleResponseData(const base::Bytes& data);
  void failedWithError(const base::Error& error);
  void finished();

  std::shared_ptr<platform::net::URLLoader> loader_;
  OpAccountKeys account_;
  std::string url_;
  std::string httpMethod_;
  base::DictionaryRef params_;
  std::string tag_;
  OpAccountRequestDelegate delegate_;
  bool bParamsEncrypto_ = false;
  std::unique_ptr<platform::net::URLConnection> connection_;
  std::optional<base::Bytes> responseData_;
  std::shared_ptr<OpAccountRequest> self_;  // keeps a running request alive
};

}  // namespace portico::sdk::account
