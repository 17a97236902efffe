#pragma once

#include <cstdint>
#include <vector>

namespace portico::platform {

// The system sound id that makes the device vibrate.
inline constexpr uint32_t kSystemSoundIdVibrate = 4095;

// Plays the platform's numbered system sounds (1106 is the keyboard click, ...). There is no
// sound device here: each sound is logged as "SystemSound: play <id>" and listed, so tests and
// the UI driver can see what the application played. Main thread only.
class SystemSound {
 public:
  void play(uint32_t soundId);

  // The sounds played, oldest first.
  const std::vector<uint32_t>& played() const { return played_; }

 private:
  std::vector<uint32_t> played_;
};

}  // namespace portico::platform
