#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Value.h"
#include "sdk/stats/TallyStore.h"

namespace portico::sdk::stats {

class TallyContext;

// Decodes one reply entry {"c": object, "v": number, "m": text} into `config` (type untouched):
// false when the entry lacks one of them or one has the wrong kind.
bool decodeTallyDataConfig(TallyContext& context, const base::Dictionary& entry,
                           TallyDataConfig& config);

// The online configuration the server steers the SDK with: the SDK configuration (type 1: "rs"
// report strategy, "__HIBERNATE__", "__TALLY_KILL__") and the application configuration (type 2:
// free properties). Newer versions from report replies are applied at once and stored; the
// stored ones are applied again at start. Thread-safe.
class TallyDataConfigHolder {
 public:
  // Loads and applies every stored configuration, then runs `block`.
  TallyDataConfigHolder(TallyContext& context, const std::function<void()>& block);

  static TallyDataConfigHolder& initSingleton(TallyContext& context,
                                              const std::function<void()>& block);
  // Null before initSingleton ran.
  static TallyDataConfigHolder* getInstance(TallyContext& context);

  // Applies one configuration (reporting undecodable content as an error event).
  void setConfig(const TallyDataConfig& config);
  // The held configuration of `type` (1 or 2).
  std::optional<TallyDataConfig> getConfig(int32_t type) const;
  std::optional<TallyDataConfig> sdkCfg() const { return getConfig(1); }
  std::optional<TallyDataConfig> appCfg() const { return getConfig(2); }

  // A decoded report reply: ignored when it has "mid" or no "cfg" object; otherwise the
  // entries "1" and "2" go to updateConfig.
  void updateOnlineConfig(const base::Dictionary& reply);
  // Accepts `entry` as configuration `type` when it decodes and its version is higher than the
  // held one; then applies and stores it.
  void updateConfig(const base::Dictionary& entry, uint32_t type);

  // Adds "cfg": {"1": {"v": version}, "2": {"v": version}} ({} for a missing one).
  void encode(base::Dictionary& dict) const;
  static void encodeVersions(base::Dictionary& dict, const TallyDataConfig* sdk,
                             const TallyDataConfig* app);

  // A property of the application configuration, or null.
  base::Value getAppProperty(std::string_view key) const;

 private:
  TallyContext& context_;
  mutable std::mutex mutex_;  // guards the three below
  std::optional<TallyDataConfig> sdkCfg_;
  std::optional<TallyDataConfig> appCfg_;
  base::DictionaryRef appProperties_;
};

}  // namespace portico::sdk::stats
