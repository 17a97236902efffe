#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "sdk/koko_openapi/net/RequestParams.h"

namespace portico::sdk::koko_openapi {

class APIBase;
class APIBaseOwner;
class APIResponse;
class ZZAPIRequest;

// What receives a generic CGI request's answer. Optional member.
struct ZZAPIRequestDelegate {
  std::function<void(ZZAPIRequest& request, const std::shared_ptr<APIResponse>& response)>
      cgiRequestDidResponse;
};

// A parameter property a request class declares: its name ("param_X" reads and writes entry X),
// whether it is of an object type, and whether it has storage of its own.
struct ZZAPIRequestProperty {
  std::string name;
  bool isObject = true;
  bool hasStorage = false;
};

// A request class: its name, its superclass's name, its base URL and declared properties. The
// CGI path and method come from the class name (see declareRequestClass).
struct ZZAPIRequestClass {
  std::string name;
  std::string superclassName = "ZZAPIRequest";
  std::string baseURL;
  std::vector<ZZAPIRequestProperty> properties;
  // Filled by declareRequestClass.
  std::optional<std::string> apiPath;
  std::optional<std::string> apiMethod;
  std::vector<std::string> paramProperties;  // the accepted "param_" properties
};

// A call of any Open API CGI: its parameters as a dictionary, its URL and method, a delegate and
// a state moved only by compare-and-swap (0 idle, 1 loading, 2 cancelled, 3 done), so a cancel
// racing an answer gives exactly one outcome. The session object sends it (tryLoad, then an
// APIBase linked to it) and routes the answer back. Thread rule: state changes are thread-safe;
// everything else is main thread only.
class ZZAPIRequest : public std::enable_shared_from_this<ZZAPIRequest> {
 public:
  enum State : int32_t { kIdle = 0, kLoading = 1, kCancelled = 2, kDone = 3 };

  ZZAPIRequest(std::optional<std::string> apiURL, std::optional<std::string> method);
  // A request of a declared class: its base URL extended by its path, and its method.
  explicit ZZAPIRequest(const ZZAPIRequestClass& requestClass);

  // Checks a request class and derives its path and method: each "param_" property must be of an
  // object type ("Property[%s] in class[%@] should be declared as Object") and without storage of
  // its own (then it is skipped); the superclass's name must hold "_" (else no path), its prefix
  // up to the first "_" must begin the class name, which must end in "_POST" or "_GET" ("Class
  // name[%@] isn't compatible with format: %@(cgi path)_(POST|GET)"). Violations throw
  // base::Exception.
  static void declareRequestClass(ZZAPIRequestClass& requestClass);
  // The entry a "param_X" property reads and writes ("X"); none for other names.
  static std::optional<std::string> paramKeyForProperty(std::string_view property);

  // The request as a dictionary.
  size_t count() const { return params_.count(); }
  const ParamValue* objectForKey(std::string_view key) const { return params_.find(key); }
  void setObject(ParamValue value, std::string_view key) { params_.set(key, std::move(value)); }
  void removeObjectForKey(std::string_view key) { params_.remove(key); }
  // A declared parameter property: reads or writes (none removes) the entry it maps to.
  const ParamValue* getParamProperty(std::string_view property) const;
  void setParamProperty(std::string_view property, std::optional<ParamValue> value);

  // Stores the user data and mirrors it in the entry "userData" (null removes it).
  void setParamUserData(base::Value userData);
  const base::Value& paramUserData() const { return paramUserData_; }

  // Idle → loading; true when it happened.
  bool tryLoad();
  // Idle or loading → cancelled; when linked, the session object cancels the running call; then
  // reset(). Nothing when already cancelled or done.
  void cancel();
  // Clears the session object, the request key and the delegate.
  void reset();
  // The answer: nests an earlier answer's JSON under "jsonResponse", keeps the answer, and when
  // loading → done succeeds, hands it to the delegate.
  void apiBaseDidResponse(APIBase& call, const std::shared_ptr<APIResponse>& response);
  // Keeps the answer (with the nesting above) without state change or delegate call.
  void responseProcess(const std::shared_ptr<APIResponse>& response);

  int32_t state() const { return state_.load(); }
  const std::optional<std::string>& apiURL() const { return apiURL_; }
  const std::optional<std::string>& method() const { return method_; }
  RequestParams& params() { return params_; }
  const RequestParams& params() const { return params_; }
  void setParams(RequestParams params) { params_ = std::move(params); }
  const std::optional<std::string>& requestKey() const { return requestKey_; }
  void setRequestKey(std::optional<std::string> key) { requestKey_ = std::move(key); }
  std::shared_ptr<APIBaseOwner> zuzurivOAuth() const { return zuzurivOAuth_.lock(); }
  void setZuzurivOAuth(std::weak_ptr<APIBaseOwner> owner) { zuzurivOAuth_ = std::move(owner); }
  ZZAPIRequestDelegate callback() const;
  void setCallback(ZZAPIRequestDelegate callback);
  std::shared_ptr<APIResponse> response() const;

 private:
  std::atomic<int32_t> state_{kIdle};
  // Guards callback_ and response_, which a cancel on another thread may touch while an answer
  // arrives.
  mutable std::mutex mutex_;
  std::optional<std::string> apiURL_;
  std::optional<std::string> method_;
  base::Value paramUserData_;
  RequestParams params_;
  std::optional<std::string> requestKey_;
  std::weak_ptr<APIBaseOwner> zuzurivOAuth_;
  ZZAPIRequestDelegate callback_;
  std::shared_ptr<APIResponse> response_;
  std::vector<std::string> paramProperties_;
};

}  // namespace portico::sdk::koko_openapi
