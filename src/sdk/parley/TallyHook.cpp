/*
 * Keeps the statistics key in use and forwards starts and background moves to the statistics
 * facade. startWithAppkey sets the key that onBackground later reports under, so it belongs before
 * the first background move.
 */
#include "sdk/parley/TallyHook.h"

#include "base/Log.h"
#include "sdk/stats/api/TallyHelperFacade.h"

namespace portico::sdk::parley {

TallyHook::TallyHook(std::shared_ptr<stats::TallyHelperFacade> tally) : tally_(std::move(tally)) {
  if (debug()) base::logf("instance obj :%p", static_cast<const void*>(this));
}

bool TallyHook::debug() const { return tally_ && tally_->debugEnable(); }

std::optional<std::string> TallyHook::ConvertPYappkey(const std::optional<std::string>& appId,
                                                      bool debug) {
  if (!appId || appId->empty()) {
    base::log("[WARN]appkey is nil");
    return std::nullopt;
  }
  std::string key = stats::kParleyStatisticsKeyPrefix + *appId;
  if (debug) base::logf("PYappkey:%s", key.c_str());
  return key;
}

void TallyHook::startWithAppkey(const std::optional<std::string>& appId) {
  appkey_ = ConvertPYappkey(appId, debug());
  if (debug()) base::logf("TallyHook appkey :%s", appkey_ ? appkey_->c_str() : "(null)");
  // The key in use has already changed here, so a repeated id skips only the start. The insert
  // comes last so that a key is recorded only when it is really handed on.
  if (!tally_ || !appkey_ || !started_.insert(*appkey_).second) return;
  tally_->startWithAppkey(*appkey_);
}

void TallyHook::onBackground() {
  if (debug()) base::logf("onBackground appkey :%s", appkey_ ? appkey_->c_str() : "(null)");
  if (!tally_) return;
  tally_->trackCustomKeyValueEvent(stats::kParleyBackgroundEvent, nullptr, appkey_, true);
}

}  // namespace portico::sdk::parley
