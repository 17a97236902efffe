#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "sdk/stats/TallyUser.h"

namespace portico::sdk::stats {

class TallyConfig;
class TallyContext;

// The device and application environment, collected once per process. Value type.
struct TallyEnv {
  std::string platform;                 // system name ("pl")
  std::string os_version;               // ("ov")
  std::optional<std::string> language;  // first preferred language ("lg")
  std::string resolution;               // pixels, "640x1136" ("sr")
  std::string deviceid;                 // the statistics device identifier ("ui")
  std::string mccmnc;                   // always empty: no carrier look-up ("op")
  std::string timezone;                 // ("tz")
  std::string app_version;              // never empty ("av")
  std::string sdk_version = "1.4.1";    // ("sv")
  std::string devicename;               // hardware machine identifier ("md")
  std::string modulename;               // device model ("mf")
  std::optional<std::string> ifv;       // vendor identifier, from system version 6.0 ("ifv")
  bool jailbroken = false;              // ("jb")
};

// The SDK's environment, user record, enable flag and shared utilities (RC4, gzip, MAC address,
// Wi-Fi network, JSON text, device token). One per TallyContext, created on first use.
// Thread-safe: the environment is immutable after creation; the user-type rule runs under a lock.
class TallyHelper {
 public:
  // Collects the environment (which fixes the device identifier).
  explicit TallyHelper(TallyContext& context);
  TallyHelper(const TallyHelper&) = delete;
  TallyHelper& operator=(const TallyHelper&) = delete;

  static TallyHelper& getInstance(TallyContext& context);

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

  const TallyEnv& getEnv() const { return env_; }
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
  void collectEnvironment();

  TallyContext& context_;
  TallyEnv env_;
  std::atomic<bool> enableFlag_{false};
  std::mutex userMutex_;
  std::optional<TallyUser> user_;  // guarded by userMutex_
};

}  // namespace portico::sdk::stats
