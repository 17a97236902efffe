#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Value.h"
#include "sdk/koko_message/api/KokoApiObjects.h"

namespace portico::platform::net {
class URLConnection;
}

namespace portico::sdk::koko_message {

class KokoApiContext;

// Receives the outcome of an upload: {"data": the service's JSON answer, or {"retcode", "msg",
// "httpcode"} on failure; "context": the page's "context" value when it gave one}.
struct KokoOpenUploadDelegate {
  std::function<void(const base::DictionaryRef& result)> onKokoOpenUploadResult;
};

// Uploads one share image for the web-share page: compresses it (a GIF goes as it is), posts it
// as a multipart form with the user's login state to Koko's share-image service (the page may
// name another address only on one of the configured upload hosts, over http or https), and
// hands the answer or a failure record to its delegate. One upload at a time. Also hands out the
// upload ids the share parameters carry. Main thread only.
class KokoOpenUpload {
 public:
  static constexpr const char* kBoundary = "cC1122iAaB0xlJc";
  static constexpr int64_t kErrorEmptyData = -8001;
  static constexpr int64_t kErrorResponse = -8002;
  static constexpr int64_t kErrorJSON = -8003;

  explicit KokoOpenUpload(KokoApiContext& context);
  ~KokoOpenUpload();
  KokoOpenUpload(const KokoOpenUpload&) = delete;
  KokoOpenUpload& operator=(const KokoOpenUpload&) = delete;

  Data uploadImageData;
  Text accessToken;
  Text openId;
  Text appId;
  // Not owned.
  std::weak_ptr<KokoOpenUploadDelegate> uploadDelegate;
  // The page's parameters ("quality", "url", "timeout", "upload_opts", "context").
  base::DictionaryRef uploadDict;

  void postUploadImage();
  // Stops the running upload and forgets delegate, image and parameters.
  void cancelUpload();
  // The upload counter (1 first), then one more.
  uint32_t getUploadID() { return uploadCounter_++; }
  uint32_t uploadCounter() const { return uploadCounter_; }

  // The steps.
  void resetPost();
  Data compressImage() const;
  static bool isGif(const Data& data);
  base::DictionaryRef prePareParams() const;
  std::string getUploadCGIBaseURL() const;
  uint64_t getTimeoutValue() const;
  base::Bytes packPostBody(const base::Dictionary& form) const;
  void httpPost();
  // The failure record of `code`; a code other than 0 also sends the statistics report.
  base::DictionaryRef getResultDict(int64_t code, const std::string& msg);

 private:
  void deliver(const base::Value& data);
  void connectionDidFinishLoading();
  Text dictText(std::string_view key) const;
  KokoApiContext& context_;
  base::Bytes responseData_;
  int64_t httpCode_ = 200;
  uint32_t uploadCounter_ = 1;
  std::unique_ptr<platform::net::URLConnection> uploadConnection_;
};

}  // namespace portico::sdk::koko_message
