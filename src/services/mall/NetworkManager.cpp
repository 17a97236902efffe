/*
 * Turns a mall operation into an encrypted JSON POST and its outcome into a reply record posted as
 * a notification. sendRequest() builds the body and issueHttpRequest() lists the request in
 * requests_ and queues it; the delegate's callbacks later look it up by address, fill and post the
 * record and take the request off the list. A request no longer listed, such as a cancelled one,
 * gets no answer. Posts are synchronous, so an observer may call back into the manager before the
 * posting step has ended.
 */
#include "services/mall/NetworkManager.h"

#include <algorithm>

#include "base/Log.h"
#include "base/Text.h"
#include "container/Reachability.h"
#include "http/WireErrors.h"
#include "http/WireHTTPRequest.h"
#include "platform/net/URL.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/RunLoop.h"
#include "plugins/common/ZarnBase64.h"
#include "services/mall/Crypto.h"
#include "services/mall/LiteJsonParser.h"
#include "services/mall/LiteJsonWriter.h"
#include "services/mall/NetWorkResponse.h"

namespace portico::services::mall {

using base::Value;

namespace {

constexpr const char* kRequestMethodKey = "requestMethod";

// The body around the outer JSON text: the service reads the member "JsonText".
std::string bodyFor(std::string_view outer) { return "{'JsonText':'" + std::string(outer) + "'}"; }

}  // namespace

// ---- Settings.

NetworkSettings NetworkSettings::fromDictionary(const base::DictionaryRef& entry) {
  NetworkSettings settings;
  if (!entry) return settings;
  // A member that is absent or not text reads as no value and keeps the default, while an empty
  // text is a value and replaces it.
  auto text = [&](const char* key) -> std::optional<std::string> {
    Value v = entry->get(key);
    if (std::optional<std::string_view> s = v.asString()) return std::string(*s);
    return std::nullopt;
  };
  settings.serviceBaseURL = text("ServiceBaseURL");
  settings.reachabilityHost = text("ReachabilityHost");
  if (auto v = text("GeneralKey")) settings.generalKey = *v;
  if (auto v = text("OrderStateKey")) settings.orderStateKey = *v;
  if (auto v = text("Verify")) settings.verify = *v;
  if (auto v = text("DeviceIdentifier")) settings.deviceIdentifier = *v;
  return settings;
}

// ---- The shared manager.

SharedNetworkManager::SharedNetworkManager(std::shared_ptr<http::WireHTTPContext> http)
    : http_(std::move(http)) {}

SharedNetworkManager::~SharedNetworkManager() = default;

std::shared_ptr<NetworkManager> SharedNetworkManager::managerFor(const platform::Platform& platform,
                                                                 const NetworkSettings& settings) {
  if (!manager_) manager_ = std::make_shared<NetworkManager>(platform, settings, http_);
  return manager_;
}

std::string SharedNetworkManager::deviceIdentifier() const {
  return manager_ ? manager_->getStrIMEI() : NetworkSettings::kDefaultDeviceIdentifier;
}

// ---- The manager.

NetworkManager::NetworkManager(const platform::Platform& platform, NetworkSettings settings,
                               std::shared_ptr<http::WireHTTPContext> http)
    : platform_(platform),
      settings_(std::move(settings)),
      http_(std::move(http)),
      requestQueue_(std::make_unique<platform::OperationQueue>("NetworkManager")),
      verify_(settings_.verify),
      delegate_(std::make_shared<http::WireHTTPRequestDelegate>()),
      progressDelegate_(std::make_shared<http::WireProgressDelegate>()) {
  requests_.reserve(4);
  // The engine calls the delegate on the main thread, and only while it exists: the manager owns
  // it, so nothing reaches a manager that is gone.
  // An observer of the post may release the last reference to the manager: it stays alive to the
  // end.
  delegate_->requestFinished = [this](http::WireHTTPRequest& request) {
    std::shared_ptr<NetworkManager> self = shared_from_this();
    requestFinished(request);
  };
  delegate_->requestFailed = [this](http::WireHTTPRequest& request) {
    std::shared_ptr<NetworkManager> self = shared_from_this();
    if (std::optional<Pending> pending = find(request)) requestFailed(*pending);
  };
  startNotifier();
}

NetworkManager::~NetworkManager() {
  // Nobody hears these requests any more: stop them.
  for (const Pending& pending : requests_) pending.request->clearDelegatesAndCancel();
  requests_.clear();
  requestQueue_.reset();
  if (hostReach_) hostReach_->stopNotifier();
}

void NetworkManager::startNotifier() {
  reachabilityObserver_ = platform_.notificationCenter->addObserver(
      container::kReachabilityChangedNotification, nullptr,
      [](const platform::Notification& notification) {
        // The service's status is read but not acted on: hostStatus keeps its value.
        if (container::Reachability* r =
                container::Reachability::fromNotificationObject(notification.object)) {
          (void)r->currentReachabilityStatus();
        }
      });
  if (!settings_.reachabilityHost) return;
  hostReach_ =
      container::Reachability::reachabilityWithHostName(platform_, *settings_.reachabilityHost);
  // A watch that cannot start is only logged: hostStatus_ is untouched, so requests still go out.
  if (hostReach_ && !hostReach_->startNotifier()) {
    base::log("NetworkManager: the reachability of the mall service cannot be watched");
  }
}

// Exact, case-sensitive match. The returned reference points into settings_ and lasts as long as
// the manager.
const std::string& NetworkManager::keyFor(std::string_view name) const {
  if (name == "VELKUpdateOrderStateToReconciliation" || name == "VELKUpdateOrderState") {
    return settings_.orderStateKey;
  }
  return settings_.generalKey;
}

// ---- Sending.

void NetworkManager::sendRequest(std::string_view name, const base::DictionaryRef& content,
                                 std::shared_ptr<NetWorkResponse> response) {
  PORTICO_ASSERT_ON_LOOP(*platform_.mainRunLoop);
  std::optional<platform::net::URL> url;
  // The name is appended with no separator, so the base has to end in one: "/shop/" and "GetList"
  // give "/shop/GetList", but "/shop" gives "/shopGetList".
  if (settings_.serviceBaseURL) {
    url = platform::net::URL::parse(*settings_.serviceBaseURL + std::string(name));
  }
  if (!url) {
    // The engine fails a request without a URL with its "bad url" error, like any transport
    // failure.
    base::logf("NetworkManager: no valid ServiceBaseURL for the mall service; %.*s fails",
               static_cast<int>(name.size()), name.data());
  }
  Pending pending{http::WireHTTPRequest::requestWithURL(url, http_), std::string(name),
                  std::move(response)};
  pending.response->setMethod(pending.method);
  pending.request->setUserInfo(
      Value(base::Dictionary::make({{kRequestMethodKey, Value(pending.method)}})));

  base::DictionaryRef outer = base::Dictionary::make();
  // Null and empty differ: null content is sent as "", while an empty object is still written as
  // JSON and encrypted.
  if (content) {
    base::Error error;
    // Parameters that cannot be written as JSON end the call here: the record is posted with the
    // writer's error before sendRequest() returns, and the request is neither listed nor queued.
    std::optional<std::string> json = LiteJsonWriter().stringWithObject(Value(content), &error);
    if (!json) {
      notifyNetworkRequestError(error, pending);
      return;
    }
    // The parameters hold user codes, addresses and tokens: only their size is logged.
    base::logf("content string is : (%zu bytes)", json->size());
    // Encrypted first, then encoded, since the envelope carries text; dispatchNotification()
    // undoes the two steps in reverse order.
    std::optional<base::Bytes> sealed = Crypto::AES128EncryptWithKey(keyFor(name), bytesOf(*json));
    std::optional<std::string> encoded =
        sealed ? plugins::ZarnBase64::stringByEncodingData(*sealed) : std::nullopt;
    outer->set("content", Value(encoded.value_or("")));
  } else {
    outer->set("content", Value(""));
  }
  outer->set("method", Value(pending.method));
  outer->set("timestamp", Value(timestamp_));
  outer->set("phone", Value(getStrIMEI()));
  outer->set("verify", Value(verify_));
  // The body has to be built before the masking below, which overwrites the same outer object; the
  // other way round the service would receive asterisks.
  std::string body = bodyFor(LiteJsonWriter().stringWithObject(Value(outer)).value_or(""));
  // The logged copy hides the token and the device identifier, and tells only the size of the
  // sealed parameters: the key that seals them is built in, so they are as good as clear text.
  outer->set("verify", Value(std::string(verify_.size(), '*')));
  outer->set("phone", Value(std::string(getStrIMEI().size(), '*')));
  if (std::optional<std::string_view> sealed = outer->get("content").asString();
      sealed && !sealed->empty()) {
    outer->set("content", Value("(" + std::to_string(sealed->size()) + " bytes)"));
  }
  base::log("------json: " + bodyFor(LiteJsonWriter().stringWithObject(Value(outer)).value_or("")));
  pending.request->appendPostData(base::Bytes(body.begin(), body.end()));
  issueHttpRequest(std::move(pending));
}

void NetworkManager::issueHttpRequest(Pending pending) {
  http::WireHTTPRequest& request = *pending.request;
  // A refused request never reaches the list or the queue. Its error is set on the request because
  // requestFailed() reads it there; the removal at its end then finds nothing to erase.
  if (hostStatus_ == 0) {
    request.setError(
        base::Error::withDescription(kNetworkInvalidErrorDomain, 9, "Network Invalid..."));
    requestFailed(pending);
    return;
  }
  // Server certificates are checked: an https service must present a trusted one.
  if (settings_.trustedCertificatesPath) {
    request.setTrustedCertificatesPath(settings_.trustedCertificatesPath);
  }
  request.setShowAccurateProgress(true);
  request.addRequestHeader("Content-Type", "application/json; charset=utf-8");
  request.addRequestHeader("dataType", "json");
  request.setDelegate(delegate_);
  request.setUploadProgressDelegate(progressDelegate_);
  std::shared_ptr<http::WireHTTPRequest> operation = pending.request;
  // Listed before it is queued, because find() drops the callbacks of a request that is not on the
  // list.
  requests_.push_back(std::move(pending));
  requestQueue_->addOperation(std::move(operation));
}

// ---- Cancelling.

void NetworkManager::cancelHttpRequest(std::string_view name) {
  // Entries to keep are moved over in order: with A, B, A in flight, cancelling A leaves B. Until
  // the assignment below, requests_ holds their emptied shells, so nothing may rely on it
  // meanwhile.
  std::vector<Pending> kept;
  for (Pending& pending : requests_) {
    if (pending.method == name) {
      pending.request->cancel();
      pending.request->clearDelegatesAndCancel();
    } else {
      kept.push_back(std::move(pending));
    }
  }
  // A cancelled request never calls back, so it leaves the list here.
  requests_ = std::move(kept);
}

void NetworkManager::cancelAllHttpRequest() {
  std::vector<Pending> cancelled = std::move(requests_);
  requests_.clear();
  for (Pending& pending : cancelled) {
    pending.request->cancel();
    pending.request->clearDelegatesAndCancel();
  }
}

// Matches by address, not by operation name, since several requests of one operation can be in
// flight together. The returned copy shares ownership of the request and the record, so it stays
// usable when an observer changes the list.
std::optional<NetworkManager::Pending> NetworkManager::find(
    const http::WireHTTPRequest& request) const {
  for (const Pending& pending : requests_) {
    if (pending.request.get() == &request) return pending;
  }
  return std::nullopt;
}

void NetworkManager::removeRequestFromList(const http::WireHTTPRequest& request) {
  std::erase_if(requests_, [&](const Pending& p) { return p.request.get() == &request; });
}

// ---- Answers.

void NetworkManager::requestFinished(http::WireHTTPRequest& request) {
  std::optional<Pending> pending = find(request);
  if (!pending) return;
  std::optional<std::string> body = request.responseString();
  base::logf("RequestMethod = %s", pending->method.c_str());
  // The reply is sealed with the built-in key, so it is user data as good as clear: only its size
  // is logged.
  base::log("Network Response: " +
            (body ? "(" + std::to_string(body->size()) + " bytes)" : std::string("(null)")));
  // Only 200 is read as a reply: a 204 or a 500 ends with that number as the error code, and its
  // body is left unparsed.
  if (request.responseStatusCode() == 200) {
    dispatchNotification(*pending, body);
  } else {
    notifyNetworkRequestError(
        base::Error::withDescription(kServerResponseErrorDomain, request.responseStatusCode(),
                                     "NetworkServerError.."),
        *pending);
  }
  removeRequestFromList(request);
}

// The argument must not refer into requests_: the removal at the end would destroy it while still
// in use. Both callers pass an entry of their own.
void NetworkManager::requestFailed(const Pending& pending) {
  const std::optional<base::Error>& error = pending.request->error();
  base::logf("Network Error = %s", error ? error->localizedDescription().c_str() : "(null)");
  if (error) notifyNetworkRequestError(*error, pending);
  removeRequestFromList(*pending.request);
}

// Ends a call that has no usable reply: unwritable parameters, a transport failure, a refusal or a
// status other than 200. The timestamp is left as it was.
void NetworkManager::notifyNetworkRequestError(const base::Error& error, const Pending& pending) {
  NetWorkResponse& r = *pending.response;
  r.setResult(false);
  r.setError(error);
  r.setMethod(pending.method);
  r.setContentString("");
  r.setContent(Value());
  r.requestFinish(*platform_.notificationCenter);
}

// Unwraps the reply in layers: the body is JSON whose member d is a text, that text is JSON again
// with result, timestamp and content, and on success content is Base64 of encrypted JSON. For
// example {"d":"{\"result\":true,\"content\":\"\"}"} ends with result() true, contentString() ""
// and a null content().
void NetworkManager::dispatchNotification(const Pending& pending,
                                          const std::optional<std::string>& body) {
  NetWorkResponse& r = *pending.response;
  base::Error error;
  std::optional<Value> reply = LiteJsonParser().objectWithString(body, &error);
  base::DictionaryRef envelope = reply ? reply->asDictionary() : nullptr;
  Value d = envelope ? envelope->get("d") : Value();
  // Unparsable text, JSON that is no object and an object whose d is missing or no text all end
  // here. The record's content, its text and the timestamp are not touched.
  if (!reply || !d.isString()) {
    if (reply) {
      // Valid JSON of another shape than the service's envelope.
      error = base::Error::withDescription(kLiteJsonErrorDomain, kLiteJsonNotJson,
                                           "Reply is not an object with the text member 'd'");
    }
    r.setResult(false);
    r.setError(error);
    r.setMethod(pending.method);
    r.requestFinish(*platform_.notificationCenter);
    return;
  }
  // An inner reply that does not parse reads as one without members.
  std::optional<Value> innerValue = LiteJsonParser().objectWithString(*d.asString());
  base::DictionaryRef inner = innerValue ? innerValue->asDictionary() : nullptr;
  auto member = [&](const char* key) { return inner ? inner->get(key) : Value(); };

  r.setResult(member("result").boolValue());
  r.setMethod(pending.method);
  r.setTimestamp(member("timestamp"));
  Value content = member("content");
  if (r.result()) {
    std::optional<std::string_view> text = content.asString();
    // Success without content is still a success: content() is null, and contentString() tells an
    // empty text ("") from a null member (no text).
    if (content.isNull() || (text && text->empty())) {
      r.setContentString(text ? std::optional<std::string>("") : std::nullopt);
      r.setContent(Value());
    } else {
      // Replies are always sealed with the general key, whatever the operation.
      std::string plain;
      // The text stays empty when content is no text or cannot be decoded or decrypted, and is
      // emptied when the result is not UTF-8; the parser is then given that empty text.
      if (text) {
        std::optional<base::Bytes> sealed = plugins::ZarnBase64::decodeString(*text);
        std::optional<base::Bytes> opened =
            sealed ? Crypto::AES128DecryptWithKey(settings_.generalKey, *sealed) : std::nullopt;
        if (opened) plain.assign(opened->begin(), opened->end());
        if (!base::text::isValidUtf8(plain)) plain.clear();
      }
      base::Error parseError;
      std::optional<Value> parsed = LiteJsonParser().objectWithString(plain, &parseError);
      // The decrypted text is stored even when it does not parse, so an observer gets it with a
      // null content(), result() false and the parser's error.
      r.setContentString(plain);
      r.setContent(parsed.value_or(Value()));
      if (!parsed) {
        r.setResult(false);
        r.setError(parseError);
        base::log("error parser content after decypt");
      }
    }
  } else {
    // Refused content is not decrypted: a text is copied as it stands, an object or array is
    // written back as JSON, and anything else, such as a number, leaves no text. No error is set
    // here.
    if (std::optional<std::string_view> text = content.asString()) {
      r.setContentString(std::string(*text));
    } else if (content.isDictionary() || content.isArray()) {
      r.setContentString(LiteJsonWriter().stringWithObject(content));
    } else {
      r.setContentString(std::nullopt);
    }
    r.setContent(Value());
  }
  // Both branches meet in this one post, after the fields are set, since observers read the record
  // before it returns.
  r.requestFinish(*platform_.notificationCenter);
}

}  // namespace portico::services::mall
