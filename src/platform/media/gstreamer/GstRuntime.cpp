/*
 * Runs GStreamer's initialisation behind a once flag and keeps its outcome in two globals, written
 * only inside that one call and read after passing through it, so they need no lock.
 */
#include "platform/media/gstreamer/GstRuntime.h"

#include <gst/gst.h>

#include <mutex>

#include "base/Log.h"

namespace portico::platform {
namespace {

// GStreamer is initialised once per process (gst_init cannot be undone); its outcome is kept for
// every later caller.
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

std::string takeErrorMessage(GError* error, const char* otherwise) {
  // Copied before the error that owns the text is freed.
  std::string message = error && error->message ? error->message : otherwise;
  if (error) g_error_free(error);
  return message;
}

void releasePipeline(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Only after the stop: replacing the handler runs its destroy notify, which frees data a
  // streaming thread could still be using.
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
}

std::string gstreamerFailure() {
  // Makes sure the outcome exists, even for a first caller.
  ensureGStreamer();
  return gFailure;
}

}  // namespace portico::platform
