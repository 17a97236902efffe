#include "platform/media/gstreamer/GstRuntime.h"

#include <gst/gst.h>

#include <mutex>

#include "base/Log.h"

namespace portico::platform {
namespace {

std::once_flag gInitOnce;
bool gReady = false;
std::string gFailure;

void initialise() {
  GError* error = nullptr;
  gReady = gst_init_check(nullptr, nullptr, &error);
  if (!gReady) {
    gFailure = error ? error->message : "GStreamer could not start";
    base::log("media: " + gFailure);
  }
  if (error) g_error_free(error);
}

}  // namespace

bool ensureGStreamer() {
  std::call_once(gInitOnce, initialise);
  return gReady;
}

std::string gstreamerFailure() {
  ensureGStreamer();
  return gFailure;
}

}  // namespace portico::platform
