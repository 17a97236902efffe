#pragma once

#include <optional>
#include <string>

#include "platform/media/gstreamer/AudioPipeline.h"

namespace portico::testing {

// Names the sound output (kAudioSinkVariable) or input (kAudioSourceVariable) for the media
// pipelines made while the object lives, as the environment variable would (nullopt: as if it
// were unset), then hands the choice back to the environment: what a test needs once GStreamer's
// threads run, when the environment may not change. Test thread only.
class ScopedAudioElement {
 public:
  ScopedAudioElement(const char* variable, std::optional<std::string> description)
      : variable_(variable) {
    platform::gst::setAudioElement(variable_, std::move(description));
  }
  ~ScopedAudioElement() { platform::gst::clearAudioElement(variable_); }
  ScopedAudioElement(const ScopedAudioElement&) = delete;
  ScopedAudioElement& operator=(const ScopedAudioElement&) = delete;

 private:
  const char* variable_;
};

}  // namespace portico::testing
