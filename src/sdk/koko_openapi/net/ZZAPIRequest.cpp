/*
 * Carries one generic call from setup to a single outcome. A class description passed through
 * declareRequestClass gives the constructor its path, method and accepted properties; tryLoad then
 * claims the request, and either cancel or apiBaseDidResponse ends it. These steps move the state
 * by compare-and-swap and none leads back to idle, so one object is loaded at most once. The mutex
 * covers the delegate and the kept answer, and is released before the delegate is called.
 */
#include "sdk/koko_openapi/net/ZZAPIRequest.h"

#include <algorithm>

#include "base/Exception.h"
#include "base/Log.h"
#include "sdk/koko_openapi/net/APIBase.h"
#include "sdk/koko_openapi/net/APIResponse.h"

namespace portico::sdk::koko_openapi {

namespace {

constexpr std::string_view kParamPrefix = "param_";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

ZZAPIRequest::ZZAPIRequest(std::optional<std::string> apiURL, std::optional<std::string> method)
    : apiURL_(std::move(apiURL)), method_(std::move(method)) {}

ZZAPIRequest::ZZAPIRequest(const ZZAPIRequestClass& requestClass)
    : method_(requestClass.apiMethod), paramProperties_(requestClass.paramProperties) {
  // apiURL_ stays unset unless both parts exist. The slash is added just when the base URL lacks
  // one.
  if (requestClass.apiPath && !requestClass.baseURL.empty()) {
    std::string url = requestClass.baseURL;
    if (url.back() != '/') url += "/";
    apiURL_ = url + *requestClass.apiPath;
  }
}

void ZZAPIRequest::declareRequestClass(ZZAPIRequestClass& c) {
  // Clearing first lets the same description be declared again without doubled names.
  c.paramProperties.clear();
  for (const ZZAPIRequestProperty& p : c.properties) {
    if (p.name.rfind(kParamPrefix, 0) != 0) continue;
    if (!p.isObject) {
      throw base::Exception(
          "NSInternalInconsistencyException",
          "Property[" + p.name + "] in class[" + c.name + "] should be declared as Object");
    }
    if (p.hasStorage) {
      throw base::Exception("NSInternalInconsistencyException",
                            "Property[" + p.name + "] in class[" + c.name +
                                "] should be declared @dynamic, without storage of its own");
    }
    c.paramProperties.push_back(p.name);
  }
  size_t underscore = c.superclassName.find('_');
  // The default superclass name has no underscore, so a class that keeps it gets its parameter
  // properties but no path or method.
  if (underscore == std::string::npos) return;
  const std::string prefix = c.superclassName.substr(0, underscore + 1);
  std::string_view name = c.name;
  std::string_view suffix;
  // The length test stops the suffix from sharing the prefix's underscore. With prefix "ZZ_", the
  // name "ZZ_user_info_POST" passes (17 >= 8) and yields path "user_info" and method "POST", while
  // "ZZ_POST" (7 < 8) matches neither branch and throws.
  if (name.rfind(prefix, 0) == 0 && endsWith(name, "_POST") && name.size() >= prefix.size() + 5) {
    suffix = "_POST";
  } else if (name.rfind(prefix, 0) == 0 && endsWith(name, "_GET") &&
             name.size() >= prefix.size() + 4) {
    suffix = "_GET";
  } else {
    throw base::Exception("NSInternalInconsistencyException",
                          "Class name[" + c.name + "] isn't compatible with format: " + prefix +
                              "(cgi path)_(POST|GET)");
  }
  c.apiPath = std::string(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  c.apiMethod = std::string(suffix.substr(1));
}

std::optional<std::string> ZZAPIRequest::paramKeyForProperty(std::string_view property) {
  if (property.rfind(kParamPrefix, 0) != 0) return std::nullopt;
  return std::string(property.substr(kParamPrefix.size()));
}

const ParamValue* ZZAPIRequest::getParamProperty(std::string_view property) const {
  if (std::find(paramProperties_.begin(), paramProperties_.end(), property) ==
      paramProperties_.end()) {
    return nullptr;
  }
  // The dereference relies on paramProperties_ holding just names that start with "param_", which
  // is how declareRequestClass fills it.
  return params_.find(*paramKeyForProperty(property));
}

void ZZAPIRequest::setParamProperty(std::string_view property, std::optional<ParamValue> value) {
  if (std::find(paramProperties_.begin(), paramProperties_.end(), property) ==
      paramProperties_.end()) {
    base::logf("ZZAPIRequest: no parameter property %.*s", static_cast<int>(property.size()),
               property.data());
    return;
  }
  const std::string key = *paramKeyForProperty(property);
  if (value) {
    params_.set(key, std::move(*value));
  } else {
    params_.remove(key);
  }
}

void ZZAPIRequest::setParamUserData(base::Value userData) {
  paramUserData_ = std::move(userData);
  if (paramUserData_.isNull()) {
    params_.remove("userData");
  } else {
    params_.set("userData", paramUserData_);
  }
}

bool ZZAPIRequest::tryLoad() {
  int32_t expected = kIdle;
  return state_.compare_exchange_strong(expected, kLoading);
}

void ZZAPIRequest::cancel() {
  int32_t expected = kIdle;
  if (!state_.compare_exchange_strong(expected, kCancelled)) {
    // Idle is tried before loading so that a tryLoad running in between is still caught here; in
    // the reverse order it could slip past both tests and the cancel would be lost. The failed
    // exchange overwrote expected, so it is set again.
    expected = kLoading;
    if (!state_.compare_exchange_strong(expected, kCancelled)) return;
  }
  // Keep this request alive while the owner drops the call that holds it.
  std::shared_ptr<ZZAPIRequest> self = weak_from_this().lock();
  std::shared_ptr<APIBaseOwner> owner = zuzurivOAuth_.lock();
  if (owner && requestKey_) owner->cancelWithRequestKey(*requestKey_);
  // Comes last because the owner lookup and cancelWithRequestKey above need the link and key that
  // this clears.
  reset();
}

void ZZAPIRequest::reset() {
  zuzurivOAuth_.reset();
  requestKey_.reset();
  std::lock_guard lock(mutex_);
  callback_ = {};
}

ZZAPIRequestDelegate ZZAPIRequest::callback() const {
  std::lock_guard lock(mutex_);
  return callback_;
}

void ZZAPIRequest::setCallback(ZZAPIRequestDelegate callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

std::shared_ptr<APIResponse> ZZAPIRequest::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

void ZZAPIRequest::responseProcess(const std::shared_ptr<APIResponse>& response) {
  std::lock_guard lock(mutex_);
  // A second answer wraps the first: with {"a":1} kept and {"b":2} arriving, the result is
  // {"b":2,"jsonResponse":{"a":1}}. The new dictionary is copied before the entry is added, so
  // other holders of it see no change.
  if (response_ && response) {
    base::DictionaryRef nested = response->jsonResponse
                                     ? response->jsonResponse->copy(base::Mutability::Mutable)
                                     : base::Dictionary::make();
    nested->set("jsonResponse", base::Value(response_->jsonResponse));
    response->jsonResponse = nested;
  }
  response_ = response;
}

void ZZAPIRequest::apiBaseDidResponse(APIBase&, const std::shared_ptr<APIResponse>& response) {
  // The answer is kept before the state is tested, so response() returns it even when a cancel
  // came first and the delegate is not called.
  responseProcess(response);
  int32_t expected = kLoading;
  if (!state_.compare_exchange_strong(expected, kDone)) return;
  // Works on a copy taken under the lock. Calling the delegate with the mutex held would deadlock
  // as soon as it used response() or cancel().
  ZZAPIRequestDelegate delegate = callback();
  if (delegate.cgiRequestDidResponse) delegate.cgiRequestDidResponse(*this, response);
}

}  // namespace portico::sdk::koko_openapi
