#include "sdk/stats/TallyHelper.h"

#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdio>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/device/DeviceProfile.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/WiFiNetwork.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/UserDefaults.h"
#include "sdk/stats/TallyContext.h"
#include "sdk/stats/TallySharedUDID.h"
#include "sdk/stats/TallyStore.h"

namespace portico::sdk::stats {

TallyHelper::TallyHelper(TallyContext& context) : context_(context) { collectEnvironment(); }

TallyHelper& TallyHelper::getInstance(TallyContext& context) { return context.helper(); }

void TallyHelper::collectEnvironment() {
  const TallyServices& s = context_.services();
  const platform::DeviceProfile& device = *s.deviceProfile;
  env_.platform = device.systemName();
  if (base::text::compareNumeric(device.systemVersion(), "6.0") >= 0) {
    env_.ifv = device.identifierForVendor();
  }
  env_.devicename = device.machine();
  env_.modulename = device.model();
  env_.os_version = device.systemVersion();
  env_.jailbroken = device.jailbroken();
  env_.timezone = s.clock->timeZoneName();
  char resolution[64];
  std::snprintf(resolution, sizeof resolution, "%.fx%.f",
                device.screenWidth() * device.screenScale(),
                device.screenHeight() * device.screenScale());
  env_.resolution = resolution;
  env_.deviceid = TallySharedUDID::value(context_);
  if (base::ArrayRef languages = s.userDefaults->arrayForKey("AppleLanguages");
      languages && !languages->empty()) {
    if (std::optional<std::string_view> first = languages->at(0).asString())
      env_.language = std::string(*first);
  }
  env_.mccmnc = "";
  env_.app_version = s.bundle->shortVersion();
  if (env_.app_version.empty()) env_.app_version = s.bundle->version();
  if (env_.app_version.empty()) env_.app_version = "unknown";
  env_.sdk_version = "1.4.1";
}

void TallyHelper::ChiperRC4(std::span<uint8_t> buffer, std::string_view key) {
  if (key.empty()) return;
  std::array<uint8_t, 256> state;
  for (int i = 0; i < 256; ++i) state[i] = static_cast<uint8_t>(i);
  size_t keyLength = std::min<size_t>(key.size(), 256);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + state[i] + static_cast<uint8_t>(key[i % keyLength]));
    std::swap(state[i], state[j]);
  }
  uint8_t a = 0;
  uint8_t b = 0;
  for (uint8_t& byte : buffer) {
    a = static_cast<uint8_t>(a + 1);
    b = static_cast<uint8_t>(b + state[a]);
    std::swap(state[a], state[b]);
    byte ^= state[static_cast<uint8_t>(state[a] + state[b])];
  }
}

int TallyHelper::GZip(std::span<const uint8_t> input, base::Bytes* out) {
  if (input.empty() || !out) return -1;
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return -1;
  }
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  base::Bytes buffer(8192);
  int status;
  do {
    if (stream.total_out >= buffer.size()) buffer.resize(buffer.size() + 8192);
    stream.next_out = buffer.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(buffer.size() - stream.total_out);
    status = deflate(&stream, Z_FINISH);
  } while (stream.avail_out == 0 && status != Z_STREAM_ERROR);
  bool ok = status == Z_STREAM_END;
  deflateEnd(&stream);
  if (!ok) return -1;
  buffer.resize(stream.total_out);
  *out = std::move(buffer);
  return 0;
}

int TallyHelper::GUnzip(std::span<const uint8_t> input, base::Bytes* out,
                        const TallyConfig* config) {
  if (input.empty() || !out) return -1;
  size_t half = std::max<size_t>(input.size() / 2, 1);
  base::Bytes buffer(input.size() + half);
  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  if (inflateInit2(&stream, 47) != Z_OK) {
    if (config) tallyDebug(*config, "Failed to init gunzip.");
    return -1;
  }
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.total_out >= buffer.size()) buffer.resize(buffer.size() + half);
    stream.next_out = buffer.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(buffer.size() - stream.total_out);
    status = inflate(&stream, Z_SYNC_FLUSH);
  }
  if (inflateEnd(&stream) != Z_OK) {
    if (config) tallyDebug(*config, "Gunzip inflateEnd failed.");
    return -1;
  }
  if (status != Z_STREAM_END) {
    if (config) tallyDebug(*config, "Gunzip failed with status == %d", status);
    return -1;
  }
  buffer.resize(stream.total_out);
  *out = std::move(buffer);
  return 0;
}

std::string TallyHelper::getMacAddress() {
  platform::net::WiFiNetwork& wifi = *context_.services().wifi;
  std::string failure;
  unsigned index = wifi.interfaceIndex();
  if (index == 0) {
    failure = "if_nametoindex failure";
  } else {
    platform::net::LinkAddressLookup lookup = wifi.linkAddress(index);
    if (lookup.address) {
      const auto& a = *lookup.address;
      char text[18];
      std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3],
                    a[4], a[5]);
      return text;
    }
    switch (lookup.failure) {
      case platform::net::LinkAddressFailure::kNoInterfaceEntry:
        failure = "sysctl mgmtInfoBase failure";
        break;
      case platform::net::LinkAddressFailure::kNoBuffer:
        failure = "buffer allocation failure";
        break;
      case platform::net::LinkAddressFailure::kNoLinkAddress:
        failure = "sysctl msgBuffer failure";
        break;
    }
  }
  tallyDebug(context_.config(), "Error: %s", failure.c_str());
  return failure;
}

bool TallyHelper::isWiFiAvailable() { return context_.services().wifi->hasIPv4Address(); }

std::string TallyHelper::fetchSSIDInfo() {
  std::string ssid = "Not Found";
  std::string bssid = "Not Found";
  if (auto network = context_.services().wifi->currentNetwork()) {
    if (network->ssid) ssid = *network->ssid;
    if (network->bssid) bssid = *network->bssid;
  }
  return getJson(
      base::Value(base::Dictionary::make({{"ss", base::Value(ssid)}, {"bs", base::Value(bssid)}})));
}

std::string TallyHelper::getJson(const base::Value& object) {
  if (!platform::JSONSerialization::isValidJSONObject(object)) {
    base::log("error json format");
    return "";
  }
  auto text = platform::JSONSerialization::stringWithJSONObject(object);
  return text.ok() ? *text : std::string();
}

bool TallyHelper::checkTallyEnable() {
  bool enabled = TallyEnableFlag();
  if (!enabled) {
    tallyDebug(context_.config(), "Tally is not enabled , because of the online config");
  }
  return enabled;
}

std::optional<TallyUser> TallyHelper::getUser() {
  bool loaded;
  {
    std::lock_guard lock(userMutex_);
    loaded = user_.has_value();
  }
  if (!loaded) {
    // Loading waits for the store's queue, whose blocks may themselves ask for the user: the
    // lock is not held meanwhile.
    std::optional<TallyUser> stored = context_.store().loadUser();
    std::lock_guard lock(userMutex_);
    if (!user_) user_ = std::move(stored);
  }
  std::lock_guard lock(userMutex_);
  if (!user_) return std::nullopt;
  TallyUser& user = *user_;
  int64_t now = context_.now();
  int32_t before = user.userType;
  const platform::Clock& clock = *context_.services().clock;
  if (static_cast<int64_t>(user.tagTime) < now &&
      clock.localTime(user.tagTime).yearDay != clock.localTime(now).yearDay) {
    user.userType = 1;
  }
  if (user.appVer != env_.app_version) {
    user.userType |= 2;
    user.appVer = env_.app_version;
  }
  if (user.userType != before) {
    user.tagTime = static_cast<uint32_t>(now);
    context_.store().storeUser(user);
  }
  return user;
}

std::string TallyHelper::getMid() {
  auto mid = TallyPasteboard::get(context_, "zzDeviceToken");
  return mid && !mid->empty() ? *mid : std::string("0");
}

void TallyHelper::saveMid(std::string_view mid) {
  TallyPasteboard::set(context_, "zzDeviceToken", mid);
}

}  // namespace portico::sdk::stats
