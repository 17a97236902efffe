/*
 * Runs one API call from its parameters to a single response object. Both open methods merge
 * common parameters and credentials, then start replaces any earlier HTTP request and connects a
 * new one. Its callbacks lead to didLoad or didFail, which either reconnect the same request while
 * attempts remain or build the response. A loaded answer may first go to the owner for a
 * permission decision; otherwise the handler gets it, and without a handler the owner removes the
 * call from its registry.
 */
#include "sdk/koko_openapi/net/APIBase.h"

#include "base/Text.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "sdk/koko_openapi/net/KokoOpenApiParts.h"
#include "sdk/koko_openapi/net/ZZAPIRequest.h"
#include "sdk/koko_openapi/net/ZuzurivRequest.h"

namespace portico::sdk::koko_openapi {

namespace {
// Says that the server returned incorrect content. Used for an empty dictionary and for an answer
// that is no dictionary at all.
constexpr const char* kBadContent = "服务器返回内容不正确";
}

// The call takes its number on construction, so it is known before anything is sent. The copied
// services still refer to the shared counter, which must outlive the call.
APIBase::APIBase(const APICallServices& services, APIResponseHandler handler,
                 std::string httpMethod, base::Value userData, APIBaseDelegate delegate)
    : services_(services),
      httpMethod_(std::move(httpMethod)),
      handler_(std::move(handler)),
      seq_(services.seq.next()),
      delegate_(std::move(delegate)),
      userData_(std::move(userData)) {}

std::shared_ptr<APIBase> APIBase::create(const APICallServices& services,
                                         APIResponseHandler handler, std::string httpMethod,
                                         base::Value userData, APIBaseDelegate delegate) {
  // The constructor is private, which rules out make_shared. The call must live in a shared_ptr
  // because didLoad and didFail use shared_from_this.
  return std::shared_ptr<APIBase>(new APIBase(services, std::move(handler), std::move(httpMethod),
                                              std::move(userData), std::move(delegate)));
}

APIBase::~APIBase() {
  if (request_) {
    // Cleared before cancelling, because the callbacks hold a bare pointer to this call. One
    // arriving now would reach shared_from_this, which throws once the last owner is gone.
    request_->setDelegate({});
    // A running request would otherwise outlive its call and keep loading for nobody.
    request_->cancel();
  }
  if (cgiRequest_) {
    cgiRequest_->setRequestKey(std::nullopt);
    cgiRequest_->setZuzurivOAuth({});
  }
}

void APIBase::setCgiRequest(std::shared_ptr<ZZAPIRequest> request) {
  cgiRequest_ = std::move(request);
}

void APIBase::addCommonParams(RequestParams& params) {
  // Taking the entry out keeps it from being sent. A value or a string replaces the userData given
  // at creation; an entry of another kind is dropped and the earlier userData stays.
  if (std::optional<ParamValue> user = params.take("userData")) {
    if (const auto* v = std::get_if<base::Value>(&*user)) {
      userData_ = *v;
    } else if (const auto* s = std::get_if<std::string>(&*user)) {
      userData_ = base::Value(*s);
    }
  }
  // Every value in this dictionary must be a string, since the loop dereferences asString without
  // a test.
  base::DictionaryRef info = ZzApiTool::SDKInfo(*services_.deviceProfile);
  for (const std::string& key : info->keys())
    params.set(key, std::string(*info->get(key).asString()));
  params.set("format", std::string("json"));
}

std::shared_ptr<ZuzurivRequest> APIBase::openUrl(const std::string& url,
                                                 const std::optional<std::string>& token,
                                                 const std::optional<std::string>& openid,
                                                 const std::optional<std::string>& appid,
                                                 RequestParams params) {
  addCommonParams(params);
  // A missing credential leaves its parameter out instead of sending an empty one.
  if (appid) params.set("oauth_consumer_key", *appid);
  if (token) params.set("access_token", *token);
  if (openid) params.set("openid", *openid);
  if (cgiRequest_) cgiRequest_->cancel();
  return start(url, std::move(params));
}

std::shared_ptr<ZuzurivRequest> APIBase::openUrlBySkey(const std::string& url,
                                                       const std::optional<std::string>& skey,
                                                       const std::optional<std::string>& uin,
                                                       const std::optional<std::string>& appid,
                                                       RequestParams params) {
  addCommonParams(params);
  if (appid) params.set("oauth_consumer_key", *appid);
  if (skey) params.set("skey", *skey);
  if (uin) params.set("uin", *uin);
  if (cgiRequest_) {
    cgiRequest_->reset();
    cgiRequest_->setRequestKey(std::nullopt);
  }
  return start(url, std::move(params));
}

std::shared_ptr<ZuzurivRequest> APIBase::start(const std::string& url, RequestParams params) {
  // The old request is detached before it is cancelled, so a late callback from it cannot be taken
  // for an answer to the new one.
  if (request_) {
    request_->setDelegate({});
    request_->cancel();
  }
  // The callbacks capture a bare this on purpose: a shared_ptr would form a cycle from call to
  // request to delegate and back, and neither would be freed.
  ZuzurivRequestDelegate d;
  // The request's delegate is this call; the call clears it before it goes away.
  d.didLoad = [this](ZuzurivRequest&, const base::Value& result, const base::Bytes& body) {
    didLoad(result, body);
  };
  d.didFailWithError = [this](ZuzurivRequest&, const base::Error& error) { didFail(error); };
  // delegate_ is looked up on each callback, so a delegate set after the start still receives
  // progress.
  d.didSendBodyData = [this](ZuzurivRequest&, int64_t a, int64_t b, int64_t c) {
    if (delegate_.didSendBodyData) delegate_.didSendBodyData(*this, a, b, c);
  };
  d.didWriteData = [this](ZuzurivRequest&, int64_t a, int64_t b, int64_t c) {
    if (delegate_.didWriteData) delegate_.didWriteData(*this, a, b, c);
  };
  request_ = ZuzurivRequest::getRequestWithParams(services_.urlLoader, params, httpMethod_,
                                                  std::move(d), url);
  request_->connect();
  // The first attempt counts too. With needTriedCounts_ at 1 there is no retry; with 3 there are
  // at most two, as the count goes 1, 2, 3.
  hasTriedCounts_ += 1;
  return request_;
}

void APIBase::cancel() {
  if (request_) request_->cancel();
  if (cgiRequest_) {
    cgiRequest_->reset();
    cgiRequest_->setRequestKey(std::nullopt);
  }
}

// Reconnects the same request object, so URL, parameters and callbacks stay as they were. It needs
// a request made by start.
void APIBase::retry() {
  hasTriedCounts_ += 1;
  request_->connect();
}

void APIBase::didLoad(const base::Value& result, const base::Bytes& body) {
  // The handler or the owner may drop the last reference to this call.
  std::shared_ptr<APIBase> self = shared_from_this();
  auto response = std::make_shared<APIResponse>();
  response->seq = seq_;
  response->message = ZuzurivRequest::bodyText(body);
  response->userData = userData_;
  base::DictionaryRef dictionary = result.asDictionary();
  // A filled dictionary is a success for this layer, whatever its "ret" says. An empty one fails
  // at once, and only an answer that is no dictionary is tried again.
  if (dictionary && !dictionary->empty()) {
    response->retCode = 0;
    response->jsonResponse = dictionary;
  } else if (dictionary) {
    response->retCode = 1;
    response->errorMsg = kBadContent;
  } else if (hasTriedCounts_ < needTriedCounts_) {
    retry();
    return;
  } else {
    response->retCode = 1;
    response->errorMsg = kBadContent;
  }
  std::shared_ptr<APIBaseOwner> owner = owner_.lock();
  if (owner && response->jsonResponse) {
    std::optional<std::string> permission = parsePermissionFromURL(request_->url());
    const base::Value* ret = response->jsonResponse->find("ret");
    // The owner is asked last, only when the answer has this code and the URL names a permission.
    // If it returns true, the response goes on to the handler with retCode 0.
    if (permission && ret && ret->isNumber() && ret->intValue() == 100030 &&
        !owner->zuzurivNeedPerformIncrAuth(std::nullopt, {*permission})) {
      // The application takes the missing permission over (its delegate starts the incremental
      // authorization and asks again later): the answer is dropped, nothing is delivered, and
      // the call leaves the registry.
      owner->deleteAPIRequestBySeq(std::to_string(seq_));
      return;
    }
  }
  if (handler_) {
    // Runs a copy, so a handler that calls setHandler does not destroy the function being
    // executed.
    APIResponseHandler handler = handler_;
    handler(response);
    return;
  }
  if (owner) owner->deleteAPIRequestBySeq(std::to_string(seq_));
}

void APIBase::didFail(const base::Error& error) {
  std::shared_ptr<APIBase> self = shared_from_this();
  // Failed connections share the attempt count with unreadable answers, so a mix of both still
  // stops at needTriedCounts_.
  if (hasTriedCounts_ < needTriedCounts_) {
    retry();
    return;
  }
  auto response = std::make_shared<APIResponse>();
  response->retCode = 1;
  response->errorMsg = error.localizedDescription();
  response->seq = seq_;
  response->userData = userData_;
  if (handler_) {
    APIResponseHandler handler = handler_;
    handler(response);
  }
}

std::optional<std::string> APIBase::parsePermissionFromURL(std::string_view url) {
  // "/user/get_info/" is trimmed to "user/get_info" and gives "get_info". Without the trim, the
  // closing slash would yield an empty name; "get_info" alone has no slash and gives none.
  std::string_view rest = base::text::trim(url, "/ \t\n\v\f\r");
  if (rest.empty()) return std::nullopt;
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(slash + 1));
}

}  // namespace portico::sdk::koko_openapi
