/*
 * Keeps the category and the active flag that callers ask for; no sound device is touched here,
 * and only an unknown category is refused.
 */
#include "platform/media/AudioSession.h"

namespace portico::platform {

base::Status AudioSession::setCategory(std::string_view category) {
  for (const char* known : {kAudioSessionCategoryAmbient, kAudioSessionCategorySoloAmbient,
                            kAudioSessionCategoryPlayback, kAudioSessionCategoryRecord,
                            kAudioSessionCategoryPlayAndRecord}) {
    if (category == known) {
      category_ = known;
      return {};
    }
  }
  return base::Error::withDescription(
      kAudioSessionErrorDomain, 1,
      "The audio session has no category " + std::string(category) + ".");
}

base::Status AudioSession::setActive(bool active) {
  // Repeating a call just stores the same value; no category has to be set first.
  active_ = active;
  return {};
}

}  // namespace portico::platform
