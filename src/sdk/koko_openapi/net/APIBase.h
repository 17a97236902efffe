#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Value.h"
#include "sdk/koko_openapi/net/RequestParams.h"

namespace portico::platform {
class DeviceProfile;
namespace net {
class URLLoader;
}
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

class APIBase;
class APIResponse;
class KokoCallSeq;
class ZZAPIRequest;
class ZuzurivRequest;

// The object that runs a call and keeps it in its registry of running calls (the session object).
// A call reports its end to it, asks it about an incremental authorization, and generic CGI
// requests cancel through it. Not owned by the call.
class APIBaseOwner {
 public:
  virtual ~APIBaseOwner() = default;
  // Removes the call filed under `key` (the decimal text of its seq) from the registry.
  virtual void deleteAPIRequestBySeq(const std::string& key) = 0;
  // Stops the call filed under `key` without delivery and removes it.
  virtual void cancelWithRequestKey(const std::string& key) = 0;
  // Asks whether the application performs an incremental authorization for `permissions`; false
  // (the application takes over) drops the answer of the call that needed it: nothing is
  // delivered, and the call is removed from the registry.
  virtual bool zuzurivNeedPerformIncrAuth(const std::optional<std::string>& scope,
                                          const std::vector<std::string>& permissions) = 0;
};

// Upload and download progress of a call. Members are optional.
struct APIBaseDelegate {
  std::function<void(APIBase& call, int64_t bytesWritten, int64_t totalBytesWritten,
                     int64_t totalBytesExpectedToWrite)>
      didSendBodyData;
  std::function<void(APIBase& call, int64_t bytesWritten, int64_t totalBytesWritten,
                     int64_t expectedTotalBytes)>
      didWriteData;
};

// What receives a call's answer (the target's selector); empty means no delivery.
using APIResponseHandler = std::function<void(const std::shared_ptr<APIResponse>& response)>;

// What a call uses: the call numbers, the device (for the SDK description) and the loader. The
// numbers outlive every call.
struct APICallServices {
  KokoCallSeq& seq;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  std::shared_ptr<platform::net::URLLoader> urlLoader;
};

// One Open API call: adds the common parameters (SDK description, "format" "json", the OAuth or
// skey credentials) to the call's parameters, runs the HTTP request, retries failed attempts up
// to needTriedCounts, and delivers one APIResponse to its handler. The call's number comes from
// the shared atomic counter, so calls may be made on any thread; everything else happens on
// the main thread. Made with create() and owned by a registry of running calls or the caller.
class APIBase : public std::enable_shared_from_this<APIBase> {
 public:
  static std::shared_ptr<APIBase> create(const APICallServices& services,
                                         APIResponseHandler handler, std::string httpMethod,
                                         base::Value userData = {}, APIBaseDelegate delegate = {});
  ~APIBase();
  APIBase(const APIBase&) = delete;
  APIBase& operator=(const APIBase&) = delete;

  // Starts an OAuth call of `url`: "userData" is taken out of `params` (never sent), the SDK
  // description and "format" "json" added, and "oauth_consumer_key", "access_token" and
  // "openid" set when given. Returns the HTTP request.
  std::shared_ptr<ZuzurivRequest> openUrl(const std::string& url,
                                          const std::optional<std::string>& token,
                                          const std::optional<std::string>& openid,
                                          const std::optional<std::string>& appid,
                                          RequestParams params);
  // The same with "skey" and "uin" (also sent as a Cookie) in place of token and open id.
  std::shared_ptr<ZuzurivRequest> openUrlBySkey(const std::string& url,
                                                const std::optional<std::string>& skey,
                                                const std::optional<std::string>& uin,
                                                const std::optional<std::string>& appid,
                                                RequestParams params);
  // Stops the HTTP request and resets the linked generic CGI request; nothing is delivered.
  void cancel();

  // The permission a call's URL names: the text after the last "/" once "/" and white space are
  // trimmed from both ends; none for an empty rest or no "/".
  static std::optional<std::string> parsePermissionFromURL(std::string_view url);

  int32_t seq() const { return seq_; }
  const std::string& httpMethod() const { return httpMethod_; }
  const base::Value& userData() const { return userData_; }
  void setUserData(base::Value v) { userData_ = std::move(v); }
  int32_t needTriedCounts() const { return needTriedCounts_; }
  // Stores `count`, but never more than 3.
  void setNeedTriedCounts(int32_t count) { needTriedCounts_ = count > 3 ? 3 : count; }
  int32_t hasTriedCounts() const { return hasTriedCounts_; }
  bool allowProgress() const { return allowProgress_; }
  void setAllowProgress(bool allow) { allowProgress_ = allow; }
  void setHandler(APIResponseHandler handler) { handler_ = std::move(handler); }
  void setDelegate(APIBaseDelegate delegate) { delegate_ = std::move(delegate); }
  // The registry owner (the session object); a call with an owner reports its end to it.
  void setOwner(std::weak_ptr<APIBaseOwner> owner) { owner_ = std::move(owner); }
  const std::shared_ptr<ZZAPIRequest>& cgiRequest() const { return cgiRequest_; }
  void setCgiRequest(std::shared_ptr<ZZAPIRequest> request);
  const std::shared_ptr<ZuzurivRequest>& request() const { return request_; }

 private:
  APIBase(const APICallServices& services, APIResponseHandler handler, std::string httpMethod,
          base::Value userData, APIBaseDelegate delegate);
  void addCommonParams(RequestParams& params);
  std::shared_ptr<ZuzurivRequest> start(const std::string& url, RequestParams params);
  void didLoad(const base::Value& result, const base::Bytes& body);
  void didFail(const base::Error& error);
  void retry();

  APICallServices services_;
  std::shared_ptr<ZuzurivRequest> request_;
  std::string httpMethod_;
  APIResponseHandler handler_;
  std::weak_ptr<APIBaseOwner> owner_;
  int32_t seq_;
  APIBaseDelegate delegate_;
  base::Value userData_;
  std::shared_ptr<ZZAPIRequest> cgiRequest_;
  int32_t needTriedCounts_ = 1;
  int32_t hasTriedCounts_ = 0;
  bool allowProgress_ = false;
};

}  // namespace portico::sdk::koko_openapi
