/*
 * Sends a GET or POST built from a parameter list and reports the parsed reply through a set of
 * callbacks. connect() builds the URL, headers and body and passes them to start(), which
 * connectWithRequest() uses too with a ready request. start() ties the loader's callbacks to this
 * object; received bytes gather in responseText_ until the load ends, when handleResponseData()
 * parses them and picks didLoad or didFailWithError. self_ keeps the object alive meanwhile, and
 * the end callbacks move it to a local so the object outlasts the delegate's call.
 */
#include "sdk/koko_openapi/net/ZuzurivRequest.h"

#include <algorithm>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/crypto/Random.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/URL.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLResponse.h"
#include "platform/text/TextEncoding.h"

namespace portico::sdk::koko_openapi {

namespace {

void append(base::Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// A part or file name inside a quoted Content-Disposition value: CR, LF and '"' are written as
// the browsers' form encoding writes them, so a name cannot end the header or the quotes.
std::string dispositionName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '"') {
      out += "%22";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The bytes of a file part: a picture as JPEG at quality 0.4, data unchanged.
base::Bytes fileBytes(const ParamValue& value) {
  if (const auto* data = std::get_if<base::Bytes>(&value)) return *data;
  if (const auto* image = std::get_if<platform::Image>(&value)) {
    auto jpeg = image->JPEGRepresentation(0.4);
    if (jpeg.ok()) return std::move(jpeg).value();
    base::log("ZuzurivRequest: a picture parameter could not be encoded; sent empty");
  }
  return {};
}

// Writes the text parts first and the files after them, whatever their order in the parameters.
// The opening delimiter is written up front, so the first part adds none and a later part begins
// with its own. One text and one file give: delimiter, text part, delimiter, file part, closing
// delimiter.
base::Bytes multipartBody(const RequestParams& params, std::string_view boundary) {
  base::Bytes body;
  append(body, "--");
  append(body, boundary);
  append(body, "\r\n");
  std::vector<const RequestParams::Entry*> files;
  std::optional<std::string> filename;
  bool first = true;
  for (const RequestParams::Entry& e : params.entries()) {
    if (RequestParams::isFile(e.second)) {
      files.push_back(&e);
      continue;
    }
    // A text parameter called "filename" gets no part of its own: it becomes the file name in the
    // file parts. With several, the last one counts.
    if (e.first == "filename" && std::holds_alternative<std::string>(e.second)) {
      filename = std::get<std::string>(e.second);
      continue;
    }
    if (!first) {
      append(body, "\r\n--");
      append(body, boundary);
      append(body, "\r\n");
    }
    first = false;
    append(body,
           "Content-Disposition: form-data; name=\"" + dispositionName(e.first) + "\"\r\n\r\n");
    // A value without a text form still gets its part, with empty content; the query and the form
    // body drop such a pair instead.
    append(body, RequestParams::textForm(e.second).value_or(""));
  }
  const std::string name = dispositionName(filename && !filename->empty() ? *filename : "picture");
  for (const RequestParams::Entry* e : files) {
    if (!first) {
      append(body, "\r\n--");
      append(body, boundary);
      append(body, "\r\n");
    }
    first = false;
    append(body, "Content-Disposition: form-data; name=\"" + dispositionName(e->first) +
                     "\"; filename=\"" + name + "\"\r\n");
    append(body, "Content-Type: image/jpeg\r\n\r\n");
    base::Bytes bytes = fileBytes(e->second);
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  // The line break before the closing delimiter belongs to the delimiter, so it adds nothing to
  // the last part's bytes.
  append(body, "\r\n--");
  append(body, boundary);
  append(body, "--\r\n");
  return body;
}

bool contains(const base::Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

base::Error zuzurivError(int64_t code, base::DictionaryRef userInfo) {
  return base::Error(kZuzurivErrorDomain, code, std::move(userInfo));
}

}  // namespace

ZuzurivRequest::ZuzurivRequest(std::shared_ptr<platform::net::URLLoader> loader)
    : loader_(std::move(loader)) {}

// The loader's callbacks hold a bare `this`, so the connection is stopped before the object goes.
// self_ prevents destruction during a running load, so a connection found here is normally one
// that cancel() stopped but kept.
ZuzurivRequest::~ZuzurivRequest() {
  if (connection_) connection_->cancel();
}

std::shared_ptr<ZuzurivRequest> ZuzurivRequest::getRequestWithParams(
    std::shared_ptr<platform::net::URLLoader> loader, const RequestParams& params,
    std::string httpMethod, ZuzurivRequestDelegate delegate, std::string url) {
  // The constructor is private, which rules out make_shared. The object must belong to a
  // shared_ptr because start() calls shared_from_this(). Nothing is sent until connect().
  std::shared_ptr<ZuzurivRequest> request(new ZuzurivRequest(std::move(loader)));
  request->delegate_ = std::move(delegate);
  request->url_ = std::move(url);
  request->httpMethod_ = std::move(httpMethod);
  request->params_ = params;
  return request;
}

std::string ZuzurivRequest::serializeURL(std::string_view url, const RequestParams& params,
                                         std::string_view) {
  // The URL is parsed just to learn whether it has a query; the pairs are added to the original
  // text. A URL ending in "?a=1" with b set to "x&y" becomes "?a=1&b=x%26y". One that does not
  // parse gets "?".
  auto parsed = platform::net::URL::parse(url);
  const char* separator = parsed && parsed->hasQuery() ? "&" : "?";
  std::string pairs;
  for (const RequestParams::Entry& e : params.entries()) {
    if (RequestParams::isFile(e.second)) continue;
    std::optional<std::string> text = RequestParams::textForm(e.second);
    if (!text) continue;
    if (!pairs.empty()) pairs += "&";
    pairs += e.first + "=" + platform::net::escapeQueryComponent(*text);
  }
  return std::string(url) + separator + pairs;
}

// buildRequest() uses this body when no parameter is a file.
base::Bytes ZuzurivRequest::generateOtherPostBody() const {
  std::string body;
  for (const RequestParams::Entry& e : params_.entries()) {
    std::optional<std::string> text = RequestParams::textForm(e.second);
    if (!text) continue;
    if (!body.empty()) body += "&";
    body += e.first + "=" + platform::net::escapeQueryComponent(*text);
  }
  return base::Bytes(body.begin(), body.end());
}

std::pair<base::Bytes, std::string> ZuzurivRequest::generatePostBody() const {
  std::string boundary = kZuzurivMultipartBoundary;
  base::Bytes body = multipartBody(params_, boundary);
  // A part that holds the boundary would end the body early: such a body gets a fresh one. The
  // frame itself holds the boundary, so look for it in the parts' contents alone.
  auto holdsBoundary = [&](const std::string& b) {
    for (const RequestParams::Entry& e : params_.entries()) {
      if (e.first.find(b) != std::string::npos) return true;
      if (RequestParams::isFile(e.second)) {
        if (contains(fileBytes(e.second), b)) return true;
      } else if (RequestParams::textForm(e.second).value_or("").find(b) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  while (holdsBoundary(boundary)) {
    // The prefix and four 32-bit numbers in decimal make at most 15 + 40 = 55 characters, within
    // the 70 that MIME allows for a boundary. The whole body is then rebuilt, since its delimiters
    // carry the old boundary.
    boundary = "ZuzurivBoundary";
    for (int i = 0; i < 4; ++i) boundary += std::to_string(platform::crypto::randomUInt32());
    body = multipartBody(params_, boundary);
  }
  return {std::move(body), boundary};
}

platform::net::URLRequest ZuzurivRequest::buildRequest() const {
  std::string text = url_;
  if (httpMethod_ == "GET") text = serializeURL(url_, params_, httpMethod_);
  // Text that does not parse gives a request with an empty URL.
  auto url = platform::net::URL::parse(text);
  platform::net::URLRequest request(
      url.value_or(platform::net::URL()),
      platform::net::URLRequestCachePolicy::kReloadIgnoringLocalCacheData, 60.0);
  request.setValue("ZuzurivConnect", "User-Agent");
  request.setHTTPMethod(httpMethod_);
  std::optional<std::string> skey = params_.text("skey");
  std::optional<std::string> uin = params_.text("uin");
  // Both values must be present and non-empty, or no cookie is set. A uin of 1 and an skey of k
  // give "_uin=1;_oskey=k;uin=1;skey=k;".
  if (skey && !skey->empty() && uin && !uin->empty()) {
    request.setValue("_uin=" + *uin + ";_oskey=" + *skey + ";uin=" + *uin + ";skey=" + *skey + ";",
                     "Cookie");
  }
  // These can replace the User-Agent and Cookie set above. They cannot replace the multipart
  // Content-Type, which is set further down because it has to name the boundary used in the body.
  for (const auto& [name, value] : httpHeaders_) request.setValue(value, name);
  if (httpMethod_ == "POST") {
    // One picture or data value is enough to turn the whole body into multipart.
    bool multipart = std::any_of(params_.entries().begin(), params_.entries().end(),
                                 [](const auto& e) { return RequestParams::isFile(e.second); });
    if (multipart) {
      auto [body, boundary] = generatePostBody();
      request.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
      request.setHTTPBody(std::move(body));
    } else {
      request.setHTTPBody(generateOtherPostBody());
    }
  }
  return request;
}

void ZuzurivRequest::connect() {
  // Runs before the request is built, so changes the callback makes to the parameters or headers
  // are still sent.
  if (delegate_.requestLoading) delegate_.requestLoading(*this);
  start(buildRequest());
}

void ZuzurivRequest::connectWithRequest(const platform::net::URLRequest& request) {
  if (delegate_.requestLoading) delegate_.requestLoading(*this);
  start(request);
}

void ZuzurivRequest::start(const platform::net::URLRequest& request) {
  originalHost_ = request.url().host();
  bytesReceived_ = 0;
  // Stays -1 until a response gives a length, and didWriteData passes it on as it is.
  expectedLength_ = -1;
  platform::net::URLConnectionDelegate d;
  d.didReceiveResponse = [this](const platform::net::URLResponse& response) {
    // A new response starts a new body: bytes gathered earlier in the load are dropped and the
    // count returns to 0.
    responseText_ = base::Bytes();
    bytesReceived_ = 0;
    expectedLength_ = response.expectedContentLength();
    if (delegate_.didReceiveResponse) delegate_.didReceiveResponse(*this, response);
  };
  d.didReceiveData = [this](std::span<const uint8_t> data) {
    if (!responseText_) responseText_ = base::Bytes();
    responseText_->insert(responseText_->end(), data.begin(), data.end());
    bytesReceived_ += static_cast<int64_t>(data.size());
    if (delegate_.didWriteData) {
      delegate_.didWriteData(*this, static_cast<int64_t>(data.size()), bytesReceived_,
                             expectedLength_);
    }
  };
  d.didSendBodyData = [this](int64_t written, int64_t total, int64_t expected) {
    if (delegate_.didSendBodyData) delegate_.didSendBodyData(*this, written, total, expected);
  };
  // The session cookie made from "uin" and "skey" belongs to the host it was made for.
  d.willSendRequest = [this](const platform::net::URLRequest& next,
                             const platform::net::URLResponse&) {
    platform::net::URLRequest copy = next;
    // Host names ignore case, so the comparison does too. The check is against the first request's
    // host, and it also removes a Cookie that came from httpHeaders_.
    if (!base::text::equalsIgnoringCase(next.url().host(), originalHost_)) {
      platform::net::HTTPHeaderFields headers = copy.allHTTPHeaderFields();
      headers.remove("Cookie");
      copy.setAllHTTPHeaderFields(std::move(headers));
    }
    return std::optional<platform::net::URLRequest>(std::move(copy));
  };
  d.didFinishLoading = [this] {
    // The order matters. self_ moves to a local so the object survives to the end of this
    // callback, and the body is copied out because finished() discards it. finished() runs before
    // the delegate hears of the end, so a delegate that calls connect() again does not have its
    // new connection cleared.
    auto keep = std::move(self_);
    base::Bytes body = responseText_.value_or(base::Bytes());
    finished();
    handleResponseData(body);
  };
  d.didFailWithError = [this](const base::Error& error) {
    // Same order as for a finished load, so a retry can be started from didFailWithError.
    auto keep = std::move(self_);
    finished();
    failWithError(error);
  };
  loading_ = true;
  // Set before the loader starts, so the object is already held when the first callback arrives.
  self_ = shared_from_this();
  // The reply is kept in memory: bounded in size and in time, a server past either fails the
  // request as a transport failure does.
  platform::net::URLRequest bounded = request;
  bounded.applyInMemoryDefaults();
  connection_ = loader_->start(bounded, std::move(d));
}

void ZuzurivRequest::finished() {
  loading_ = false;
  responseText_.reset();
  // The connection reported its end; it may be released from its own callback.
  connection_.reset();
}

void ZuzurivRequest::cancel() {
  // connection_ is null before the first start and again after a load has ended; the delegate is
  // then left in place.
  if (!connection_) return;
  connection_->cancel();
  delegate_ = {};
  // A cancelled request stays "loading" until it is connected again or destroyed.
  // When the caller holds no reference, this is the last statement that touches the object.
  auto keep = std::move(self_);
}

void ZuzurivRequest::handleResponseData(const base::Bytes& body) {
  if (delegate_.didLoadRawResponse) delegate_.didLoadRawResponse(*this, body);
  // Tested after the raw callback. With neither outcome callback set, parsing is skipped.
  if (!delegate_.didLoad && !delegate_.didFailWithError) return;
  std::optional<base::Error> error;
  base::Value result = parseJsonResponse(body, &error);
  // An error wins over a result. An answer with "error_msg" yields both, and then didFailWithError
  // alone is called, with the dictionary as the error's user info.
  if (error) {
    failWithError(*error);
  } else if (delegate_.didLoad) {
    delegate_.didLoad(*this, result, body);
  }
}

void ZuzurivRequest::failWithError(const base::Error& error) {
  if (delegate_.didFailWithError) delegate_.didFailWithError(*this, error);
}

std::string ZuzurivRequest::bodyText(std::span<const uint8_t> body) {
  std::string_view utf8(reinterpret_cast<const char*>(body.data()), body.size());
  // UTF-8 is tried first because its byte rules are strict: GB 18030 text seldom passes as UTF-8,
  // whereas UTF-8 bytes can often be misread as GB 18030.
  if (base::text::isValidUtf8(utf8)) return std::string(utf8);
  auto gb = platform::text::decode(body, platform::text::Encoding::GB18030);
  return gb.ok() ? std::move(gb).value() : std::string();
}

base::Value ZuzurivRequest::parseJsonResponse(std::span<const uint8_t> body,
                                              std::optional<base::Error>* error) {
  const std::string text = bodyText(body);
  // The two bare words must match the whole body exactly, so surrounding spaces or a line break
  // send it on to the JSON parser. The result holds the string "true", not a boolean.
  if (text == "true") return base::Value(base::Dictionary::make({{"result", "true"}}));
  if (text == "false") {
    if (error) {
      *error = zuzurivError(
          kZuzurivGeneralServerError,
          base::Dictionary::make({{"error_msg", "This operation can not be completed"}}));
    }
    return base::Value();
  }
  auto parsed = platform::JSONSerialization::JSONObjectWithData(
      body, platform::JSONReadingOptions{.mutableContainers = true});
  // Null without an error makes handleResponseData() call didLoad with a null result.
  if (!parsed.ok()) return base::Value();
  base::Value result = std::move(parsed).value();
  base::DictionaryRef dictionary = result.asDictionary();
  if (!dictionary) return result;
  // Presence of the key decides, not its value. It is tested before "error_code", so an answer
  // with both gives 10000, and one with just "error_code" 5 gives 5.
  if (dictionary->contains("error")) {
    if (error) *error = zuzurivError(kZuzurivGeneralServerError, dictionary);
    return base::Value();
  }
  if (const base::Value* code = dictionary->find("error_code")) {
    if (error) *error = zuzurivError(code->intValue(), dictionary);
    return base::Value();
  }
  // Unlike the two cases above, the dictionary is returned as well, so a direct caller has to look
  // at `error` and not just at the result.
  if (dictionary->contains("error_msg") || dictionary->contains("error_reason")) {
    if (error) *error = zuzurivError(kZuzurivGeneralServerError, dictionary);
  }
  return result;
}

}  // namespace portico::sdk::koko_openapi
