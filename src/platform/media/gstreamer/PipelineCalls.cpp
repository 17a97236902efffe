#include "platform/media/gstreamer/PipelineCalls.h"

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "platform/CloseOnExecScope.h"
#include "platform/media/gstreamer/DeviceMonitor.h"

namespace portico::platform::gst {
namespace {

// One more than the PipeWire daemon departures counted when a pipeline last stopped answering;
// 0 while none has.
std::atomic<uint64_t> gStuckSince{0};

// The pipelines that did not answer, and what their handlers use: never touched again, never
// freed (their stuck threads still hold them).
struct Abandoned {
  std::mutex mutex;
  std::vector<std::pair<GstElement*, std::shared_ptr<void>>> pipelines;  // guarded by mutex
};

Abandoned& abandoned() {
  static auto* pipelines = new Abandoned();
  return *pipelines;
}

}  // namespace

std::optional<bool> callWithin(GstElement* pipeline, const char* what,
                               std::function<bool(GstElement*)> call, bool holdsSoundServer) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable given;
    std::optional<bool> result;  // guarded by mutex
  };
  auto answer = std::make_shared<Answer>();
  auto* element = static_cast<GstElement*>(gst_object_ref(pipeline));
  std::thread([answer, element, call = std::move(call)] {
    // A state change opens what the elements use (a file sink's file, a device); GStreamer opens
    // some of it without close-on-exec.
    const bool result = closingOnExec([&] { return call(element); });
    gst_object_unref(element);
    std::lock_guard<std::mutex> lock(answer->mutex);
    answer->result = result;
    answer->given.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(answer->mutex);
  if (answer->given.wait_for(lock, kAnswerLimit, [&] { return answer->result.has_value(); })) {
    return answer->result;
  }
  if (!holdsSoundServer) {
    base::log(std::string("media: ") + what + " does not answer; it is left behind");
    return std::nullopt;
  }
  gStuckSince = pipeWireDepartures() + 1;
  base::log(std::string("media: ") + what +
            " does not answer; no more sounds are made until the sound server starts again");
  return std::nullopt;
}

std::optional<bool> changeStateWithin(GstElement* pipeline, const char* what, int state,
                                      bool holdsSoundServer) {
  return callWithin(
      pipeline, what,
      [state](GstElement* element) {
        return gst_element_set_state(element, static_cast<GstState>(state)) !=
               GST_STATE_CHANGE_FAILURE;
      },
      holdsSoundServer);
}

void abandon(GstElement* pipeline, std::shared_ptr<void> kept) {
  Abandoned& list = abandoned();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.pipelines.emplace_back(pipeline, std::move(kept));
}

void releaseWithin(GstElement* pipeline, const char* what, std::shared_ptr<void> kept,
                   bool holdsSoundServer) {
  if (!changeStateWithin(pipeline, what, GST_STATE_NULL, holdsSoundServer)) {
    abandon(pipeline, std::move(kept));
    return;
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
}

bool soundStopsAnswering() {
  const uint64_t since = gStuckSince.load();
  return since != 0 && since == pipeWireDepartures() + 1;
}

}  // namespace portico::platform::gst
