#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Value.h"

namespace portico::sdk::push {

// An activity report sent as one UDP datagram to the report address: u16 length of the JSON text
// plus 2, "UC", the compact JSON text. Every report carries "sdk_ver" and "platform", and "uid" and
// "senderid" as they are when it is sent. The datagram is built once, at the first request. One
// owner; any thread.
class RPUDPReport {
 public:
  RPUDPReport();
  virtual ~RPUDPReport() = default;

  // Writes "uid" and "senderid" (left out when there is no key).
  void updateClientInfo(uint32_t uid, const std::string& applicationKey);
  // The datagram; built at the first call and kept.
  const base::Bytes& packetData();
  const base::DictionaryRef& reportBody() const { return reportBody_; }

 protected:
  base::DictionaryRef reportBody_;

 private:
  std::optional<base::Bytes> packetData_;
};

// The application became active at `activeTime` (seconds since 1970).
class RPUDPBecomeActiveReport final : public RPUDPReport {
 public:
  explicit RPUDPBecomeActiveReport(double activeTime);
};

// The application resigned being active: the time it was in use, in whole seconds. That is
// `useSeconds` when given (measured on the monotonic clock, so that setting the wall clock does not
// change it), else the difference of the two dates (never negative).
class RPUDPResignActiveReport final : public RPUDPReport {
 public:
  RPUDPResignActiveReport(double becomeActiveTime, double resignActiveTime,
                          std::optional<double> useSeconds = std::nullopt);
};

// The application handed a remote notification to the SDK with `result` (2000-2004).
class RPUDPReceivedAPNSReport final : public RPUDPReport {
 public:
  RPUDPReceivedAPNSReport(std::string adid, int64_t result);
};

}  // namespace portico::sdk::push
