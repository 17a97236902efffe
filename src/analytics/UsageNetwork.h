#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/UsageRecords.h"
#include "base/Value.h"
#include "platform/net/URLLoader.h"

namespace portico::platform {
class AlertView;
class Application;
struct AlertViewDelegate;
}  // namespace portico::platform

namespace portico::analytics {

// The analytics server's address and what every upload needs besides its own values: the URL
// loader, the request time-out, and where the device id and the bound user id come from (the
// agent's). One per agent. Thread-safe; the sources are set before the first upload.
class Global {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{10};

  explicit Global(std::shared_ptr<platform::net::URLLoader> loader);

  // Stores a copy of the base URL (the server address followed by "/index.php?") and logs it.
  void setBaseURL(std::string_view url);
  std::string getBaseURL() const;

  platform::net::URLLoader& loader() const { return *loader_; }
  // Ends the upload in flight and every later one as a failure without waiting for the server,
  // so that the agent's end never waits on one. Any thread; irreversible.
  void cancelUploads() const { canceller_.cancel(); }
  platform::net::URLLoadCanceller& canceller() const { return canceller_; }

  // Shows an alert of `application` with `title`, `message` and `delegate`: the cancel button
  // first (index 0) when `cancelButtonTitle` is given, then `buttonTitle` when given. Returns the
  // alert. Main thread only.
  static std::shared_ptr<platform::AlertView> ShowAlertView(
      std::weak_ptr<platform::Application> application, std::string title, std::string message,
      platform::AlertViewDelegate delegate, std::optional<std::string> buttonTitle,
      std::optional<std::string> cancelButtonTitle);

  // The device id (`deviceid` of the usage, event, CID and user-id uploads) and the bound user id
  // (`userid`, "" when none).
  std::function<std::string()> usageUDID;
  std::function<std::string()> userId;

 private:
  std::shared_ptr<platform::net::URLLoader> loader_;
  mutable platform::net::URLLoadCanceller canceller_;  // thread-safe
  mutable std::mutex mutex_;
  std::string baseURL_;  // guarded by mutex_
};

// The one transport of the uploads.
class network {
 public:
  // The reply to "-10": the dictionary could not be written as JSON (nothing was sent).
  static constexpr const char* kJsonErrorReply =
      "{\"flag\":-10,\"msg\":\"Json serializaion error.\"}";
  // The reply to "-9": no response at all.
  static constexpr const char* kNoResponseReply =
      "{\"flag\":-9,\"msg\":\"network connection error\"}";

  // POSTs "content=" followed by `data` as JSON (raw, not form-encoded) to `url` and waits for the
  // reply: its body as UTF-8 text with every percent escape decoded. Empty when the body is not
  // UTF-8 or its escapes cannot be decoded. The local replies above stand in for a dictionary
  // that cannot be written and for no response; an HTTP status outside 2xx counts as no response
  // (its body is not the server's reply). Blocks the
  // calling thread (never the main thread's loop in the real application, except the resign post).
  static std::optional<std::string> SendData(const Global& global, std::string_view url,
                                             const base::Dictionary& data);
};

// The upload operations. Each builds its URL from the base URL ("stripped": every "/index.php?"
// removed, for the ".php" paths; "as is" otherwise), fills a new dictionary in its key order,
// sends it and reads "flag" and "msg" (and its own members) from the reply's JSON object. A reply
// that cannot be read leaves flag 0 and a null msg. Stateless; thread-safe; blocking.
class PostClientDataDao {
 public:
  static CommonReturn postClient(const Global& global, std::string_view appKey,
                                 const ClientData& deviceInfo);
  static CommonReturn postUsingTime(const Global& global, std::string_view appKey,
                                    std::string_view sessionMills, std::string_view startMils,
                                    std::string_view endMils, std::string_view duration,
                                    std::string_view activity, std::string_view version);
  static CommonReturn postArchiveLogs(const Global& global, const base::Dictionary& logs);
  static CommonReturn postErrorLog(const Global& global, std::string_view appKey,
                                   const ErrorLog& errorLog);
  static CommonReturn postCID(const Global& global, std::string_view appKey, std::string_view cid);
  static CommonReturn postUserIdentifier(const Global& global, std::string_view appKey,
                                         std::string_view userId);
};

class postEventDao {
 public:
  static CommonReturn postEvent(const Global& global, std::string_view appKey, const Event& event);
};

class PostTagDao {
 public:
  static CommonReturn postTag(const Global& global, std::string_view appKey, const Tag& tag);
};

class GetOnlineConfigDao {
 public:
  static ConfigPreference getOnlineConfig(const Global& global, std::string_view appKey);
};

class CheckUpdateDao {
 public:
  // The version argument is not sent: the request always carries "version_code" "1.0". A null
  // reply gives flag -4, msg "error".
  static CheckUpdateReturn checkUpdate(const Global& global, std::string_view appKey,
                                       std::string_view version);
};

// The integer value of a reply's "flag": a number (fraction cut off), true 1, false 0, a text
// holding a number; 0 otherwise. Values beyond the 32-bit range give its nearest end.
int32_t usageFlagValue(const base::Value& flag);

}  // namespace portico::analytics
