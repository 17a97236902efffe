#include "platform/media/MediaClasses.h"

namespace portico::platform {

bool mediaClassExists(std::string_view name) {
  // AVAudioPlayer: AudioPlayer; AVAudioRecorder: AudioRecorder; AVAudioSession: AudioSession;
  // AVURLAsset: the movie asset reader.
  for (std::string_view known :
       {"AVAudioPlayer", "AVAudioRecorder", "AVAudioSession", "AVURLAsset"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace portico::platform
