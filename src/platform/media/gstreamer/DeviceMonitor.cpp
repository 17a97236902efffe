#include "platform/media/gstreamer/DeviceMonitor.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/Log.h"
#include "base/Thread.h"
#include "platform/CloseOnExecScope.h"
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
  // PipeWire's provider as the monitor has it (GStreamer's one instance), when it is among the
  // monitor's providers.
  GstDeviceProvider* pipeWire = nullptr;
  // Once the daemon went away: the provider of our own that lists the daemon's devices since it
  // came back, if it did. The earlier ones are kept running (never stopped, never freed).
  GstDeviceProvider* renewed = nullptr;
  std::vector<GstDeviceProvider*> parked;
  bool departed = false;  // the daemon went away, and no provider of ours has reached it since
};

SharedMonitor& sharedMonitor() {
  static auto* shared = new SharedMonitor();
  return *shared;
}

std::atomic<uint64_t> gDepartures{0};

// The PipeWire daemon's socket, found as PipeWire's client library finds it: $PIPEWIRE_REMOTE
// when it is a path, else that name (by default "pipewire-0") in PipeWire's runtime folder.
std::filesystem::path pipeWireSocket() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  const std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
  if (name.front() == '/') return name;
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    const char* folder = std::getenv(variable);
    if (folder != nullptr && *folder != '\0') return std::filesystem::path(folder) / name;
  }
  return {};
}

// A new connection to the PipeWire daemon, or -1 when it cannot be reached. The connect never
// waits: a daemon that accepts nobody (stopped, or hung with its queue of connections full) is
// one that cannot be reached now. The connection is then blocking, as PipeWire's own are made.
int connectToPipeWire() {
  const std::string path = pipeWireSocket().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A local connect either completes at once or fails (EAGAIN when the daemon's queue is full).
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Watches the daemon through `fd`, a connection that never speaks: the daemon says nothing on it
// until it closes it as it goes away. The next devices asked for are then PipeWire's anew.
void watchPipeWire(int fd) {
  base::startThread([fd] {
    pollfd watched{fd, POLLIN, 0};
    char byte = 0;
    for (;;) {
      if (::poll(&watched, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      break;  // closed (or broken): the daemon has gone
    }
    ::close(fd);
    SharedMonitor& shared = sharedMonitor();
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      shared.departed = true;
    }
    ++gDepartures;
    base::log("media: the PipeWire daemon went away; its devices are looked for anew");
  }).detach();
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

// Once the daemon has gone: a provider of PipeWire's kind of our own, on a connection of its own,
// for the daemon that is there now. Nothing when it is not back yet (the next call tries again).
// Call with the monitor's mutex held.
void renewPipeWire(SharedMonitor& shared) {
  const int connection = connectToPipeWire();
  if (connection < 0) return;
  const int watch = connectToPipeWire();
  auto* provider = static_cast<GstDeviceProvider*>(
      gst_object_ref_sink(g_object_new(G_OBJECT_TYPE(shared.pipeWire), nullptr)));
  // The provider connects through a copy of `connection`, which stays open as long as the
  // provider (the process).
  g_object_set(provider, "fd", connection, nullptr);
  if (watch < 0 || !gst_device_provider_start(provider)) {
    gst_object_unref(provider);
    ::close(connection);
    if (watch >= 0) ::close(watch);
    return;
  }
  if (shared.renewed != nullptr) shared.parked.push_back(shared.renewed);
  shared.renewed = provider;
  shared.departed = false;
  watchPipeWire(watch);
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

// Appends those of `devices` of `deviceClass` to `found`, leaving out those in `left`.
void collect(GList* devices, const char* deviceClass, GList* left, std::vector<GstDevice*>& found) {
  for (GList* item = devices; item != nullptr; item = item->next) {
    auto* device = static_cast<GstDevice*>(item->data);
    if (gst_device_has_classes(device, deviceClass) && g_list_find(left, device) == nullptr) {
      found.push_back(static_cast<GstDevice*>(gst_object_ref(device)));
    }
  }
}

// Calls `each` with `element` and, for a bin, every element in it however deep.
void forEachElement(GstElement* element, const std::function<void(GstElement*)>& each) {
  each(element);
  if (!GST_IS_BIN(element)) return;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(element));
  gst_iterator_foreach(
      elements,
      [](const GValue* value, gpointer data) {
        (*static_cast<const std::function<void(GstElement*)>*>(data))(
            GST_ELEMENT(g_value_get_object(value)));
      },
      const_cast<std::function<void(GstElement*)>*>(&each));
  gst_iterator_free(elements);
}

bool isPipeWireElement(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr && g_str_has_prefix(GST_OBJECT_NAME(factory), "pipewire") &&
         g_object_class_find_property(G_OBJECT_GET_CLASS(element), "fd") != nullptr;
}

}  // namespace

std::vector<GstDevice*> monitoredDevices(const char* deviceClass) {
  std::vector<GstDevice*> found;
  if (!ensureGStreamer()) return found;
  SharedMonitor& shared = sharedMonitor();
  std::lock_guard<std::mutex> lock(shared.mutex);
  // The monitor and its providers (started here, or renewed) each have a bus, whose socket pair
  // GStreamer makes without close-on-exec.
  CloseOnExecScope scope;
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
      if (hasPipeWireProvider(shared.monitor)) {
        // The monitor's own (GStreamer's one instance), referenced for good.
        shared.pipeWire = gst_device_provider_factory_get_by_name("pipewiredeviceprovider");
        if (const int watch = shared.pipeWire != nullptr ? connectToPipeWire() : -1; watch >= 0) {
          watchPipeWire(watch);
        }
      }
      std::atexit(stopMonitorAtExit);
    }
  }
  if (!shared.running) return found;
  if (shared.departed && shared.pipeWire != nullptr) renewPipeWire(shared);
  // Once the daemon has gone, the monitor's PipeWire devices are the old daemon's: the renewed
  // provider's stand in for them (first, where PipeWire's provider ranks).
  GList* stale = nullptr;
  if (shared.renewed != nullptr || shared.departed) {
    stale = gst_device_provider_get_devices(shared.pipeWire);
  }
  if (shared.renewed != nullptr) {
    GList* renewed = gst_device_provider_get_devices(shared.renewed);
    collect(renewed, deviceClass, nullptr, found);
    g_list_free_full(renewed, gst_object_unref);
  }
  GList* devices = gst_device_monitor_get_devices(shared.monitor);
  collect(devices, deviceClass, stale, found);
  g_list_free_full(devices, gst_object_unref);
  g_list_free_full(stale, gst_object_unref);
  return found;
}

uint64_t pipeWireDepartures() { return gDepartures.load(); }

bool pipeWireAway() {
  SharedMonitor& shared = sharedMonitor();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.departed;
}

void giveOwnPipeWireConnections(GstElement* element) {
  // Marks the elements given one.
  static const GQuark kOwn = g_quark_from_static_string("portico-own-pipewire-connection");
  forEachElement(element, [](GstElement* each) {
    // An element a device made may carry its provider's connection, which is shared too.
    if (!isPipeWireElement(each) || g_object_get_qdata(G_OBJECT(each), kOwn) != nullptr) return;
    const int connection = connectToPipeWire();
    if (connection < 0) return;
    // The element connects through a copy of its own; the number stays taken while the element
    // lives, since GStreamer's PipeWire elements share the connection of elements given the same
    // number.
    g_object_set(each, "fd", connection, nullptr);
    g_object_set_qdata(G_OBJECT(each), kOwn, GINT_TO_POINTER(1));
    g_object_weak_ref(
        G_OBJECT(each), [](gpointer data, GObject*) { ::close(GPOINTER_TO_INT(data)); },
        GINT_TO_POINTER(connection));
  });
}

bool holdsPipeWireElement(GstElement* element) {
  bool holds = false;
  forEachElement(element, [&holds](GstElement* each) { holds = holds || isPipeWireElement(each); });
  return holds;
}

}  // namespace portico::platform::gst
