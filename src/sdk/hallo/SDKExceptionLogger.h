#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Value.h"
#include "sdk/hallo/HLMessages.h"

namespace portico::platform {
class Bundle;
class DeviceProfile;
class RunLoop;
namespace net {
class URLConnection;
class URLLoader;
}  // namespace net
}  // namespace portico::platform

namespace portico::sdk::hallo {

// Posts the Hallo SDK's problem reports to Hallo's feedback service, at most one per 60 seconds
// of the main loop's clock. A report whose failing object carries image bytes also uploads them
// and links the upload to the report. Nothing is stored or retried. Main thread only.
class SDKExceptionLogger {
 public:
  struct Services {
    std::shared_ptr<platform::RunLoop> mainRunLoop;
    std::shared_ptr<platform::net::URLLoader> urlLoader;
    std::shared_ptr<platform::DeviceProfile> deviceProfile;
    std::shared_ptr<platform::Bundle> bundle;  // may be null
    // The feedback service's base ("HalloFeedbackURL", scheme and host); empty: no reports leave.
    std::string feedbackURL;
  };
  static constexpr size_t kAttachmentLimit = 10485760;

  explicit SDKExceptionLogger(Services services);
  ~SDKExceptionLogger();
  SDKExceptionLogger(const SDKExceptionLogger&) = delete;
  SDKExceptionLogger& operator=(const SDKExceptionLogger&) = delete;

  // Builds the report for `text` (with the failing object, when there is one) and sends it.
  void send(const std::string& text, const message::HLObject* related, const std::string& appId,
            bool fromWap);
  // Applies the rate limit and starts the exchange.
  void feedBack(const std::string& report, std::optional<base::Bytes> file);

  // 0 idle, 1 report posted and its id awaited, 2 file upload running.
  int64_t feedBackStatus() const { return status_; }
  const std::string& cid() const { return cid_; }

 private:
  std::string endpoint(const char* path) const;
  void post(const std::string& path, const std::string& contentType, base::Bytes body, bool tracked,
            bool upload);
  void feedBackContent(const std::string& report, bool tracked);
  void uploadFeedBackFile();
  void updateFeedBackFileId(const std::string& fileId);
  void finished(const std::string& path);
  void failed();

  Services services_;
  int64_t status_ = 0;
  base::Bytes respData_;
  std::optional<int64_t> lastLogSecond_;
  bool fromWap_ = false;
  std::optional<base::Bytes> file_;
  std::string cid_;
  // The requests in flight (untracked ones too, so that they finish).
  std::vector<std::unique_ptr<platform::net::URLConnection>> connections_;
};

}  // namespace portico::sdk::hallo
