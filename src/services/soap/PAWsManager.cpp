#include "services/soap/PAWsManager.h"

#include "base/Log.h"
#include "base/Text.h"
#include "container/PTWhitelist.h"
#include "container/PluginResult.h"
#include "http/WireErrors.h"
#include "http/WireHTTPRequest.h"
#include "platform/net/URL.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "services/soap/PAWsInterface.h"

namespace portico::services::soap {

using base::Value;

namespace {

constexpr const char* kCallbackIdKey = "callbackId";

std::optional<std::string_view> textOption(const base::Dictionary& options, std::string_view key) {
  const Value* v = options.find(key);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return v->asString();
}

}  // namespace

PAWsManager::PAWsManager(const container::PluginContext& context,
                         std::shared_ptr<http::WireHTTPContext> http)
    : PTPlugin(context),
      methodRequesDictionary_(PAWsInterface::readMethodRequestDataFromPlist(context.bundle())),
      http_(std::move(http)),
      delegate_(std::make_shared<http::WireHTTPRequestDelegate>()) {
  registerAction("call", &PAWsManager::call);
  // The engine holds the delegate weakly: nothing reaches a plug-in that is gone.
  delegate_->requestFinished = [this](http::WireHTTPRequest& r) { requestFinished(r); };
  delegate_->requestFailed = [this](http::WireHTTPRequest& r) { requestFailed(r); };
  delegate_->requestWillRedirectToURL = [this](http::WireHTTPRequest& r,
                                               const platform::net::URL& target) {
    requestWillRedirectToURL(r, target);
  };
}

PAWsManager::~PAWsManager() = default;

void PAWsManager::call(base::Array& arguments, base::Dictionary& options) {
  std::optional<std::string_view> callbackId =
      arguments.empty() ? std::nullopt : arguments.at(0).asString();
  if (!callbackId) {
    base::log("PAWsManager: call without a callback id; ignored");
    return;
  }
  std::optional<std::string_view> wsUrl = textOption(options, "WSUrl");
  std::optional<platform::net::URL> url = wsUrl ? platform::net::URL::parse(*wsUrl) : std::nullopt;
  if (!url || url->host().empty()) {
    answerError(http::badURLError(), std::string(*callbackId));
    return;
  }
  if (isRefused(*url)) {
    answerError(refusalError(*url), std::string(*callbackId));
    return;
  }
  std::string envelope = PAWsInterface::getCOMMONSoapData(
      context().bundle(), options, textOption(options, "methodName"),
      textOption(options, "nameSpace"), textOption(options, "proNameSpace"));

  std::shared_ptr<http::WireHTTPRequest> request =
      http::WireHTTPRequest::requestWithURL(url, http_);
  request->addRequestHeader("Host", url->host());
  request->addRequestHeader("Content-Type", "text/xml; charset=utf-8");
  // The engine replaces this with the body's byte count when it sends the body.
  request->addRequestHeader("Content-Length", std::to_string(base::text::utf16Length(envelope)));
  request->setUserInfo(Value(base::Dictionary::make({{kCallbackIdKey, Value(*callbackId)}})));
  request->setRequestMethod("POST");
  request->appendPostData(base::Bytes(envelope.begin(), envelope.end()));
  request->setDelegate(delegate_);
  request->startAsynchronous();
}

bool PAWsManager::isRefused(const platform::net::URL& url) const {
  // The engine speaks to servers itself, past the URL loader; the loader's hooks (the
  // application's whitelist among them) still decide which hosts a page may reach: an address a
  // hook would answer in place of the network is one this plug-in must not send to.
  const std::shared_ptr<platform::net::URLLoader>& loader = context().platform.urlLoader;
  return loader && loader->protocolClassForRequest(platform::net::URLRequest(url)) != nullptr;
}

base::Error PAWsManager::refusalError(const platform::net::URL& url) {
  return http::wireError(http::kUnableToCreateRequestErrorType,
                         container::PTWhitelist::errorStringForURL(url));
}

void PAWsManager::requestWillRedirectToURL(http::WireHTTPRequest& request,
                                           const platform::net::URL& target) {
  if (!isRefused(target)) {
    request.redirectToURL(target);
    return;
  }
  // The redirect is not followed and nothing reaches the target; the call ends here with the
  // refusal, and the request, its delegate cleared, reports nothing more.
  const std::string callbackId = callbackIdOf(request);
  request.clearDelegatesAndCancel();
  answerError(refusalError(target), callbackId);
}

std::string PAWsManager::callbackIdOf(const http::WireHTTPRequest& request) {
  base::DictionaryRef info = request.userInfo().asDictionary();
  const Value* id = info ? info->find(kCallbackIdKey) : nullptr;
  return id != nullptr && id->isString() ? std::string(*id->asString()) : std::string();
}

void PAWsManager::requestFinished(http::WireHTTPRequest& request) {
  std::optional<std::string> text = request.responseString();
  container::PluginResult result = container::PluginResult::resultWithStatus(
      container::CommandStatus::OK, text ? Value(*text) : Value());
  answerCall(callbackIdOf(request), result, container::AnswerKind::Success, container::Answer::Now);
}

void PAWsManager::requestFailed(http::WireHTTPRequest& request) {
  answerError(request.error().value_or(http::badURLError()), callbackIdOf(request));
}

void PAWsManager::answerError(const base::Error& error, const std::string& callbackId) {
  // The page cannot receive an error object: it gets the error's parts.
  Value message(base::Dictionary::make({{"domain", Value(error.domain())},
                                        {"code", Value::integer(error.code())},
                                        {"description", Value(error.localizedDescription())}}));
  container::PluginResult result =
      container::PluginResult::resultWithStatus(container::CommandStatus::Error, message);
  answerCall(callbackId, result, container::AnswerKind::Error, container::Answer::Now);
}

}  // namespace portico::services::soap
