#pragma once

#include <cstdint>
#include <vector>

typedef struct _GstDevice GstDevice;
typedef struct _GstElement GstElement;

// The desktop's sound and camera devices, as GStreamer's device monitor finds them, and the
// connections of GStreamer's PipeWire elements. Private to the media module.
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
// the devices that come and go without asking the sound server again.
//
// GStreamer keeps one provider of each kind per process, so PipeWire's provider outlives a
// PipeWire daemon that stops: it keeps the old daemon's devices and its dead connection. The
// monitor watches the daemon through a connection of its own; once the daemon has gone, the next
// call lists PipeWire's devices from a new provider on a new connection (made when the daemon is
// back, else asked again by the next call). The old provider is left running, never stopped (its
// stop is what frees its state twice) and never freed. Thread-safe; may block while a provider
// starts (the first call, and the first after the daemon came back).
std::vector<GstDevice*> monitoredDevices(const char* deviceClass);

// How many times the PipeWire daemon the monitor watches has gone away. Thread-safe.
uint64_t pipeWireDepartures();
// Whether that daemon has gone and no provider has reached a new one since. Thread-safe.
bool pipeWireAway();

// Gives each of GStreamer's PipeWire elements in `element` (the element itself, or a bin's
// elements however deep) that this has not given one yet a new connection to the PipeWire
// daemon, closed when the element goes. Without it, the PipeWire elements of a process share one
// connection and its thread with PipeWire's device provider: after the daemon restarts that
// connection is dead and every later element hangs on it, and one stuck element holds the
// thread of all. Where the daemon cannot be reached the element is left as it is. Before the
// element's first state change. Thread-safe.
void giveOwnPipeWireConnections(GstElement* element);

// Whether `element`, or an element of it when it is a bin, is one of GStreamer's PipeWire
// elements.
bool holdsPipeWireElement(GstElement* element);

}  // namespace portico::platform::gst
