/*
 * Turns platform answers and raw bytes into the texts, buffers and user record the SDK works with.
 * The RC4 and gzip functions are static and keep nothing between calls, while the Wi-Fi and token
 * methods ask the platform each time and put a fixed text in place of a missing answer. The user
 * record is cached: once getUser has found one in the store, later calls apply the day and version
 * rule to that copy under userMutex_ and hand it back to the store when its type changes. The
 * enable flag is a separate atomic, so reading it takes no lock.
 */
#include "sdk/stats/TallyHelper.h"

#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdio>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/WiFiNetwork.h"
#include "platform/runloop/Clock.h"
#include "sdk/stats/TallyConfig.h"
#include "sdk/stats/TallyStore.h"

namespace portico::sdk::stats {

TallyHelper::TallyHelper(const TallyConfig& config, const TallyEnvironment& environment,
                         TallyStore& store, const platform::Clock& clock,
                         platform::net::WiFiNetwork& wifi, TallyPasteboard pasteboard)
    : config_(config),
      environment_(environment),
      store_(store),
      clock_(clock),
      wifi_(wifi),
      pasteboard_(pasteboard) {}

void TallyHelper::ChiperRC4(std::span<uint8_t> buffer, std::string_view key) {
  // An empty key leaves the buffer as it is; without this exit the modulo in the key schedule
  // would divide by zero.
  if (key.empty()) return;
  std::array<uint8_t, 256> state;
  for (int i = 0; i < 256; ++i) state[i] = static_cast<uint8_t>(i);
  size_t keyLength = std::min<size_t>(key.size(), 256);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    // A short key repeats: with 2 bytes, i = 0, 1, 2, 3 picks bytes 0, 1, 0, 1. Narrowing the sum
    // to 8 bits is the modulo 256 that keeps j a valid index.
    j = static_cast<uint8_t>(j + state[i] + static_cast<uint8_t>(key[i % keyLength]));
    std::swap(state[i], state[j]);
  }
  uint8_t a = 0;
  uint8_t b = 0;
  for (uint8_t& byte : buffer) {
    a = static_cast<uint8_t>(a + 1);
    b = static_cast<uint8_t>(b + state[a]);
    std::swap(state[a], state[b]);
    // The keystream depends on the key and the position, not on the data, which is why a second
    // pass with the same key restores the buffer.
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
    // total_out doubles as the write position. A resize may move the storage, so next_out is
    // worked out again each round; 20000 compressed bytes take three rounds, with the buffer at
    // 8192, 16384 and 24576.
    if (stream.total_out >= buffer.size()) buffer.resize(buffer.size() + 8192);
    stream.next_out = buffer.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(buffer.size() - stream.total_out);
    status = deflate(&stream, Z_FINISH);
  } while (stream.avail_out == 0 && status != Z_STREAM_ERROR);
  // Leaving the loop does not prove success: only Z_STREAM_END says that the whole stream, trailer
  // included, was written.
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
  // The floor of 1 keeps the buffer able to grow for a 1-byte input, whose half is 0. An input of
  // 100 bytes starts with room for 150 and gains 50 at a time.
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
  // Z_OK means progress with more to come. Input that is cut short ends the loop with Z_BUF_ERROR,
  // since nothing more can be read, and is then rejected below.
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
  std::string failure;
  unsigned index = wifi_.interfaceIndex();
  if (index == 0) {
    failure = "if_nametoindex failure";
  } else {
    platform::net::LinkAddressLookup lookup = wifi_.linkAddress(index);
    if (lookup.address) {
      const auto& a = *lookup.address;
      // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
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
  tallyDebug(config_, "Error: %s", failure.c_str());
  return failure;
}

bool TallyHelper::isWiFiAvailable() { return wifi_.hasIPv4Address(); }

std::string TallyHelper::fetchSSIDInfo() {
  std::string ssid = "Not Found";
  std::string bssid = "Not Found";
  if (auto network = wifi_.currentNetwork()) {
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
  // A failure while writing also gives the empty text, but without a log line.
  return text.ok() ? *text : std::string();
}

bool TallyHelper::checkTallyEnable() {
  bool enabled = TallyEnableFlag();
  if (!enabled) {
    tallyDebug(config_, "Tally is not enabled , because of the online config");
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
    std::optional<TallyUser> stored = store_.loadUser();
    std::lock_guard lock(userMutex_);
    // Another thread may have loaded the record while the lock was free. Its copy wins, because
    // the type rule may already have changed it.
    if (!user_) user_ = std::move(stored);
  }
  std::lock_guard lock(userMutex_);
  // With nothing stored, user_ stays empty and the next call asks the store again.
  if (!user_) return std::nullopt;
  TallyUser& user = *user_;
  const TallyEnv& env = getEnv();
  int64_t now = clock_.unixSeconds();
  int32_t before = user.userType;
  // An earlier tag on a different local day resets the type to 1, and a new app version then adds
  // bit 2. Type 0 thus becomes 1 on a new day, 2 after a version change and 3 when both apply.
  if (static_cast<int64_t>(user.tagTime) < now &&
      clock_.localTime(user.tagTime).yearDay != clock_.localTime(now).yearDay) {
    user.userType = 1;
  }
  if (user.appVer != env.app_version) {
    user.userType |= 2;
    user.appVer = env.app_version;
  }
  if (user.userType != before) {
    user.tagTime = static_cast<uint32_t>(now);
    store_.storeUser(user);
  }
  return user;
}

std::string TallyHelper::getMid() {
  auto mid = pasteboard_.get("zzDeviceToken");
  return mid && !mid->empty() ? *mid : std::string("0");
}

void TallyHelper::saveMid(std::string_view mid) { pasteboard_.set("zzDeviceToken", mid); }

}  // namespace portico::sdk::stats
