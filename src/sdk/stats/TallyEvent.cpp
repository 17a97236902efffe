/*
 * Writes each kind of event as JSON text. toJsonString fills in the keys shared by events, calls
 * the virtual encode so that the subclass adds its own, and has the helper serialize the result.
 * Values come from the event itself and from the shared sources (configuration, helper, index,
 * holder), which are read at writing time, so the same event can yield different text later. Some
 * encode methods also change the event they write.
 */
#include "sdk/stats/TallyEvent.h"

#include "platform/net/Reachability.h"
#include "platform/runloop/Clock.h"
#include "sdk/stats/TallyConfig.h"
#include "sdk/stats/TallyDataConfigHolder.h"
#include "sdk/stats/TallyHelper.h"
#include "sdk/stats/TallyReachability.h"

namespace portico::sdk::stats {
namespace {

// An unset value leaves its key out altogether; nothing is written as null.
void setText(base::Dictionary& dict, std::string_view key, const std::optional<std::string>& v) {
  if (v) dict.set(key, base::Value(*v));
}

// 0 stands for no user being set.
int64_t userType(const TallyEventSources& sources) {
  auto user = sources.helper.getUser();
  return user ? user->userType : 0;
}

// "WIFI", "CellNetwork" or nothing, from a fresh look at the internet connection.
std::optional<std::string> connectionName(const TallyEventSources& sources) {
  auto reachability = TallyReachability::reachabilityForInternetConnection(sources.reachability);
  if (!reachability) return std::nullopt;
  if (reachability->isReachableViaWiFi()) return "WIFI";
  if (reachability->isReachableViaWWAN()) return "CellNetwork";
  return std::nullopt;
}

// The environment keys of the session environment ("ev", with the Wi-Fi network) and of an
// error event's "errkv" (without it).
void environmentKeys(const TallyEventSources& sources, base::Dictionary& dict, bool forError) {
  const TallyEnv& env = sources.helper.getEnv();
  dict.set("pl", base::Value(env.platform));
  dict.set("tz", base::Value(env.timezone));
  dict.set("ov", base::Value(env.os_version));
  dict.set("av", base::Value(env.app_version));
  dict.set("os", base::Value(2));
  dict.set("sv", base::Value(env.sdk_version));
  setText(dict, "lg", env.language);
  dict.set("sr", base::Value(env.resolution));
  dict.set("op", base::Value(env.mccmnc));
  dict.set("md", base::Value(env.devicename));
  dict.set("mf", base::Value(env.modulename));
  if (!forError) dict.set("wf", base::Value(sources.helper.fetchSSIDInfo()));
  setText(dict, "ch", sources.config.channel());
  setText(dict, "cn", connectionName(sources));
}

}  // namespace

// Cuts just before line break number maxLines: "a\nb\nc" with 2 gives "a\nb". Text with fewer
// breaks comes back whole, and so does any text when maxLines is 0, since the count is already 1
// at the first comparison.
std::string firstLines(const std::string& text, size_t maxLines) {
  size_t at = 0;
  size_t breaks = 0;
  while (true) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return text;
    if (++breaks == maxLines) return text.substr(0, end);
    at = end + 1;
  }
}

// The time is fixed when the event is made, in whole seconds, so an event written or sent later
// still carries its original time.
TallyEvent::TallyEvent(const platform::Clock& clock)
    : ts(static_cast<uint32_t>(clock.unixSeconds())) {}

// Adds nothing, so an event without its own encode carries just the common keys.
void TallyEvent::encode(const TallyEventSources&, base::Dictionary&) {}

std::string TallyEvent::toJsonString(const TallyEventSources& sources, bool advanceIndex) {
  const TallyConfig& config = sources.config;
  TallyHelper& helper = sources.helper;
  const TallyEnv& env = helper.getEnv();
  // An app key set on the event itself takes precedence over the configured one.
  std::optional<std::string> key = appkey ? appkey : config.appkey();
  // Advancing uses up a number. Pass false to write the event without disturbing the sequence.
  int64_t index = advanceIndex ? sources.index.advance() : sources.index.current();

  base::DictionaryRef dict = base::Dictionary::make();
  dict->set("ts", base::Value(static_cast<int64_t>(ts)));
  dict->set("si", base::Value(static_cast<int64_t>(sid)));
  dict->set("idx", base::Value(index));
  // Type 2 gets none of these four keys here; any it needs must come from its own encode.
  if (getType() != 2) {
    dict->set("sv", base::Value(env.sdk_version));
    dict->set("ut", base::Value(userType(sources)));
    setText(*dict, "ch", config.channel());
    dict->set("av", base::Value(env.app_version));
  }
  dict->set("mc", base::Value(helper.getMacAddress()));
  setText(*dict, "cui", config.customerUserID());
  setText(*dict, "cav", config.customerAppVersion());
  if (!env.deviceid.empty()) dict->set("ui", base::Value(env.deviceid));
  setText(*dict, "ifa", config.ifa());
  // Unlike the optional keys around it, "mid" is present even without a push token, with "none" as
  // its value.
  dict->set("mid", base::Value(config.pushDeviceToken().value_or("none")));
  setText(*dict, "ifv", env.ifv);
  dict->set("et", base::Value(static_cast<int64_t>(getType())));
  setText(*dict, "ky", key);
  // Runs after the common keys are in place, so a subclass must choose its key names with those in
  // mind.
  encode(sources, *dict);
  return helper.getJson(base::Value(dict));
}

void TallyPageView::encode(const TallyEventSources&, base::Dictionary& dict) {
  setText(dict, "pi", page);
  dict.set("du", base::Value(static_cast<int64_t>(duration)));
  // A page that names itself as its referrer is reported with "-". The change is kept in the
  // event, and writing it again gives the same result because "-" no longer equals the page.
  if (page && refer && *page == *refer) refer = "-";
  setText(dict, "rf", refer);
}

void TallySessionEnv::encode(const TallyEventSources& sources, base::Dictionary& dict) {
  const TallyEnv& env = sources.helper.getEnv();
  base::DictionaryRef ev = base::Dictionary::make();
  environmentKeys(sources, *ev, false);
  dict.set("ev", base::Value(ev));
  dict.set("ut", base::Value(userType(sources)));
  // The key appears only on a jailbroken device; its absence means no.
  if (env.jailbroken) dict.set("jb", base::Value(1));
  // Before the SDK's start the holder has loaded nothing and writes empty versions.
  sources.holder.encode(dict);
}

void TallyErrorEvent::encode(const TallyEventSources& sources, base::Dictionary& dict) {
  const TallyEnv& env = sources.helper.getEnv();
  const TallyConfig& config = sources.config;
  // Bounds a long error text, such as a deep stack trace, to its first 100 lines.
  if (error) dict.set("er", base::Value(firstLines(*error, 100)));
  dict.set("ea", base::Value(static_cast<int64_t>(attr)));
  dict.set("ut", base::Value(userType(sources)));

  base::DictionaryRef kv = base::Dictionary::make();
  environmentKeys(sources, *kv, true);
  setText(*kv, "cui", config.customerUserID());
  if (!env.deviceid.empty()) kv->set("ui", base::Value(env.deviceid));
  setText(*kv, "koko", config.account());
  setText(*kv, "koko", config.koko());
  setText(*kv, "pcn", processName);
  // The amounts are held as text and sent as numbers. strtoll reads the leading digits and gives 0
  // when there are none.
  if (availableMemory)
    kv->set("fram", base::Value(std::strtoll(availableMemory->c_str(), nullptr, 10)));
  if (freeDiskSpace)
    kv->set("from", base::Value(std::strtoll(freeDiskSpace->c_str(), nullptr, 10)));
  // Goes in as a JSON text inside the outer JSON, so a reader has to decode it a second time; the
  // session's "ev" is a nested object instead.
  dict.set("errkv", base::Value(sources.helper.getJson(base::Value(kv))));
}

void TallyCustomEvent::encode(const TallyEventSources&, base::Dictionary& dict) {
  setText(dict, "ei", eventID);
  if (args) dict.set("ar", base::Value(args));
  if (kvs) dict.set("kv", base::Value(kvs));
  // A zero duration is left out, whereas a page view writes "du" even when it is 0.
  if (duration != 0) dict.set("du", base::Value(static_cast<int64_t>(duration)));
}

void TallyAdditionEvent::encode(const TallyEventSources& sources, base::Dictionary& dict) {
  setText(dict, "koko", sources.config.koko());
}

void TallyAccountEvent::encode(const TallyEventSources& sources, base::Dictionary& dict) {
  const TallyConfig& config = sources.config;
  base::DictionaryRef acc = base::Dictionary::make();
  setText(*acc, "a", config.account());
  // Written even when no account is set, so "acc" is never an empty object.
  acc->set("t", base::Value(static_cast<int64_t>(config.accountType())));
  setText(*acc, "e", config.accountExt());
  dict.set("acc", base::Value(acc));
  setText(dict, "koko", config.account());
}

void TallyMonitorStatEvent::encode(const TallyEventSources& sources, base::Dictionary& dict) {
  // Without an interface name no keys are added, and the event goes out with the common ones
  // alone.
  if (!stat || !stat->interface) return;
  dict.set("na", base::Value(*stat->interface));
  // The two sizes and the time pass through a signed 32-bit value before widening, so a reader of
  // these keys must expect the signed range.
  dict.set("rq", base::Value(static_cast<int64_t>(static_cast<int32_t>(stat->requestPackageSize))));
  dict.set("rp",
           base::Value(static_cast<int64_t>(static_cast<int32_t>(stat->responsePackageSize))));
  dict.set("tm",
           base::Value(static_cast<int64_t>(static_cast<int32_t>(stat->consumedMilliseconds))));
  dict.set("rc", base::Value(static_cast<int64_t>(stat->returnCode)));
  // A sampling of 0 is reported as 1. This writes to the stat object itself, so whoever reads it
  // afterwards sees 1 as well.
  if (stat->sampling == 0) stat->sampling = 1;
  dict.set("sp", base::Value(static_cast<int64_t>(stat->sampling)));
  dict.set("rt", base::Value(static_cast<int64_t>(stat->resultType)));
  dict.set("op", base::Value(sources.helper.getEnv().mccmnc));
  setText(dict, "cn", connectionName(sources));
}

void TallyGameUserEvent::encode(const TallyEventSources&, base::Dictionary& dict) {
  setText(dict, "gid", uid);
  setText(dict, "wod", world);
  setText(dict, "lev", level);
}

// The connection and operator here are the values stored in the event, not a fresh look-up as in
// the monitor event.
void TallyTestSpeedEvent::encode(const TallyEventSources&, base::Dictionary& dict) {
  setText(dict, "sp", sp);
  setText(dict, "op", op);
  setText(dict, "cn", cn);
}

}  // namespace portico::sdk::stats
