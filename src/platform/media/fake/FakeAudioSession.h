#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/media/AudioSession.h"

namespace portico::platform {

// An audio session whose failures a test scripts: while a failure is set, the call fails with it
// and changes nothing. Every call is recorded. Main thread only.
class FakeAudioSession final : public AudioSession {
 public:
  base::Status setCategory(std::string_view category) override;
  base::Status setActive(bool active) override;

  // The error setCategory() / setActive(true) / setActive(false) fail with; none succeeds.
  void setCategoryFailure(std::optional<base::Error> error) { categoryFailure_ = std::move(error); }
  void setActivationFailure(std::optional<base::Error> error) {
    activationFailure_ = std::move(error);
  }
  void setDeactivationFailure(std::optional<base::Error> error) {
    deactivationFailure_ = std::move(error);
  }

  // The calls made, as "category <name>", "active 1", "active 0", oldest first.
  const std::vector<std::string>& calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }

 private:
  std::optional<base::Error> categoryFailure_;
  std::optional<base::Error> activationFailure_;
  std::optional<base::Error> deactivationFailure_;
  std::vector<std::string> calls_;
};

}  // namespace portico::platform
