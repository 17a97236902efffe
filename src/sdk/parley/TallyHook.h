#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace portico::sdk::stats {
class TallyHelperFacade;
}

namespace portico::sdk::parley {

// Starts the statistics SDK under the key derived from the Parley application id and reports
// each move of the application to the background. One per Parley SDK object. Main thread only.
class TallyHook {
 public:
  // `tally` may be null: then nothing is started or reported.
  explicit TallyHook(std::shared_ptr<stats::TallyHelperFacade> tally);

  // "ITLYP" + `appId`; empty (with an always-written warning) for an empty id.
  static std::optional<std::string> ConvertPYappkey(const std::optional<std::string>& appId,
                                                    bool debug);
  // Makes the key of `appId` the one in use and starts the statistics with it. The statistics
  // join every started key, so a key this hook has started before, the last one or an earlier
  // one, is not started again (the sharing plug-in registers before every share).
  void startWithAppkey(const std::optional<std::string>& appId);
  // Reports the real-time event "onBackground_PY" under the key in use.
  void onBackground();

  const std::optional<std::string>& appkey() const { return appkey_; }

 private:
  bool debug() const;

  std::shared_ptr<stats::TallyHelperFacade> tally_;
  std::optional<std::string> appkey_;
  std::set<std::string> started_;  // every key handed to the statistics
};

}  // namespace portico::sdk::parley
