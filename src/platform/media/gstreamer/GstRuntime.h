#pragma once

#include <string>

typedef struct _GError GError;
typedef struct _GstElement GstElement;

namespace portico::platform {

// GStreamer is set up once per process, on first use, from whichever thread gets there first.
// Answers false (and logs the reason once) when the library could not start; callers then take
// their no-device paths.
bool ensureGStreamer();

// Why the first ensureGStreamer() failed; empty when it succeeded.
std::string gstreamerFailure();

// The text of `error`, which is freed, or `otherwise` when there is none.
std::string takeErrorMessage(GError* error, const char* otherwise);

// Stops `pipeline` (its streaming threads have ended when this returns), removes its bus's sync
// handler and drops the reference held. Never on a streaming thread.
void releasePipeline(GstElement* pipeline);

}  // namespace portico::platform
