#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

namespace portico::platform {

// The system sound id that makes the device vibrate.
inline constexpr uint32_t kSystemSoundIdVibrate = 4095;

// Plays the platform's numbered system sounds (1106 is the keyboard click, ...) and the sound files
// registered with it. Each sound is logged as "SystemSound: play <id>" and listed, so tests and the
// UI driver can see what the application played, and handed to the output, which makes it heard
// (the media module's connectSystemSoundOutput()). The vibration (kSystemSoundIdVibrate) also
// reaches the vibrator when one is set (the desktop's feedback service). Main thread only.
class SystemSound {
 public:
  // Makes a sound heard: the sound's id and, for a registered sound, its file (else empty).
  using Output = std::function<void(uint32_t soundId, const std::filesystem::path& file)>;
  // Makes the device vibrate (or says why it cannot).
  using Vibrator = std::function<void()>;

  void play(uint32_t soundId);
  // Sets where sounds are heard; none (the default) only logs and lists them.
  void setOutput(Output output) { output_ = std::move(output); }
  void setVibrator(Vibrator vibrator) { vibrator_ = std::move(vibrator); }
  // Registers the sound file `file` (already opened and checked by its maker, see
  // createSystemSound()) under a new id above the numbered system sounds, and returns the id.
  uint32_t addSound(std::filesystem::path file);
  // The file of a registered sound; empty for a numbered system sound or an unknown id.
  std::filesystem::path soundFile(uint32_t soundId) const;

  // The sounds played, oldest first.
  const std::vector<uint32_t>& played() const { return played_; }

 private:
  std::vector<uint32_t> played_;
  Output output_;
  Vibrator vibrator_;
  std::map<uint32_t, std::filesystem::path> files_;
  uint32_t nextId_ = 4096;
};

}  // namespace portico::platform
