#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/Value.h"
#include "platform/net/URLRequest.h"
#include "sdk/koko_openapi/net/RequestParams.h"

namespace portico::platform {
class RunLoop;
namespace net {
class URLConnection;
class URLLoader;
class URLResponse;
}  // namespace net
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

class ZuzurivRequest;

// The error domain of answers the server marks as failures, and the general server error code.
inline constexpr const char* kZuzurivErrorDomain = "zuzurivErrDomain";
inline constexpr int64_t kZuzurivGeneralServerError = 10000;
// The multipart boundary, unless a part holds it (then a body gets a random one).
inline constexpr const char* kZuzurivMultipartBoundary = "uh3QW4rwbou413LO69xd3w43d6B5oMr6wJ72JCS7";

// What a request reports. Every member is optional; an empty one is an operation the delegate
// does not take. A load ends with exactly one of didLoad or didFailWithError (when taken);
// didLoadRawResponse comes before either for a finished load.
struct ZuzurivRequestDelegate {
  std::function<void(ZuzurivRequest& request)> requestLoading;
  std::function<void(ZuzurivRequest& request, const platform::net::URLResponse& response)>
      didReceiveResponse;
  std::function<void(ZuzurivRequest& request, const base::Error& error)> didFailWithError;
  // The parsed answer (a dictionary, an array, or null for a body that is not JSON) and the body.
  std::function<void(ZuzurivRequest& request, const base::Value& result, const base::Bytes& body)>
      didLoad;
  std::function<void(ZuzurivRequest& request, const base::Bytes& body)> didLoadRawResponse;
  std::function<void(ZuzurivRequest& request, int64_t bytesWritten, int64_t totalBytesWritten,
                     int64_t totalBytesExpectedToWrite)>
      didSendBodyData;
  std::function<void(ZuzurivRequest& request, int64_t bytesWritten, int64_t totalBytesWritten,
                     int64_t expectedTotalBytes)>
      didWriteData;
};

// The Koko SDKs' HTTP request: a URL, a method ("GET" or "POST") and parameters, sent over the
// platform's URL loader (no cache, 60 s time-out, "User-Agent: ZuzurivConnect"); parameters in the
// query for GET, a form body for POST, multipart when a parameter is a picture or data. The answer
// is parsed as JSON (see parseJsonResponse) and reported to the delegate.
//
// A running request keeps itself alive until its load ends or it is cancelled, so a caller may
// start it and let it go. connect() may be called again after a load ended (retries). The
// delegate is not owned: an owner that goes away first clears it (setDelegate({})).
//
// Main thread only (the thread of the run loop that started it, which receives every callback).
class ZuzurivRequest : public std::enable_shared_from_this<ZuzurivRequest> {
 public:
  // A request for `url` with `httpMethod`, reporting to `delegate`, holding a copy of `params`.
  static std::shared_ptr<ZuzurivRequest> getRequestWithParams(
      std::shared_ptr<platform::net::URLLoader> loader, const RequestParams& params,
      std::string httpMethod, ZuzurivRequestDelegate delegate, std::string url);
  ~ZuzurivRequest();
  ZuzurivRequest(const ZuzurivRequest&) = delete;
  ZuzurivRequest& operator=(const ZuzurivRequest&) = delete;

  // `url` with the parameters' query: "&" after an existing query, else "?", then key=value pairs
  // (values escaped so only letters, digits, "-", "_", "." and "~" stay; pictures and data left
  // out). Without pairs the URL ends in the bare separator.
  static std::string serializeURL(std::string_view url, const RequestParams& params,
                                  std::string_view httpMethod = "GET");

  // Builds the HTTP request and starts it; requestLoading comes first.
  void connect();
  // Starts `request` unchanged.
  void connectWithRequest(const platform::net::URLRequest& request);
  // Stops a started load and clears the delegate; nothing more is reported. Does nothing before
  // connect().
  void cancel();
  // True from connect() until the load ends (and after cancel()).
  bool loading() const { return loading_; }

  // The HTTP request connect() sends.
  platform::net::URLRequest buildRequest() const;
  // The multipart body and its boundary (the fixed one unless a part holds it).
  std::pair<base::Bytes, std::string> generatePostBody() const;
  // The form body: key=value pairs joined with "&", values escaped as in serializeURL.
  base::Bytes generateOtherPostBody() const;

  // Parses an answer: "true" gives {"result": "true"}; "false" an error 10000; otherwise JSON
  // (mutable containers; not JSON gives null without error). A dictionary with "error" or
  // "error_code" gives null and an error (10000, or the error code); one with "error_msg" or
  // "error_reason" an error 10000 while the dictionary is still returned. Errors are in
  // kZuzurivErrorDomain with the dictionary as user info.
  static base::Value parseJsonResponse(std::span<const uint8_t> body,
                                       std::optional<base::Error>* error);
  // The body as text: UTF-8, or GB 18030 when it is not valid UTF-8 (empty when neither).
  static std::string bodyText(std::span<const uint8_t> body);

  const ZuzurivRequestDelegate& delegate() const { return delegate_; }
  void setDelegate(ZuzurivRequestDelegate delegate) { delegate_ = std::move(delegate); }
  const std::string& url() const { return url_; }
  void setUrl(std::string url) { url_ = std::move(url); }
  const std::string& httpMethod() const { return httpMethod_; }
  void setHttpMethod(std::string method) { httpMethod_ = std::move(method); }
  RequestParams& params() { return params_; }
  const RequestParams& params() const { return params_; }
  // Extra header fields, set after the request's own (so they may replace them).
  std::vector<std::pair<std::string, std::string>>& httpHeaders() { return httpHeaders_; }

 private:
  explicit ZuzurivRequest(std::shared_ptr<platform::net::URLLoader> loader);
  void start(const platform::net::URLRequest& request);
  void handleResponseData(const base::Bytes& body);
  void failWithError(const base::Error& error);
  void finished();

  std::shared_ptr<platform::net::URLLoader> loader_;
  ZuzurivRequestDelegate delegate_;
  std::string url_;
  std::string httpMethod_;
  RequestParams params_;
  std::vector<std::pair<std::string, std::string>> httpHeaders_;
  std::unique_ptr<platform::net::URLConnection> connection_;
  std::optional<base::Bytes> responseText_;
  std::string originalHost_;
  int64_t bytesReceived_ = 0;
  int64_t expectedLength_ = -1;
  bool loading_ = false;
  std::shared_ptr<ZuzurivRequest> self_;  // keeps a running request alive
};

}  // namespace portico::sdk::koko_openapi
