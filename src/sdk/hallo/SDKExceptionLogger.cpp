/*
 * Sends a failure report in up to three chained posts. send() composes the text and feedBack()
 * applies the rate limit. Without a usable attachment a single untracked post goes out; with one,
 * the reply to the report gives cid_, the file is uploaded, and a last post links the two.
 * finished() drives the chain: status_ and the path of the completed post together select the next
 * step. The tracked posts share respData_, which has to be emptied between steps.
 */
#include "sdk/hallo/SDKExceptionLogger.h"

#include <chrono>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/device/DeviceProfile.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/URLLoader.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/text/TextEncoding.h"

namespace portico::sdk::hallo {
namespace {

constexpr const char* kSdkVersion = "2.2";
// Used in the upload's body and in its Content-Type header; the two must agree or the server
// cannot split the parts.
constexpr const char* kBoundary = "---------------------------147378yjzmmhywcltrlf6641449";
// Besides forming the address, kReportPath and kUploadPath are compared in finished() to tell
// which post has ended.
constexpr const char* kReportPath = "/ft/commentInner.fb?cid";
constexpr const char* kUploadPath = "/ft/file.fb?op=up";
constexpr const char* kLinkPath = "/ft/upCmtAttach.fb";
constexpr const char* kForm = "application/x-www-form-urlencoded";

// Falls back to the text's own bytes when it cannot be encoded, so a report is still sent.
base::Bytes gb18030(const std::string& text) {
  auto bytes = platform::text::encode(text, platform::text::Encoding::GB18030);
  return bytes ? *bytes : base::Bytes(text.begin(), text.end());
}

}  // namespace

SDKExceptionLogger::SDKExceptionLogger(Services services) : services_(std::move(services)) {}

// Defined here because the header only forward-declares URLConnection, and destroying the
// unique_ptrs in connections_ needs the complete type.
SDKExceptionLogger::~SDKExceptionLogger() = default;

void SDKExceptionLogger::send(const std::string& text, const message::HLObject* related,
                              const std::string& appId, bool fromWap) {
  // Kept in a member because feedBackContent reads it later to choose the title.
  fromWap_ = fromWap;
  const platform::DeviceProfile& device = *services_.deviceProfile;
  std::string name = services_.bundle ? services_.bundle->displayName() : std::string();
  std::string version = services_.bundle ? services_.bundle->version() : std::string();
  std::string report = "OS:iOS" + device.systemVersion() + "\ndevice:" + device.machine() +
                       "\napp:" + appId + "," + name + "," + version +
                       "\n sdkversion:" + kSdkVersion;
  std::optional<base::Bytes> file;
  if (related) {
    report += std::string("\n operation:") + related->className() +
              "\n data:" + related->stringifyToJSONString() + "\n stacktrace:nil";
    // Copies the bytes, so the upload does not need the related object to stay alive. An absent
    // buffer leaves file empty.
    if (const message::Data* attachment = related->attachment()) file = *attachment;
    base::log(std::string("sdk error: ") + related->className() + " " + text);
  }
  report += "\n reason:" + text;
  feedBack(report, std::move(file));
}

void SDKExceptionLogger::feedBack(const std::string& report, std::optional<base::Bytes> file) {
  if (services_.feedbackURL.empty()) return;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    services_.mainRunLoop->now().time_since_epoch())
                    .count();
  // Works in whole seconds and drops reports without queueing them: after one at second 1000,
  // another at 1060 is dropped and one at 1061 goes out. The time is stored before posting, so a
  // failed post uses up the interval too.
  if (lastLogSecond_ && now - *lastLogSecond_ <= 60) return;
  lastLogSecond_ = now;
  // A file of exactly kAttachmentLimit bytes is already too big here, although
  // HLImageObject::isValid accepts that size. The report then goes out alone and status_ is not
  // touched.
  if (!file || file->size() >= kAttachmentLimit) {
    feedBackContent(report, false);
    return;
  }
  // Must be set before posting: post() may call failed() at once, and that reset to 0 would
  // otherwise be overwritten.
  status_ = 1;
  respData_.clear();
  file_ = std::move(file);
  feedBackContent(report, true);
}

std::string SDKExceptionLogger::endpoint(const char* path) const {
  // The path constants begin with a slash, so trailing ones are removed from the base to avoid
  // doubling them.
  std::string base = services_.feedbackURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

void SDKExceptionLogger::feedBackContent(const std::string& report, bool tracked) {
  // Escaped byte by byte over the report's GB 18030 form.
  base::Bytes bytes = gb18030(report);
  // Escaping keeps characters such as & and = in the report from being read as form separators.
  std::string content = base::text::percentEscape(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      "!*'();:@&=+$,/?%#[]");
  const platform::DeviceProfile& device = *services_.deviceProfile;
  std::string name = services_.bundle ? services_.bundle->displayName() : std::string();
  std::string version = services_.bundle ? services_.bundle->version() : std::string();
  auto pixels = [&](double points) {
    // The size is cut to whole points before scaling: 375.5 points at scale 2 give 750, not 751.
    return std::to_string(
        static_cast<int64_t>(static_cast<int64_t>(points) * device.screenScale()));
  };
  std::string resolution = pixels(device.screenWidth()) + " * " + pixels(device.screenHeight()) +
                           "; " + device.model() + "/" + device.systemVersion() + "; " + name +
                           "/" + version;
  std::string label = fromWap_ ? "wap分享Log" : "IOS SDK 分享Log";
  base::Bytes body = gb18030("feedbackId=16025&productId=29001&userName=HLSDK&title=" + label +
                             "分享失败" + kSdkVersion + "&content=");
  // The content is already encoded and escaped, so it is appended as bytes between two separately
  // encoded pieces.
  body.insert(body.end(), content.begin(), content.end());
  base::Bytes tail = gb18030("&resolution=" + resolution);
  body.insert(body.end(), tail.begin(), tail.end());
  post(kReportPath, kForm, std::move(body), tracked, false);
}

void SDKExceptionLogger::uploadFeedBackFile() {
  std::string head = std::string("\r\n--") + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"Filedata\"; filename=\"dddd\"\r\n"
                     "Content-Type: application/octet-stream; charset=UTF-8\r\n\r\n";
  // The two dashes after the boundary mark the end of the multipart body.
  std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  base::Bytes body(head.begin(), head.end());
  if (file_) body.insert(body.end(), file_->begin(), file_->end());
  body.insert(body.end(), tail.begin(), tail.end());
  post(kUploadPath, std::string("multipart/form-data; boundary=") + kBoundary, std::move(body),
       true, true);
}

void SDKExceptionLogger::updateFeedBackFileId(const std::string& fileId) {
  // Untracked, so its reply is ignored and the caller can return to idle straight away. cid_ comes
  // from the reply to the report.
  post(kLinkPath, kForm, gb18030("cid=" + cid_ + "&productId=29001&pictureId=" + fileId), false,
       false);
}

void SDKExceptionLogger::post(const std::string& path, const std::string& contentType,
                              base::Bytes body, bool tracked, bool upload) {
  auto url = platform::net::URL::parse(endpoint(path.c_str()));
  if (!url) {
    // An address that does not parse ends a tracked exchange here, before any connection exists.
    if (tracked) failed();
    return;
  }
  platform::net::URLRequest request(*url);
  if (upload) {
    request.setCachePolicy(
        platform::net::URLRequestCachePolicy::kReloadIgnoringLocalAndRemoteCacheData);
    request.setTimeoutInterval(60);
  }
  request.setHTTPMethod("POST");
  request.setValue(contentType, "Content-Type");
  request.setHTTPBody(std::move(body));
  // The reply is kept in memory, and an untracked post lives in connections_ until it ends:
  // bounded in size and in time, a server past either fails the post as any failure does.
  request.applyInMemoryDefaults();
  platform::net::URLConnectionDelegate delegate;
  // An untracked post gets an empty delegate, so its outcome cannot disturb status_ or respData_.
  // For tracked ones the path is captured by value to identify the step.
  if (tracked) {
    delegate.didReceiveData = [this](std::span<const uint8_t> data) {
      respData_.insert(respData_.end(), data.begin(), data.end());
    };
    delegate.didFinishLoading = [this, path] { finished(path); };
    delegate.didFailWithError = [this](const base::Error&) { failed(); };
  }
  connections_.push_back(services_.urlLoader->start(request, std::move(delegate)));
}

void SDKExceptionLogger::finished(const std::string& path) {
  // An empty reply ends the exchange, as there is no id or result to continue with.
  if (respData_.empty()) {
    status_ = 0;
    return;
  }
  if (status_ == 1 && path == kReportPath) {
    auto text = platform::text::decode(respData_, platform::text::Encoding::GB18030);
    cid_ = text ? *text : std::string();
    // Cleared first because the upload's reply is appended to the same buffer; status_ moves to 2
    // before the upload so that an immediate failure can still reset it.
    respData_.clear();
    status_ = 2;
    uploadFeedBackFile();
  } else if (status_ == 2 && path == kUploadPath) {
    auto text = platform::text::decode(respData_, platform::text::Encoding::GB18030);
    respData_.clear();
    if (text) {
      auto json = platform::JSONSerialization::JSONObjectWithData(std::string_view(*text));
      base::DictionaryRef reply = json ? json->asDictionary() : nullptr;
      base::Value success = reply ? reply->get("success") : base::Value();
      // The file is linked only if success is a boolean and true; another kind of value counts as
      // no success.
      if (success.isBool() && *success.asBool()) {
        base::Value fileId = reply->get("fileId");
        std::string id;
        // The id may arrive as text or as a number, so 42 and "42" give the same id.
        if (std::optional<std::string_view> s = fileId.asString()) {
          id = *s;
        } else if (auto n = fileId.asInt64()) {
          id = std::to_string(*n);
        }
        updateFeedBackFileId(id);
      }
    }
    // Reached whether or not the reply was accepted, so the file's memory is released and the
    // state returns to idle.
    file_.reset();
    status_ = 0;
  }
}

void SDKExceptionLogger::failed() {
  // Logged before the reset, so the number shows which step failed: 1 for the report, 2 for the
  // upload.
  base::log("\nfeed back error : status: " + std::to_string(status_));
  status_ = 0;
}

}  // namespace portico::sdk::hallo
