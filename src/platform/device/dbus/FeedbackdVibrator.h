#pragma once

#include <string>

#include "platform/device/dbus/BusService.h"

namespace portico::platform {

// Vibrates the device through feedbackd (org.sigxcpu.Feedback on the session bus): a vibration
// is the feedback theme's haptic for kEvent, asked for with the "quiet" profile so it makes no
// sound. feedbackd is looked up on the first vibration (D-Bus activation starts it) and watched;
// where it does not run, vibrate() answers false and the caller keeps its own account of it.
// Calls are asynchronous. Main thread only.
class FeedbackdVibrator {
 public:
  static constexpr const char* kBusName = "org.sigxcpu.Feedback";
  static constexpr const char* kPath = "/org/sigxcpu/Feedback";
  static constexpr const char* kInterface = "org.sigxcpu.Feedback";
  static constexpr const char* kEvent = "message-new-instant";
  static constexpr const char* kProfile = "quiet";

  // `appId` names the application to feedbackd (its desktop-entry id).
  explicit FeedbackdVibrator(std::string appId);
  FeedbackdVibrator(const FeedbackdVibrator&) = delete;
  FeedbackdVibrator& operator=(const FeedbackdVibrator&) = delete;

  // Asks for one vibration. False when feedbackd is known not to run (nothing is sent); a
  // vibration asked before feedbackd was found is sent once it is.
  bool vibrate();

 private:
  void trigger();

  std::string appId_;
  BusService service_;
  unsigned waiting_ = 0;  // vibrations asked for before the lookup ended
};

}  // namespace portico::platform
