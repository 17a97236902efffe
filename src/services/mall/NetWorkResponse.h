#pragma once

#include <optional>
#include <string>

#include "base/Error.h"
#include "base/Value.h"

namespace portico::platform {
class NotificationCenter;
}

namespace portico::services::mall {

// The result record of one points-mall call: filled once by NetworkManager and posted as the
// object of the notification named after the operation. Shared between its creator and the call
// it travels with. Main thread only.
class NetWorkResponse {
 public:
  NetWorkResponse() = default;
  virtual ~NetWorkResponse() = default;
  NetWorkResponse(const NetWorkResponse&) = delete;
  NetWorkResponse& operator=(const NetWorkResponse&) = delete;

  // The operation name; also the name of the notification requestFinish() posts.
  const std::string& method() const { return method_; }
  void setMethod(std::string method) { method_ = std::move(method); }
  // True only when the service reported success and the reply content decoded.
  bool result() const { return result_; }
  void setResult(bool result) { result_ = result; }
  // The decrypted and parsed content of a successful reply; null otherwise.
  const base::Value& content() const { return content_; }
  void setContent(base::Value content) { content_ = std::move(content); }
  // The content as text: the decrypted JSON text after success, the service's own content after a
  // refusal, "" after a transport failure; empty (no text) when there is none.
  const std::optional<std::string>& contentString() const { return contentString_; }
  void setContentString(std::optional<std::string> text) { contentString_ = std::move(text); }
  // The reply's "timestamp" member as the service sent it (null when absent).
  const base::Value& timestamp() const { return timestamp_; }
  void setTimestamp(base::Value timestamp) { timestamp_ = std::move(timestamp); }
  // The failure, when there is one.
  const std::optional<base::Error>& error() const { return error_; }
  void setError(std::optional<base::Error> error) { error_ = std::move(error); }

  // Posts, synchronously in `center`, the notification named method() whose object is this
  // record, without user info.
  void requestFinish(platform::NotificationCenter& center);

 private:
  std::string method_;
  bool result_ = false;
  base::Value content_;
  std::optional<std::string> contentString_;
  base::Value timestamp_;
  std::optional<base::Error> error_;
};

}  // namespace portico::services::mall
