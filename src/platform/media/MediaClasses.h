#pragma once

#include <string_view>

namespace portico::platform {

// Whether the media module provides the platform class named `name` ("AVAudioPlayer",
// "AVAudioRecorder", "AVAudioSession", "AVURLAsset"): product code that looks a media class up by
// name before using it asks here. The names are the module's one registration list. Thread-safe.
bool mediaClassExists(std::string_view name);

}  // namespace portico::platform
