#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Value.h"

namespace portico::platform::net {
class URLConnection;
class URLLoader;
}  // namespace portico::platform::net

namespace portico::plugins {

// Asks the device-maker look-up server which maker a device's MAC prefix belongs to: a POST of
// "appId=k52217_1.0&mac=<macKey>&timestamp=<seconds>&clientType=iOS" to
// http://<host>:<port>/agent/2/ieeeMac/ieeeMac.json with a 2 s time-out (kTimeOutSeconds; a test
// gives its own at construction). The reply {result: 0, company: X} names the maker X; anything
// else (another result, no company text, a body that is not a JSON object, a failed or timed-out
// load, no server configured) is "未知设备". Destroying the tool cancels the look-up. Main thread
// only.
class WifiManagerNetTool {
 public:
  using Ended = std::function<void(const std::string& company)>;

  static constexpr double kTimeOutSeconds = 2.0;
  static constexpr const char* kPath = "/agent/2/ieeeMac/ieeeMac.json";

  WifiManagerNetTool(base::DictionaryRef data, Ended ended,
                     double timeOutSeconds = kTimeOutSeconds);
  ~WifiManagerNetTool();

  const base::DictionaryRef& data() const { return data_; }
  int32_t dataPackSerialNo() const { return dataPackSerialNo_; }

  // Starts the request on `loader` (from the calling thread's loop) to `host`:`port`, stamped with
  // `unixSeconds`. With an empty host it ends at once, unknown, and sends nothing.
  void postMacInfo(platform::net::URLLoader& loader, const std::string& host, uint16_t port,
                   int64_t unixSeconds);

  // The maker named by a reply body, or "未知设備" as above.
  static std::string companyFromReply(const base::Bytes& body);

 private:
  void end(const std::string& company);

  base::DictionaryRef data_;
  Ended ended_;
  base::Bytes receiveData_;
  int32_t dataPackSerialNo_ = 0;
  double timeOutSeconds_;
  std::unique_ptr<platform::net::URLConnection> connection_;
};

}  // namespace portico::plugins
