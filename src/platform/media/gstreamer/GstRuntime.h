#pragma once

#include <string>

namespace portico::platform {

// GStreamer is set up once per process, on first use, from whichever thread gets there first.
// Answers false (and logs the reason once) when the library could not start; callers then take
// their no-device paths.
bool ensureGStreamer();

// Why the first ensureGStreamer() failed; empty when it succeeded.
std::string gstreamerFailure();

}  // namespace portico::platform
