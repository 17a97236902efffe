/*
 * Gathers the device and application facts that events report, from the device profile, clock,
 * defaults, bundle and shared identifier. get() runs collect() once and then hands out the same
 * stored value, so later changes, such as a new time zone, are not seen.
 */
#include "sdk/stats/TallyEnvironment.h"

#include <cstdio>

#include "base/Text.h"
#include "base/Value.h"
#include "platform/device/DeviceProfile.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/UserDefaults.h"
#include "sdk/common/SharedUDID.h"

namespace portico::sdk::stats {

TallyEnvironment::TallyEnvironment(const platform::DeviceProfile& device,
                                   const platform::Clock& clock, platform::UserDefaults& defaults,
                                   const platform::Bundle& bundle, common::SharedUDID& sharedUDID)
    : device_(device),
      clock_(clock),
      defaults_(defaults),
      bundle_(bundle),
      sharedUDID_(sharedUDID) {}

const TallyEnv& TallyEnvironment::get() const {
  // Callers that arrive during the first collection wait for it, so env_ is complete whenever the
  // reference is returned, and later reads need no lock.
  std::call_once(collected_, [this] { env_ = collect(); });
  return env_;
}

TallyEnv TallyEnvironment::collect() const {
  TallyEnv env;
  env.platform = device_.systemName();
  // A plain text comparison would place "10.0" before "6.0" and lose the identifier there.
  if (base::text::compareNumeric(device_.systemVersion(), "6.0") >= 0) {
    env.ifv = device_.identifierForVendor();
  }
  env.devicename = device_.machine();
  env.modulename = device_.model();
  env.os_version = device_.systemVersion();
  env.jailbroken = device_.jailbroken();
  env.timezone = clock_.timeZoneName();
  char resolution[64];
  // "%.f" prints no decimals: 320 by 568 points at scale 2 give "640x1136".
  std::snprintf(resolution, sizeof resolution, "%.fx%.f",
                device_.screenWidth() * device_.screenScale(),
                device_.screenHeight() * device_.screenScale());
  env.resolution = resolution;
  env.deviceid = sharedUDID_.value();
  // The language stays unset when the list is missing or empty, or its first item is not text.
  if (base::ArrayRef languages = defaults_.arrayForKey("AppleLanguages");
      languages && !languages->empty()) {
    if (std::optional<std::string_view> first = languages->at(0).asString())
      env.language = std::string(*first);
  }
  env.mccmnc = "";
  env.app_version = bundle_.shortVersion();
  if (env.app_version.empty()) env.app_version = bundle_.version();
  if (env.app_version.empty()) env.app_version = "unknown";
  env.sdk_version = "1.4.1";
  return env;
}

}  // namespace portico::sdk::stats
