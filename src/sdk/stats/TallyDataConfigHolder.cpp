/*
 * Decodes, applies and serves the two online configurations: type 1 changes the SDK's own
 * settings, type 2 holds the application's properties. Stored configurations go straight to
 * setConfig through loadStored, while server replies pass through updateOnlineConfig and
 * updateConfig, which let only a higher version reach setConfig and the store. Replies are ignored
 * until loadStored has finished. The kept configurations, the properties and the loaded flag are
 * shared under `mutex_`, and problems are handed to the report callbacks.
 */
#include "sdk/stats/TallyDataConfigHolder.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/Text.h"
#include "platform/json/JSONSerialization.h"
#include "sdk/stats/TallyConfig.h"
#include "sdk/stats/TallyHelper.h"

namespace portico::sdk::stats {
namespace {

// Gives the Foundation class name that log lines and exception reasons show for a value; booleans,
// integers and reals share NSNumber.
const char* kindName(const base::Value& v) {
  switch (v.type()) {
    case base::ValueType::Null:
      return "NSNull";
    case base::ValueType::Boolean:
    case base::ValueType::Integer:
    case base::ValueType::Real:
      return "NSNumber";
    case base::ValueType::String:
      return "NSString";
    case base::ValueType::Array:
      return "NSArray";
    case base::ValueType::Dictionary:
      return "NSDictionary";
    default:
      return "NSObject";
  }
}

bool isPlainNumber(const base::Value& v) { return v.isInteger() || v.isReal() || v.isBool(); }

// The largest version a configuration can have. Versions are unsigned 32-bit numbers, as the
// server sends them and as every session event reports them back; the store keeps them as 64-bit
// integers, so each of them reads back as itself after a restart.
constexpr uint32_t kMaxConfigVersion = std::numeric_limits<uint32_t>::max();

// The version a reply's number stands for: a whole number from 0 to kMaxConfigVersion. Anything
// else (negative, a fraction, too large) is no version, rather than one wrapped into range.
std::optional<uint32_t> configVersion(const base::Value& v) {
  // Examples: true gives 1, 7 and 7.0 give 7, while -1, 2.5 and 4294967296 give no version.
  if (std::optional<bool> flag = v.asBool()) return *flag ? 1u : 0u;
  if (v.isInteger()) {
    std::optional<uint64_t> whole = v.asUInt64();  // empty when negative
    if (!whole || *whole > kMaxConfigVersion) return std::nullopt;
    return static_cast<uint32_t>(*whole);
  }
  std::optional<double> real = v.asDouble();
  // The range test is written as a negation so that NaN, which fails both comparisons, is rejected
  // before the cast.
  if (!real || !(*real >= 0 && *real <= kMaxConfigVersion) || std::floor(*real) != *real) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(*real);
}

// A value of the wrong kind in a switch: applying it raises, as the platform's string
// comparison does when handed a number.
struct WrongKind {
  std::string reason;
};

// Answers a view into `v`, so the value must outlive the result. Anything but a string throws
// WrongKind, which setConfig catches; a number under "sv" gives the reason "-[NSNumber
// isEqualToString:]: sv is not a text".
std::string_view requireText(const base::Value& v, std::string_view what) {
  if (std::optional<std::string_view> text = v.asString()) return *text;
  throw WrongKind{std::string("-[") + kindName(v) + " isEqualToString:]: " + std::string(what) +
                  " is not a text"};
}

}  // namespace

// Needs all three keys: "c" (content dictionary), "v" (version) and "m" (md5 text). `config` is
// written only after every check has passed, so a false answer leaves it untouched. The type is
// not part of the entry; the caller sets it.
bool decodeTallyDataConfig(const TallyConfig& settings, TallyHelper& helper,
                           const base::Dictionary& entry, TallyDataConfig& config) {
  const base::Value* c = entry.find("c");
  const base::Value* v = entry.find("v");
  const base::Value* m = entry.find("m");
  if (!c || !v || !m) return false;
  if (!c->isDictionary()) {
    tallyDebug(settings, "Not NSDictionary for decoded config content:%s", kindName(*c));
    return false;
  }
  if (!isPlainNumber(*v)) {
    tallyDebug(settings, "Not NSDictionary for decoded config version:%s", kindName(*v));
    return false;
  }
  if (!m->isString()) {
    tallyDebug(settings, "Not NSDictionary for decoded config md5:%s", kindName(*m));
    return false;
  }
  std::optional<uint32_t> version = configVersion(*v);
  if (!version) {
    tallyDebug(settings, "Not a version for decoded config version:%s",
               v->debugDescription().c_str());
    return false;
  }
  config.md5 = std::string(*m->asString());
  // Content is kept as JSON text, the form setConfig parses, so fresh and stored configurations
  // take the same path.
  config.content = helper.getJson(*c);
  config.version = *version;
  return true;
}

TallyDataConfigHolder::TallyDataConfigHolder(TallyConfig& settings, TallyHelper& helper,
                                             TallyStore& store, Reports reports)
    : settings_(settings), helper_(helper), store_(store), reports_(std::move(reports)) {}

// The flag is set only after the stored configurations were handed to setConfig, because
// updateOnlineConfig compares a reply with their versions. `mutex_` is taken just for the flag,
// since setConfig locks it itself. `block` runs last and may be empty.
void TallyDataConfigHolder::loadStored(const std::function<void()>& block) {
  store_.loadConfig([this](const TallyDataConfig& config) { setConfig(config); });
  {
    std::lock_guard lock(mutex_);
    loaded_ = true;
  }
  if (block) block();
}

// Answers a copy, so the caller can read it without the lock; an unknown type gives nothing.
std::optional<TallyDataConfig> TallyDataConfigHolder::getConfig(int32_t type) const {
  std::lock_guard lock(mutex_);
  if (type == 1) return sdkCfg_;
  if (type == 2) return appCfg_;
  return std::nullopt;
}

// Applies `config` without comparing versions; that is updateConfig's task. Content that isn't a
// JSON dictionary is reported and leaves the previous configuration and settings as they were.
void TallyDataConfigHolder::setConfig(const TallyDataConfig& config) {
  TallyConfig& settings = settings_;
  tallyDebug(settings, "start set config");
  platform::JSONReadingOptions options;
  options.mutableContainers = true;
  auto decoded = platform::JSONSerialization::JSONObjectWithData(config.content, options);
  if (!decoded.ok()) {
    std::string text =
        "Decode response config JSON error :" + decoded.error().localizedDescription();
    // The text goes through "%s" because a percent sign in it would otherwise be read as a format
    // directive.
    tallyDebug(settings, "%s", text.c_str());
    reports_.error(text);
    return;
  }
  base::DictionaryRef content = decoded->asDictionary();
  if (!content) {
    std::string text =
        std::string("Not NSDictionary for decoded response config object:") + kindName(*decoded);
    tallyDebug(settings, "%s", text.c_str());
    reports_.error(text);
    return;
  }
  // A switch of the wrong kind ends the work at that point: settings changed by earlier entries
  // stay changed, and later entries are not looked at.
  try {
    if (config.type == 1) {
      tallyDebug(settings, "sdk cfg start %s", config.content.c_str());
      {
        std::lock_guard lock(mutex_);
        sdkCfg_ = config;
      }
      // A value that isn't a number, or one below 1, is passed over silently; 8 or more is logged
      // and leaves the strategy unchanged.
      if (const base::Value* rs = content->find("rs"); rs && isPlainNumber(*rs)) {
        int64_t strategy = rs->intValue();
        if (strategy >= 1 && strategy <= 7) {
          settings.setReportStrategy(static_cast<int32_t>(strategy));
        } else if (strategy >= 1) {
          // Strategies end at 7; a larger one would drop every event from here on.
          tallyDebug(settings, "[WARN]Ignore unsupported report strategy:%lld",
                     static_cast<long long>(strategy));
        }
      }
      if (const base::Value* hibernate = content->find("__HIBERNATE__")) {
        std::string_view version = requireText(*hibernate, "__HIBERNATE__");
        // Switches statistics off when the given version is equal to or above this SDK's: "1.4.1"
        // does, "1.4.0" does not.
        if (base::text::compareNumeric(version, "1.4.1") >= 0) settings.setStatEnable(false);
      }
      if (const base::Value* kill = content->find("__TALLY_KILL__")) {
        base::DictionaryRef targets = kill->asDictionary();
        if (!targets) {
          throw WrongKind{std::string("-[") + kindName(*kill) + " objectForKey:]: __TALLY_KILL__" +
                          " is not a dictionary"};
        }
        TallyHelper& helper = helper_;
        const TallyEnv& env = helper.getEnv();
        // Each key present is compared for exact equality, and one match is enough to switch off.
        // An absent key has no effect, so {"av": "2.0"} concerns only application version 2.0.
        auto check = [&](const char* key, const std::string& mine) {
          const base::Value* wanted = targets->find(key);
          if (!wanted) return;
          if (requireText(*wanted, key) == mine) helper.setTallyEnableFlag(false);
        };
        check("sv", env.sdk_version);
        check("md", env.modulename);
        check("av", env.app_version);
      }
    } else if (config.type == 2) {
      // Both members change under one lock, so the properties that readers see belong to the
      // configuration that getConfig answers.
      std::lock_guard lock(mutex_);
      appCfg_ = config;
      appProperties_ = content;
    }
  } catch (const WrongKind& wrong) {
    tallyDebug(settings, "Caught %s%s", "NSInvalidArgumentException", wrong.reason.c_str());
    reports_.exception(TallyException{"NSInvalidArgumentException", wrong.reason, {}});
  }
}

void TallyDataConfigHolder::updateOnlineConfig(const base::Dictionary& reply) {
  {
    // A reply before the start cannot be judged against the stored versions.
    std::lock_guard lock(mutex_);
    if (!loaded_) return;
  }
  // A reply carrying "mid" is not treated as a configuration. Otherwise "cfg" holds the SDK's
  // entry under "1" and the application's under "2"; each is optional and handled independently.
  if (reply.contains("mid")) return;
  base::DictionaryRef cfg = reply.get("cfg").asDictionary();
  if (!cfg) return;
  if (base::DictionaryRef sdk = cfg->get("1").asDictionary()) updateConfig(*sdk, 1);
  if (base::DictionaryRef app = cfg->get("2").asDictionary()) updateConfig(*app, 2);
}

void TallyDataConfigHolder::updateConfig(const base::Dictionary& entry, uint32_t type) {
  TallyConfig& settings = settings_;
  tallyDebug(settings, "Start update configuration from Tally's reponse content");
  TallyDataConfig config;
  if (!decodeTallyDataConfig(settings, helper_, entry, config)) {
    tallyDebug(settings, "[ERROR]Failed to decode config for %s",
               base::Value(entry.copy(base::Mutability::Immutable)).debugDescription().c_str());
    return;
  }
  config.type = type;
  auto local = getConfig(static_cast<int32_t>(type));
  // With no local configuration the version counts as 0, so a first one needs at least version 1.
  // With 5 held locally, a reply with 5 is only logged, while 6 is applied and stored.
  uint32_t localVersion = local ? local->version : 0;
  if (localVersion < config.version) {
    setConfig(config);
    store_.storeConfig(config);
  } else {
    tallyDebug(settings, "[WARN]Local has version:%u for config:%u, while remote has version:%u",
               localVersion, type, config.version);
  }
}

// Writes the held versions under "cfg". A null configuration still gets its key, with an empty
// dictionary: SDK version 5 and no application configuration give {"1": {"v": 5}, "2": {}}.
void TallyDataConfigHolder::encodeVersions(base::Dictionary& dict, const TallyDataConfig* sdk,
                                           const TallyDataConfig* app) {
  auto entry = [](const TallyDataConfig* config) {
    base::DictionaryRef d = base::Dictionary::make();
    if (config) d->set("v", base::Value::unsignedInteger(config->version));
    return base::Value(d);
  };
  base::DictionaryRef cfg = base::Dictionary::make();
  cfg->set("1", entry(sdk));
  cfg->set("2", entry(app));
  dict.set("cfg", base::Value(cfg));
}

void TallyDataConfigHolder::encode(base::Dictionary& dict) const {
  // The local copies keep the pointers passed below valid for the call, without holding the lock
  // while encoding.
  auto sdk = getConfig(1);
  auto app = getConfig(2);
  encodeVersions(dict, sdk ? &*sdk : nullptr, app ? &*app : nullptr);
}

base::Value TallyDataConfigHolder::getAppProperty(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // Before an application configuration is set the answer is a null value, which
  // TallyConfig::getCustomProperty turns into its default.
  if (!appProperties_) return base::Value();
  return appProperties_->get(key);
}

}  // namespace portico::sdk::stats
