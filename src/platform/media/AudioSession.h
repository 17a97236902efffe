#pragma once

#include <string>
#include <string_view>

#include "base/Result.h"

namespace portico::platform {

// The domain of the audio session's errors.
inline constexpr const char* kAudioSessionErrorDomain = "PorticoAudioSessionErrorDomain";

// The categories of the audio session, with the platform's names.
inline constexpr const char* kAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
inline constexpr const char* kAudioSessionCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
inline constexpr const char* kAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
inline constexpr const char* kAudioSessionCategoryRecord = "AVAudioSessionCategoryRecord";
inline constexpr const char* kAudioSessionCategoryPlayAndRecord =
    "AVAudioSessionCategoryPlayAndRecord";

// The process's shared audio session (Platform::audioSession): what it means to do with sound (its
// category) and whether it holds the sound device (active). The desktop's sound server shares its
// devices among applications by itself, so the session only keeps both; it refuses an unknown
// category. Tests script failures with
// FakeAudioSession. Main thread only.
class AudioSession {
 public:
  virtual ~AudioSession() = default;

  // Sets the category (one of the kAudioSessionCategory names); fails for another name, keeping
  // the category it had.
  virtual base::Status setCategory(std::string_view category);
  // Activates or deactivates the session.
  virtual base::Status setActive(bool active);

  // The category: kAudioSessionCategorySoloAmbient until set.
  const std::string& category() const { return category_; }
  bool isActive() const { return active_; }

 private:
  std::string category_ = kAudioSessionCategorySoloAmbient;
  bool active_ = false;
};

}  // namespace portico::platform
