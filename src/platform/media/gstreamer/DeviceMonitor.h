#pragma once

#include <vector>

typedef struct _GstDevice GstDevice;

// The desktop's sound and camera devices, as GStreamer's device monitor finds them. Private to the
// media module.
namespace portico::platform::gst {

// The devices of `deviceClass` ("Audio/Sink", "Audio/Source", "Video/Source"; a device whose
// class has more parts, "Audio/Source/Virtual", counts too) the desktop has now, in the monitor's
// order. The caller unreferences them. Empty when GStreamer cannot start or no provider of devices
// starts.
//
// One device monitor serves the whole process, for sound and cameras alike: it is started by the
// first caller and kept until the process exits, when it is stopped (unless PipeWire's provider is
// among its providers: its stop alone can free its state twice). Device providers that are
// started and stopped again and again are fragile (PipeWire's frees its state twice when the
// stops and starts of two monitors interleave with its own thread), and a running monitor follows
// the devices that come and go without asking the sound server again. Thread-safe; may block
// while the providers start (the first call only).
std::vector<GstDevice*> monitoredDevices(const char* deviceClass);

}  // namespace portico::platform::gst
