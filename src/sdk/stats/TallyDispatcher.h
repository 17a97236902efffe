#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "platform/net/URLLoader.h"

namespace portico::platform {
class Clock;
}  // namespace portico::platform

namespace portico::sdk::stats {

class TallyConfig;
class TallyDataConfigHolder;
class TallyEvent;
class TallyQueues;
struct TallyEventSources;

// A report body ready to post: the payload enciphered with RC4 and its "Content-Encoding".
struct TallyReportBody {
  base::Bytes body;
  std::string encoding;  // "rc4" or "rc4,gzip"
};

// Posts events to the statistics server, one synchronous request at a time on the
// "HttpDispatcher" queue. The body is the JSON array of the event texts; from 256 bytes on it is
// gzipped behind its big-endian 32-bit length; then everything is enciphered with RC4 under the
// report key. The reply is kept in memory within the loader's limits for that (a longer or slower
// one is a failed request). A 200 reply counts as delivered; its body (deciphered when marked
// "rc4") may carry the online configuration. Thread-safe.
class TallyDispatcher {
 public:
  // Requests go through `loader` on `queues`' "HttpDispatcher"; `events` writes the events sent
  // one by one; replies go to `holder`. Everything given must outlive the dispatcher.
  TallyDispatcher(const TallyConfig& config, TallyQueues& queues, platform::net::URLLoader& loader,
                  const TallyEventSources& events, TallyDataConfigHolder& holder);
  TallyDispatcher(const TallyDispatcher&) = delete;
  TallyDispatcher& operator=(const TallyDispatcher&) = delete;

  // Cancels the request in flight and every later one (they fail as a network failure does, so
  // their events stay stored), so that closing the queues never waits on a server. Any thread.
  void close() { canceller_.cancel(); }

  // Sends one event (its text with the event index advanced). An oversize event other than an
  // error event, or one that cannot be written as JSON, is dropped and `callback` gets true at
  // once without a request.
  void sendEvent(std::shared_ptr<TallyEvent> event, std::function<void(bool success)> callback);
  // Queues one request for `texts` on "HttpDispatcher"; `callback` runs there exactly once with
  // the outcome. An empty list sends nothing and never calls back.
  void send(std::vector<std::string> texts, std::function<void(bool success)> callback);

  // Builds and posts the request for `json` (the array's UTF-8 bytes) and waits for the reply:
  // true for status 200, with the reply body (deciphered) in `*reply` when there is one.
  bool nsRequest(const base::Bytes& json, std::optional<base::Bytes>* reply);
  // A delivered report's reply body (deciphered): decoded as JSON, and a dictionary handed to the
  // online configuration (which ignores it before the SDK's start). Anything else is logged and
  // ignored. Outside input: never fails.
  void handleReply(const base::Bytes& body);

  // The payload of `json`: "rc4" under 256 bytes, else length + gzip under "rc4,gzip".
  // Empty when compression fails.
  static std::optional<TallyReportBody> encodeBody(const base::Bytes& json, std::string_view key);
  // "[" + the texts joined with "," + "]".
  static std::string joinTexts(const std::vector<std::string>& texts);

  // The local time as "yyyy/MM/dd HH:mm:ss:SSS".
  static std::string GetCurTime(const platform::Clock& clock);
  // "h1,80;h2,81" → {"http://h1:80", "http://h2:81"} (empty parts dropped).
  static std::vector<std::string> splitSpeedString(std::string_view text);

  // Seconds a request may take (10).
  static constexpr double kTimeoutSeconds = 10;

 private:
  void sendNow(const std::vector<std::string>& texts, const std::function<void(bool)>& callback);

  const TallyConfig& config_;
  TallyQueues& queues_;
  platform::net::URLLoader& loader_;
  const TallyEventSources& events_;
  TallyDataConfigHolder& holder_;
  platform::net::URLLoadCanceller canceller_;
};

}  // namespace portico::sdk::stats
