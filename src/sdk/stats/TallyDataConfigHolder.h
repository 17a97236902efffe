#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Value.h"
#include "sdk/stats/Tally.h"
#include "sdk/stats/TallyStore.h"

namespace portico::sdk::stats {

class TallyConfig;
class TallyHelper;

// Decodes one reply entry {"c": object, "v": number, "m": text} into `config` (type untouched):
// false when the entry lacks one of them, one has the wrong kind, or the version is not a whole
// number from 0 to 4294967295 (unsigned 32-bit: -1, fractions and larger numbers are refused,
// never wrapped into range). `settings` decides the debug lines; `helper` writes the content as
// JSON text.
bool decodeTallyDataConfig(const TallyConfig& settings, TallyHelper& helper,
                           const base::Dictionary& entry, TallyDataConfig& config);

// The online configuration the server steers the SDK with: the SDK configuration (type 1: "rs"
// report strategy, "__HIBERNATE__", "__TALLY_KILL__") and the application configuration (type 2:
// free properties). Newer versions from report replies are applied at once and stored; the
// stored ones are applied again at start; until then the holder is empty and ignores replies.
// Thread-safe.
class TallyDataConfigHolder {
 public:
  // Where the holder reports a configuration it cannot apply: the facade's trackError and
  // trackException. Both are required.
  struct Reports {
    std::function<void(const std::string& error)> error;
    std::function<void(const TallyException& exception)> exception;
  };

  // Loads nothing yet (see loadStored()). `settings` is what the SDK configuration steers,
  // `helper` carries the enable flag, `store` keeps the configurations. Everything given must
  // outlive the holder.
  TallyDataConfigHolder(TallyConfig& settings, TallyHelper& helper, TallyStore& store,
                        Reports reports);
  TallyDataConfigHolder(const TallyDataConfigHolder&) = delete;
  TallyDataConfigHolder& operator=(const TallyDataConfigHolder&) = delete;

  // Loads and applies every stored configuration, then runs `block`; from then on replies are
  // taken. The facade's start calls it once.
  void loadStored(const std::function<void()>& block);

  // Applies one configuration (reporting undecodable content as an error event).
  void setConfig(const TallyDataConfig& config);
  // The held configuration of `type` (1 or 2).
  std::optional<TallyDataConfig> getConfig(int32_t type) const;
  std::optional<TallyDataConfig> sdkCfg() const { return getConfig(1); }
  std::optional<TallyDataConfig> appCfg() const { return getConfig(2); }

  // A decoded report reply: ignored before loadStored(), when it has "mid" or no "cfg" object;
  // otherwise the entries "1" and "2" go to updateConfig.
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
  TallyConfig& settings_;
  TallyHelper& helper_;
  TallyStore& store_;
  Reports reports_;
  mutable std::mutex mutex_;  // guards the four below
  bool loaded_ = false;
  std::optional<TallyDataConfig> sdkCfg_;
  std::optional<TallyDataConfig> appCfg_;
  base::DictionaryRef appProperties_;
};

}  // namespace portico::sdk::stats
