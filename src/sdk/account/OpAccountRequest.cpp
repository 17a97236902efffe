/*
 * Sends one parameterised HTTP request and hands the parsed JSON reply, or an error, to a
 * delegate. connect builds the request from url_ and params_, signing the parameters first when
 * bParamsEncrypto_ is set, and starts the load; the loader's callbacks collect bytes in
 * responseData_ until finished parses them or a failure is reported. Both endings run disconnect
 * last, which frees the object for another connect. While a load runs, self_ keeps the object
 * alive without help from its caller. The static serializing and signing helpers use no request
 * state, so the login page's controller shares them.
 */
#include "sdk/account/OpAccountRequest.h"

#include <cstdio>

#include "base/Hex.h"
#include "base/Number.h"
#include "base/Text.h"
#include "platform/CocoaError.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "sdk/account/EncryptorXXTEA.h"
#include "sdk/account/OpAccountUtil.h"

namespace portico::sdk::account {

namespace net = platform::net;

namespace {

// Query values keep only the unreserved characters: a value from another party cannot add
// parameters or change the URL's shape.
std::string escapeQueryValue(std::string_view value) {
  return base::text::percentEscape(value, "!$&'()*+,/:;=?@#[]");
}

}  // namespace

// The object must be owned by a shared_ptr from the start, because connect calls shared_from_this.
std::shared_ptr<OpAccountRequest> OpAccountRequest::requestWithURL(
    std::shared_ptr<net::URLLoader> loader, std::string url, std::string httpMethod,
    base::DictionaryRef params, std::string tag, OpAccountRequestDelegate delegate) {
  return std::shared_ptr<OpAccountRequest>(
      new OpAccountRequest(std::move(loader), std::move(url), std::move(httpMethod),
                           std::move(params), std::move(tag), std::move(delegate)));
}

// Null parameters become an empty dictionary, so later code can dereference params_ without a
// check.
OpAccountRequest::OpAccountRequest(std::shared_ptr<net::URLLoader> loader, std::string url,
                                   std::string httpMethod, base::DictionaryRef params,
                                   std::string tag, OpAccountRequestDelegate delegate)
    : loader_(std::move(loader)),
      url_(std::move(url)),
      httpMethod_(std::move(httpMethod)),
      params_(params ? std::move(params) : base::Dictionary::make()),
      tag_(std::move(tag)),
      delegate_(std::move(delegate)) {}

// Nothing needs cancelling here: self_ holds the object for as long as a load is under way.
OpAccountRequest::~OpAccountRequest() = default;

// The text form of a value, used alike for the query, the form body and the text that gets
// encrypted and signed. A change here therefore changes signatures too.
std::string OpAccountRequest::valueText(const base::Value& value) {
  if (std::optional<std::string_view> text = value.asString()) return std::string(*text);
  if (value.isInteger()) {
    if (auto s = value.asInt64()) return std::to_string(*s);
    // Reached for an integer that asInt64 has no answer for, such as one above the signed 64-bit
    // range.
    if (auto u = value.asUInt64()) return std::to_string(*u);
  }
  if (auto b = value.asBool()) return *b ? "1" : "0";
  if (auto d = value.asDouble()) {
    return base::formatGeneral(*d);
  }
  if (const base::Bytes* bytes = value.asData()) {
    // Data is written as hex in angle brackets with a space after every fourth byte: the six bytes
    // 1 to 6 give "<01020304 0506>".
    std::string out = "<";
    for (size_t i = 0; i < bytes->size(); ++i) {
      if (i > 0 && i % 4 == 0) out += ' ';
      base::appendHex(out, (*bytes)[i]);
    }
    return out + ">";
  }
  if (value.isNull()) return "<null>";
  return value.debugDescription();
}

// Appends the parameters to a URL that may already have a query. "p?a=1" with k = "x&y" becomes
// "p?a=1&k=x%26y", while an empty url gives text that starts with "?", which getParams of the
// login screen relies on when it cuts off the first character. The separator is added even when
// there are no entries. Only values are escaped; keys go in as they are.
std::string OpAccountRequest::serializeURL(std::string_view url, const base::Dictionary& params,
                                           std::string_view) {
  std::string out(url);
  out += url.find('?') != std::string_view::npos ? '&' : '?';
  bool first = true;
  params.forEach([&](const std::string& key, const base::Value& value) {
    // Raw bytes do not belong in a query. The entry is skipped before first is cleared, so it
    // leaves no stray "&".
    if (value.isData()) return true;
    if (!first) out += '&';
    first = false;
    out += key;
    out += '=';
    out += escapeQueryValue(valueText(value));
    return true;
  });
  return out;
}

// Packs all parameters but "pic" into one encrypted text, then signs that text together with the
// identifying fields. The pairs are joined unescaped, as in "a=1&b=2", in the dictionary's own
// order. The order of the pieces in signText is part of the signature, so moving one changes the
// result. A missing appId is signed as "(null)" but left out of the set.
base::DictionaryRef OpAccountRequest::signedParams(const base::Dictionary& params,
                                                   const std::optional<std::string>& appId,
                                                   std::string_view appSecret,
                                                   std::string_view clientType,
                                                   std::string_view format) {
  std::string text;
  params.forEach([&](const std::string& key, const base::Value& value) {
    // The picture stays out of the encrypted text; postBodyHasRawData sends it as a part of its
    // own.
    if (key == "pic") return true;
    if (!text.empty()) text += '&';
    text += key + "=" + valueText(value);
    return true;
  });
  std::optional<std::string> paras = EncryptorXXTEA::XXTEAEncryptStr(text, appSecret);
  // Without paras the signature text ends in the rendering of a missing value.
  std::string signText = appId.value_or("(null)") + std::string(clientType) + std::string(format) +
                         std::string(kOpAccountVersion) + paras.value_or("(null)");
  std::string sign = OpAccountUtil::hmacSha1WithKey(appSecret, signText);
  base::DictionaryRef set = base::Dictionary::make();
  if (appId) set->set("appId", *appId);
  if (paras) set->set("paras", *paras);
  set->set("sign", sign);
  set->set("clientType", clientType);
  set->set("format", format);
  set->set("version", kOpAccountVersion);
  return set;
}

base::DictionaryRef OpAccountRequest::handleRequestParams(const base::Dictionary& params) const {
  return signedParams(params, account_.appKey, account_.appSecret, kOpAccountClientType,
                      kOpAccountFormat);
}

base::DictionaryRef OpAccountRequest::sentParams() const {
  return bParamsEncrypto_ ? handleRequestParams(*params_) : params_;
}

void OpAccountRequest::appendUTF8Body(base::Bytes& body, std::string_view text) {
  body.insert(body.end(), text.begin(), text.end());
}

// Writes the parameters as multipart parts, each opened by the boundary line, with an empty line
// between headers and content. hasRawData is only ever set to true, so the caller must start it at
// false.
base::Bytes OpAccountRequest::postBodyHasRawData(bool* hasRawData) const {
  const std::string boundary(kOpAccountBoundary);
  base::Bytes body;
  sentParams()->forEach([&](const std::string& key, const base::Value& value) {
    appendUTF8Body(body, "--" + boundary + "\r\n");
    appendUTF8Body(body, "Content-Type: text/plain\r\n");
    appendUTF8Body(body, "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" +
                             valueText(value) + "\r\n");
    return true;
  });
  // Looked up in params_ and not in the sent set, because signing drops "pic". A null picture
  // still produces a part, with empty content.
  if (const base::Value* pic = params_->find("pic")) {
    appendUTF8Body(body, "--" + boundary + "\r\n");
    appendUTF8Body(body, "Content-Disposition: form-data; name=\"pic\"; filename=\"pic\"\r\n");
    appendUTF8Body(body, "Content-Type: image/jpeg \r\n");
    appendUTF8Body(body, "Content-Transfer-Encoding: binary \r\n\r\n");
    if (const base::Bytes* bytes = pic->asData()) {
      body.insert(body.end(), bytes->begin(), bytes->end());
    } else if (!pic->isNull()) {
      appendUTF8Body(body, valueText(*pic));
    }
    if (hasRawData) *hasRawData = true;
  }
  // The leading line break ends the picture's bytes, which carry none of their own; the two dashes
  // after the boundary close the whole body.
  appendUTF8Body(body, "\r\n--" + boundary + "--\r\n");
  return body;
}

net::URLRequest OpAccountRequest::buildRequest() const {
  // The parameters go into the query for every method, so a POST carries them here and again in
  // its body.
  std::string urlText = serializeURL(url_, *sentParams(), httpMethod_);
  std::optional<net::URL> url = net::URL::parse(urlText);
  net::URLRequest request(url ? *url : net::URL(),
                          net::URLRequestCachePolicy::kReloadIgnoringLocalCacheData, 60.0);
  // The reply is kept in memory: bounded in size and in time.
  request.applyInMemoryDefaults();
  request.setHTTPMethod(httpMethod_);
  if (httpMethod_ == "POST") {
    bool hasRawData = false;
    base::Bytes body = postBodyHasRawData(&hasRawData);
    if (hasRawData) {
      request.setValue("multipart/form-data; boundary=" + std::string(kOpAccountBoundary),
                       "Content-Type");
      // The size has to be read before the body is moved into the request below.
      request.setValue(std::to_string(body.size()), "Content-Length");
    }
    request.setHTTPBody(std::move(body));
  }
  return request;
}

// Does nothing while a load is under way. That includes a call from inside a result or error
// callback, since connection_ is cleared only after the callback returns.
void OpAccountRequest::connect() {
  if (connection_ || self_) return;
  net::URLRequest request = buildRequest();
  self_ = shared_from_this();
  // The callbacks hold the object weakly, so self_ alone decides how long a load keeps it alive
  // and clearing it is enough to let go.
  std::weak_ptr<OpAccountRequest> weak = self_;
  net::URLConnectionDelegate delegate;
  delegate.didReceiveResponse = [weak](const net::URLResponse&) {
    // Each response starts with an empty buffer, so bytes gathered for an earlier response of the
    // same load are not mixed in.
    if (auto self = weak.lock()) self->responseData_ = base::Bytes();
  };
  delegate.didReceiveData = [weak](std::span<const uint8_t> data) {
    auto self = weak.lock();
    if (!self) return;
    if (!self->responseData_) self->responseData_ = base::Bytes();
    self->responseData_->insert(self->responseData_->end(), data.begin(), data.end());
  };
  delegate.didFinishLoading = [weak] {
    if (auto self = weak.lock()) self->finished();
  };
  delegate.didFailWithError = [weak](const base::Error& error) {
    auto self = weak.lock();
    if (!self) return;
    // Taking self_ into a local keeps the object alive to the end of this callback, even if the
    // delegate drops the last outside reference. Partial data is discarded before the failure is
    // reported.
    std::shared_ptr<OpAccountRequest> keep = std::move(self->self_);
    self->responseData_.reset();
    self->failedWithError(error);
    self->disconnect();
  };
  connection_ = loader_->start(request, std::move(delegate));
}

void OpAccountRequest::finished() {
  // Held until the function returns, because the delegate may release the request while handling
  // the result and disconnect still runs afterwards.
  std::shared_ptr<OpAccountRequest> keep = std::move(self_);
  base::Bytes data = responseData_.value_or(base::Bytes());
  responseData_.reset();
  handleResponseData(data);
  disconnect();
}

void OpAccountRequest::disconnect() {
  responseData_.reset();
  if (connection_) connection_->cancel();
  connection_.reset();
  // This may drop the last reference and destroy the object, so it must stay the final statement.
  self_.reset();
}

void OpAccountRequest::handleResponseData(const base::Bytes& data) {
  platform::JSONReadingOptions options;
  options.mutableContainers = true;
  // Accepts a reply whose top level is a bare value such as 5 or "ok". This also lets a bare null
  // through the parser, which is why null is tested separately below.
  options.fragmentsAllowed = true;
  base::Result<base::Value> result = platform::JSONSerialization::JSONObjectWithData(
      std::span<const uint8_t>(data.data(), data.size()), options);
  if (!result.ok()) {
    failedWithError(result.error());
    return;
  }
  if (result->isNull()) {
    // A reply of JSON null holds no result: a caller waiting for one would never be answered,
    // so it fails as a reply that is not JSON does.
    failedWithError(platform::makeReadCorruptError("the reply is null"));
    return;
  }
  // Both success callbacks run when both are set, the parsed result first and then the untouched
  // bytes.
  if (delegate_.didFinishLoadingWithResult) {
    delegate_.didFinishLoadingWithResult(*this, *result, tag_);
  }
  if (delegate_.didFinishLoadingWithDataResult) {
    delegate_.didFinishLoadingWithDataResult(*this, data, tag_);
  }
}

// Load failures and unusable replies both end here; without a handler the error is dropped.
void OpAccountRequest::failedWithError(const base::Error& error) {
  if (delegate_.didFailWithError) delegate_.didFailWithError(*this, error, tag_);
}

}  // namespace portico::sdk::account
