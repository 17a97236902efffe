/*
 * Logs each call before looking for a scripted error, so refused calls are recorded too; the rest
 * go on to AudioSession.
 */
#include "platform/media/fake/FakeAudioSession.h"

namespace portico::platform {

base::Status FakeAudioSession::setCategory(std::string_view category) {
  calls_.push_back("category " + std::string(category));
  if (categoryFailure_) return *categoryFailure_;
  return AudioSession::setCategory(category);
}

base::Status FakeAudioSession::setActive(bool active) {
  calls_.push_back(active ? "active 1" : "active 0");
  // Each direction checks its own error, so activation can succeed while deactivation fails.
  if (active && activationFailure_) return *activationFailure_;
  if (!active && deactivationFailure_) return *deactivationFailure_;
  return AudioSession::setActive(active);
}

}  // namespace portico::platform
