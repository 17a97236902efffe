/*
 * Posts one share image as a multipart form and reports the outcome to a weakly held delegate.
 * Starting an upload clears the previous response, replaces the image with its compressed form and
 * sends the request; the connection's callbacks then gather status and body until the request
 * fails or finishes. Service answers and failure records leave through the same function, which
 * adds the page's context value. The parameters have to stay set until delivery, since the context
 * is read only then.
 */
#include "sdk/koko_message/KokoOpenUpload.h"

#include <cstdlib>

#include "base/Number.h"
#include "base/Text.h"
#include "platform/json/JSONSerialization.h"
#include "platform/media/Image.h"
#include "platform/net/URLLoader.h"
#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_openapi/api/KokoOpenApiKit.h"

namespace portico::sdk::koko_message {

namespace {

// Gives a form value as text; a real 1.5 becomes "1.500000". A value that is neither text nor a
// number becomes an empty string, so its form part is still sent, without content.
std::string textOf(const base::Value& value) {
  if (std::optional<std::string_view> text = value.asString()) return std::string(*text);
  if (value.isInteger() || value.isReal()) {
    // A real as printf("%f") writes it in the C locale, as the upload server expects.
    return value.isInteger() ? std::to_string(value.intValue())
                             : base::formatFixed(value.doubleValue(), 6);
  }
  return {};
}

}  // namespace

KokoOpenUpload::KokoOpenUpload(KokoApiContext& context) : context_(context) {}

// Defined here because unique_ptr needs the complete URLConnection to destroy it, and the header
// only declares that class.
KokoOpenUpload::~KokoOpenUpload() = default;

// An entry that asString does not yield as text reads as absent, just like a missing key, so
// callers fall back to their defaults.
Text KokoOpenUpload::dictText(std::string_view key) const {
  if (!uploadDict) return std::nullopt;
  if (std::optional<std::string_view> text =
          (uploadDict->find(key) ? uploadDict->find(key)->asString() : std::nullopt))
    return std::string(*text);
  return std::nullopt;
}

void KokoOpenUpload::resetPost() {
  // This value stands until a response arrives, so a failure before that, such as empty image
  // data, carries the httpcode "200".
  httpCode_ = 200;
  responseData_.clear();
}

void KokoOpenUpload::postUploadImage() {
  resetPost();
  // The compressed bytes overwrite the original, because packPostBody sends whatever this field
  // holds.
  uploadImageData = compressImage();
  if (uploadImageData && !uploadImageData->empty()) {
    httpPost();
    return;
  }
  auto delegate = uploadDelegate.lock();
  if (delegate && delegate->onKokoOpenUploadResult) {
    deliver(base::Value(getResultDict(kErrorEmptyData, "upload data empty")));
  }
}

void KokoOpenUpload::cancelUpload() {
  if (uploadConnection_) uploadConnection_->cancel();
  uploadConnection_.reset();
  uploadDelegate.reset();
  uploadImageData.reset();
  uploadDict.reset();
}

bool KokoOpenUpload::isGif(const Data& data) {
  return data && data->size() >= 4 && (*data)[0] == 'G' && (*data)[1] == 'I' && (*data)[2] == 'F';
}

Data KokoOpenUpload::compressImage() const {
  if (!uploadImageData) return std::nullopt;
  // JPEG holds a single picture, so re-encoding would lose a GIF's animation.
  if (isGif(uploadImageData)) return uploadImageData;
  auto image = platform::Image::decode(*uploadImageData);
  if (!image) return uploadImageData;
  double quality = 0.4;
  if (Text text = dictText("quality"); text && !text->empty()) {
    // "0.8" is used as given; "0", "1.5" and text without a number leave the 0.4.
    float value = base::parseLeadingFloat(base::text::trim(*text)).value_or(0);
    if (value > 0 && value <= 1) quality = value;
  }
  // Falls back from JPEG to PNG to the original bytes, so a failed encoding does not stop the
  // upload.
  if (auto jpeg = image->JPEGRepresentation(quality)) return std::move(*jpeg);
  if (auto png = image->PNGRepresentation()) return std::move(*png);
  return uploadImageData;
}

base::DictionaryRef KokoOpenUpload::prePareParams() const {
  auto form = base::Dictionary::make();
  form->set("appid", appId.value_or(""));
  form->set("openid", openId.value_or(""));
  form->set("accesstoken", accessToken.value_or(""));
  if (uploadDict) {
    if (const base::Value* options = uploadDict->find("upload_opts")) {
      form->set("upload_opts", *options);
    }
  }
  base::DictionaryRef info = context_.openApi().sdkInfo(*context_.services().deviceProfile);
  for (const std::string& key : info->keys()) form->set(key, info->get(key));
  return form;
}

std::string KokoOpenUpload::getUploadCGIBaseURL() const {
  const std::string& fallback = context_.settings().shareImageUploadURL;
  if (!uploadDict || uploadDict->empty()) return fallback;
  Text url = dictText("url");
  if (!url || url->empty()) return fallback;
  std::optional<std::string> decoded = koko_openapi::URLDecodedString(*url);
  // rfind at position 0 tests just the prefix, and the case counts: a URL starting with "HTTP"
  // gets the fallback.
  if (!decoded || decoded->rfind("http", 0) != 0) return fallback;
  // The form carries the user's access token: the page may only name one of Koko's upload
  // hosts, over http or https.
  auto parsed = platform::net::URL::parse(*decoded);
  if (!parsed || !(parsed->hasScheme("http") || parsed->hasScheme("https"))) return fallback;
  for (const std::string& host : context_.settings().uploadHosts()) {
    if (base::text::equalsIgnoringCase(parsed->host(), host)) return *decoded;
  }
  return fallback;
}

uint64_t KokoOpenUpload::getTimeoutValue() const {
  if (!uploadDict || uploadDict->empty()) return 90;
  Text timeout = dictText("timeout");
  if (!timeout || timeout->empty()) return 90;
  // atoll stops at the first character that is not a digit and gives 0 when there are none: "45s"
  // yields 45, while "20", "301" and "abc" end in the default 90.
  long long value = std::atoll(timeout->c_str());
  return value >= 30 && value <= 300 ? static_cast<uint64_t>(value) : 90;
}

base::Bytes KokoOpenUpload::packPostBody(const base::Dictionary& form) const {
  // Delimiters inside the body carry two leading dashes that the boundary in the Content-Type
  // header must not have; the closing one ends in two more.
  const std::string boundary = std::string("--") + kBoundary;
  std::string text;
  for (const std::string& key : form.keys()) {
    text += boundary + "\r\n";
    text += "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n";
    text += textOf(form.get(key)) + "\r\n";
  }
  text += boundary + "\r\n";
  // Reads the counter without advancing it; getUploadID does that.
  std::string fileName =
      openId.value_or("(null)") + "_" + std::to_string(uploadCounter_) + "_image.jpg";
  text +=
      "Content-Disposition: form-data; name=\"share_image\"; filename=\"" + fileName + ".jpg\"\r\n";
  text += "Content-Type: image/jpg\r\n\r\n";
  base::Bytes body(text.begin(), text.end());
  if (uploadImageData) body.insert(body.end(), uploadImageData->begin(), uploadImageData->end());
  // The line break before the closing delimiter belongs to the delimiter, not to the image bytes.
  std::string closing = "\r\n" + boundary + "--";
  body.insert(body.end(), closing.begin(), closing.end());
  return body;
}

void KokoOpenUpload::httpPost() {
  auto url = platform::net::URL::parse(getUploadCGIBaseURL());
  if (!url) {
    deliver(base::Value(getResultDict(kErrorResponse, "upload error response")));
    return;
  }
  base::Bytes body = packPostBody(*prePareParams());
  platform::net::URLRequest request(
      *url, platform::net::URLRequestCachePolicy::kReloadIgnoringLocalCacheData,
      static_cast<double>(getTimeoutValue()));
  request.setHTTPMethod("POST");
  request.setValue(url->host(), "Host");
  request.setValue(std::string("multipart/form-data; boundary=") + kBoundary, "Content-Type");
  // The size has to be read before the next line moves the body away.
  request.setValue(std::to_string(body.size()), "Content-Length");
  request.setHTTPBody(std::move(body));
  // The callbacks use this object through a plain pointer, so it must outlive them.
  platform::net::URLConnectionDelegate delegate;
  delegate.didReceiveResponse = [this](const platform::net::URLResponse& response) {
    httpCode_ = response.statusCode();
  };
  delegate.didReceiveData = [this](std::span<const uint8_t> data) {
    responseData_.insert(responseData_.end(), data.begin(), data.end());
  };
  delegate.didFailWithError = [this](const base::Error& error) {
    uploadConnection_.reset();
    auto target = uploadDelegate.lock();
    if (target && target->onKokoOpenUploadResult) {
      deliver(base::Value(getResultDict(error.code(), error.localizedDescription())));
    }
  };
  delegate.didFinishLoading = [this] { connectionDidFinishLoading(); };
  uploadConnection_ = context_.services().urlLoader->start(request, std::move(delegate));
}

void KokoOpenUpload::connectionDidFinishLoading() {
  uploadConnection_.reset();
  auto target = uploadDelegate.lock();
  const bool listening = target && target->onKokoOpenUploadResult;
  if (responseData_.empty()) {
    if (listening) deliver(base::Value(getResultDict(kErrorResponse, "upload error response")));
    return;
  }
  platform::JSONReadingOptions options;
  options.mutableContainers = true;
  auto json = platform::JSONSerialization::JSONObjectWithData(responseData_, options);
  if (!json) {
    // Built whether or not someone listens, because making the record also sends the statistics
    // report.
    base::DictionaryRef failure = getResultDict(kErrorJSON, "upload error json");
    if (listening) deliver(base::Value(failure));
    return;
  }
  if (listening) deliver(*json);
  base::DictionaryRef answer = json->asDictionary();
  // An answer that is not a dictionary, or has no retcode, is reported as 1; the delegate has
  // already received it by then.
  const base::Value* retcode = answer ? answer->find("retcode") : nullptr;
  int32_t result = retcode && retcode->intValue() == 0 ? 0 : 1;
  context_.openApi().cgiStatisticReport(result, 24);
}

// Call it once per failure, since each call with a non-zero code sends a report. Both numbers are
// stored as text, so kErrorResponse becomes "-8002".
base::DictionaryRef KokoOpenUpload::getResultDict(int64_t code, const std::string& msg) {
  auto data = base::Dictionary::make();
  data->set("retcode", std::to_string(code));
  data->set("msg", msg);
  data->set("httpcode", std::to_string(httpCode_));
  if (code != 0) context_.openApi().cgiStatisticReport(1, 24);
  return data;
}

void KokoOpenUpload::deliver(const base::Value& data) {
  auto result = base::Dictionary::make();
  result->set("data", data);
  if (uploadDict) {
    if (const base::Value* context = uploadDict->find("context")) result->set("context", *context);
  }
  // The locked pointer keeps the delegate alive through its callback. After cancelUpload nothing
  // is delivered unless a new delegate has been set.
  auto target = uploadDelegate.lock();
  if (target && target->onKokoOpenUploadResult) target->onKokoOpenUploadResult(result);
}

}  // namespace portico::sdk::koko_message
