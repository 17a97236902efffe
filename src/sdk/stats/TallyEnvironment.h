#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace portico::platform {
class Bundle;
class Clock;
class DeviceProfile;
class UserDefaults;
}  // namespace portico::platform

namespace portico::sdk::common {
class SharedUDID;
}

namespace portico::sdk::stats {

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

// Collects the environment on its first read and keeps it. The first read fixes the device
// identifier, which may create and save one; the SDK reads it first when it starts (or earlier
// when asked), never merely because it was made. The services must outlive it. Thread-safe.
class TallyEnvironment {
 public:
  TallyEnvironment(const platform::DeviceProfile& device, const platform::Clock& clock,
                   platform::UserDefaults& defaults, const platform::Bundle& bundle,
                   common::SharedUDID& sharedUDID);
  TallyEnvironment(const TallyEnvironment&) = delete;
  TallyEnvironment& operator=(const TallyEnvironment&) = delete;

  // The environment, collected by the first caller; every caller sees the same one.
  const TallyEnv& get() const;

 private:
  TallyEnv collect() const;

  const platform::DeviceProfile& device_;
  const platform::Clock& clock_;
  platform::UserDefaults& defaults_;
  const platform::Bundle& bundle_;
  common::SharedUDID& sharedUDID_;
  mutable std::once_flag collected_;
  mutable TallyEnv env_;  // written once, under collected_
};

}  // namespace portico::sdk::stats
