#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "sdk/stats/TallyEnvironment.h"
#include "sdk/stats/TallySharedUDID.h"
#include "sdk/stats/TallyUser.h"

namespace portico::platform {
class Clock;
namespace net {
class WiFiNetwork;
}
}  // namespace portico::platform

namespace portico::sdk::stats {

class TallyConfig;
class TallyStore;

// The SDK's environment, user record, enable flag and shared utilities (RC4, gzip, MAC address,
// Wi-Fi network, JSON text, device token). One per TallyContext. Everything it is given must
// outlive it. Thread-safe: the environment is immutable once collected; the user-type rule runs
// under a lock.
class TallyHelper {
 public:
  // `store` keeps the user record; `pasteboard` the device token.
  TallyHelper(const TallyConfig& config, const TallyEnvironment& environment, TallyStore& store,
              const platform::Clock& clock, platform::net::WiFiNetwork& wifi,
              TallyPasteboard pasteboard);
  TallyHelper(const TallyHelper&) = delete;
  TallyHelper& operator=(const TallyHelper&) = delete;

  // RC4 over `buffer` in place with `key` (its bytes, at most 256 used), fresh state per call.
  // Enciphering and deciphering are the same operation.
  static void ChiperRC4(std::span<uint8_t> buffer, std::string_view key);
  // gzip (deflate, window bits 31) of `input`: 0 and `*out` set, or -1 (empty input, null `out`,
  // a zlib failure) with `*out` untouched.
  static int GZip(std::span<const uint8_t> input, base::Bytes* out);
  // The inverse (inflate, window bits 47: zlib or gzip header): 0 and `*out` set, or -1.
  // `config` (may be null) decides whether failures are logged.
  static int GUnzip(std::span<const uint8_t> input, base::Bytes* out,
                    const TallyConfig* config = nullptr);

  // The Wi-Fi interface's MAC address as "AA:BB:CC:DD:EE:FF", or one of the failure texts
  // "if_nametoindex failure", "sysctl mgmtInfoBase failure", "buffer allocation failure",
  // "sysctl msgBuffer failure". Read afresh on each call.
  std::string getMacAddress();
  // True when the Wi-Fi interface has an IPv4 address.
  bool isWiFiAvailable();
  // {"ss": network name, "bs": access point} as JSON text; "Not Found" for what is unknown.
  std::string fetchSSIDInfo();

  // The environment (collected on the first read of any part of the SDK).
  const TallyEnv& getEnv() const { return environment_.get(); }
  // The user record after the user-type rule (loaded from the store on first use; a changed type
  // is stored), or empty when the store has none.
  std::optional<TallyUser> getUser();

  // Compact UTF-8 JSON text of `object`; the empty text (logging "error json format") when it is
  // not a valid JSON object.
  std::string getJson(const base::Value& object);

  // The enable flag (off until the facade starts; the online configuration can turn it off).
  bool TallyEnableFlag() const { return enableFlag_.load(); }
  void setTallyEnableFlag(bool enabled) { enableFlag_.store(enabled); }
  // The flag, logging (debug) when it is off.
  bool checkTallyEnable();

  // The device token on the company pasteboard ("zzDeviceToken"), or "0".
  std::string getMid();
  void saveMid(std::string_view mid);

 private:
  const TallyConfig& config_;
  const TallyEnvironment& environment_;
  TallyStore& store_;
  const platform::Clock& clock_;
  platform::net::WiFiNetwork& wifi_;
  TallyPasteboard pasteboard_;
  std::atomic<bool> enableFlag_{false};
  std::mutex userMutex_;
  std::optional<TallyUser> user_;  // guarded by userMutex_
};

}  // namespace portico::sdk::stats
