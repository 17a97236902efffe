#include "platform/media/gstreamer/DeviceMonitor.h"

#include <gst/gst.h>

#include <cstdlib>
#include <mutex>

#include "platform/media/gstreamer/GstRuntime.h"

namespace portico::platform::gst {
namespace {

// The process's device monitor. Never destroyed: a worker may still ask for devices while the
// process ends; the monitor itself is stopped at exit.
struct SharedMonitor {
  std::mutex mutex;  // guards everything below
  GstDeviceMonitor* monitor = nullptr;
  bool running = false;
  bool finished = false;  // stopped at exit: asked no more
};

SharedMonitor& sharedMonitor() {
  static auto* shared = new SharedMonitor();
  return *shared;
}

// Whether one of `monitor`'s providers is PipeWire's. Its stop races PipeWire's own thread and
// now and then frees the same state twice (seen with PipeWire 0.3.65, even with one monitor
// started once), so it is not stopped: the end of the process closes its connection.
bool hasPipeWireProvider(GstDeviceMonitor* monitor) {
  gchar** names = gst_device_monitor_get_providers(monitor);
  bool found = false;
  for (gchar** name = names; name != nullptr && *name != nullptr; ++name) {
    found = found || g_str_has_prefix(*name, "pipewire");
  }
  g_strfreev(names);
  return found;
}

// Stops the providers while the process can still run their clean-up (their threads and the
// connections to the sound server end here rather than being cut off); PipeWire's excepted.
void stopMonitorAtExit() {
  SharedMonitor& shared = sharedMonitor();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.running && !hasPipeWireProvider(shared.monitor)) {
    gst_device_monitor_stop(shared.monitor);
  }
  shared.running = false;
  shared.finished = true;
}

}  // namespace

std::vector<GstDevice*> monitoredDevices(const char* deviceClass) {
  std::vector<GstDevice*> found;
  if (!ensureGStreamer()) return found;
  SharedMonitor& shared = sharedMonitor();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.finished) return found;
  if (shared.monitor == nullptr) {
    // Started once, whatever it gives: a monitor none of whose providers starts is not tried
    // again, since starting them again is what must not happen.
    shared.monitor = gst_device_monitor_new();
    for (const char* wanted : {"Audio/Sink", "Audio/Source", "Video/Source"}) {
      gst_device_monitor_add_filter(shared.monitor, wanted, nullptr);
    }
    shared.running = gst_device_monitor_start(shared.monitor) != FALSE;
    if (shared.running) {
      // Nobody reads the monitor's news of devices that come and go (the devices are asked for
      // when needed): they are dropped rather than kept for the life of the process.
      GstBus* bus = gst_device_monitor_get_bus(shared.monitor);
      gst_bus_set_flushing(bus, TRUE);
      gst_object_unref(bus);
      std::atexit(stopMonitorAtExit);
    }
  }
  if (!shared.running) return found;
  GList* devices = gst_device_monitor_get_devices(shared.monitor);
  for (GList* item = devices; item != nullptr; item = item->next) {
    auto* device = static_cast<GstDevice*>(item->data);
    if (gst_device_has_classes(device, deviceClass)) {
      found.push_back(static_cast<GstDevice*>(gst_object_ref(device)));
    }
  }
  g_list_free_full(devices, gst_object_unref);
  return found;
}

}  // namespace portico::platform::gst
