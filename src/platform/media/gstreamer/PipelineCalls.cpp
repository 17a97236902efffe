#include "platform/media/gstreamer/PipelineCalls.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "base/Thread.h"
#include "platform/CloseOnExecScope.h"
#include "platform/media/gstreamer/DeviceMonitor.h"
#include "platform/runloop/SerialQueue.h"

namespace portico::platform::gst {
namespace {

// The limit given by setAnswerLimit() in milliseconds, or -1 for none.
std::atomic<int64_t> answerLimitOverride{-1};

// One call of callWithin(), shared by the waiting caller and the thread that makes it.
struct Answer {
  std::mutex mutex;
  std::condition_variable given;
  std::optional<bool> result;  // guarded by mutex
  bool late = false;           // guarded by mutex: the caller stopped waiting for it
};

// A call that did not answer in time and has not returned yet.
struct StuckCall {
  const Answer* answer;
  GstElement* pipeline;  // compared only
  bool holdsSoundServer;
  uint64_t departures;  // the PipeWire daemon's departures when it was found stuck
};

// A pipeline left alone while calls on it are stuck, and what its handlers use.
struct AbandonedPipeline {
  GstElement* pipeline;  // the owner's reference
  const char* what;
  std::shared_ptr<void> kept;
  bool holdsSoundServer;
};

// The calls that are stuck and the pipelines they hold. Never destroyed: stuck threads may return
// while the process ends.
struct Stuck {
  std::mutex mutex;  // guards everything below
  std::vector<StuckCall> calls;
  std::vector<AbandonedPipeline> abandoned;

  // Whether a call on `pipeline` is stuck. Call with the mutex held.
  bool holds(GstElement* pipeline) const {
    return std::any_of(calls.begin(), calls.end(),
                       [pipeline](const StuckCall& call) { return call.pipeline == pipeline; });
  }
  // Whether a stuck call keeps sounds off now. Call with the mutex held.
  bool keepsSoundOff() const {
    const uint64_t departures = pipeWireDepartures();
    return std::any_of(calls.begin(), calls.end(), [departures](const StuckCall& call) {
      return call.holdsSoundServer && call.departures == departures;
    });
  }
};

Stuck& stuck() {
  static auto* calls = new Stuck();
  return *calls;
}

// Releases an abandoned pipeline on a thread of its own (a stop may wait up to kAnswerLimit).
void releaseApart(AbandonedPipeline pipeline) {
  base::startThread([pipeline = std::move(pipeline)]() mutable {
    releaseWithin(pipeline.pipeline, pipeline.what, std::move(pipeline.kept),
                  pipeline.holdsSoundServer);
  }).detach();
}

// A call found stuck has returned after all, on its own thread: what it waited on answers again.
// The pipeline, once nothing of it is stuck any more, is released if its owner has left it.
void returnedLate(const Answer* answer, GstElement* pipeline, const char* what) {
  Stuck& list = stuck();
  std::optional<AbandonedPipeline> release;
  {
    // Logged with the change, so that the log has said it by the time it shows.
    std::lock_guard<std::mutex> lock(list.mutex);
    const bool keptSoundOff = list.keepsSoundOff();
    std::erase_if(list.calls, [answer](const StuckCall& call) { return call.answer == answer; });
    const bool soundBack = keptSoundOff && !list.keepsSoundOff();
    base::log(std::string("media: ") + what + " answers again" +
              (soundBack ? "; sounds are made again" : ""));
    if (!list.holds(pipeline)) {
      auto left = std::find_if(
          list.abandoned.begin(), list.abandoned.end(),
          [pipeline](const AbandonedPipeline& each) { return each.pipeline == pipeline; });
      if (left != list.abandoned.end()) {
        release = std::move(*left);
        list.abandoned.erase(left);
      }
    }
  }
  if (release) {
    releaseWithin(release->pipeline, release->what, std::move(release->kept),
                  release->holdsSoundServer);
  }
}

// The worker that makes the calls of the pipelines' owners (sounds, recordings, movies, cameras).
// Never destroyed: it may still release a pipeline while the process ends.
SerialQueue& pipelineWorker() {
  static auto* queue = new SerialQueue("media pipelines");
  return *queue;
}

}  // namespace

void setAnswerLimit(std::optional<std::chrono::milliseconds> limit) {
  answerLimitOverride = limit ? limit->count() : -1;
}

std::chrono::milliseconds answerLimit() {
  const int64_t limit = answerLimitOverride;
  return limit < 0 ? std::chrono::milliseconds(kAnswerLimit) : std::chrono::milliseconds(limit);
}

std::optional<bool> callWithin(GstElement* pipeline, const char* what,
                               std::function<bool(GstElement*)> call, bool holdsSoundServer) {
  auto answer = std::make_shared<Answer>();
  auto* element = static_cast<GstElement*>(gst_object_ref(pipeline));
  base::startThread([answer, element, what, call = std::move(call)] {
    // A state change opens what the elements use (a file sink's file, a device); GStreamer opens
    // some of it without close-on-exec.
    const bool result = closingOnExec([&] { return call(element); });
    bool late = false;
    {
      std::lock_guard<std::mutex> lock(answer->mutex);
      answer->result = result;
      late = answer->late;
      answer->given.notify_all();
    }
    if (late) returnedLate(answer.get(), element, what);
    gst_object_unref(element);
  }).detach();
  std::unique_lock<std::mutex> lock(answer->mutex);
  if (answer->given.wait_for(lock, answerLimit(), [&] { return answer->result.has_value(); })) {
    return answer->result;
  }
  // Counted stuck before the call can see it was given up on, so that its return finds it; logged
  // with the change, so that the log has said it by the time it shows.
  answer->late = true;
  Stuck& list = stuck();
  std::lock_guard<std::mutex> listLock(list.mutex);
  list.calls.push_back({answer.get(), pipeline, holdsSoundServer, pipeWireDepartures()});
  base::log(std::string("media: ") + what +
            (holdsSoundServer ? " does not answer; no more sounds are made until it answers or the "
                                "sound server starts again"
                              : " does not answer; it is left behind"));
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

void abandon(GstElement* pipeline, const char* what, std::shared_ptr<void> kept,
             bool holdsSoundServer) {
  AbandonedPipeline left{pipeline, what, std::move(kept), holdsSoundServer};
  {
    Stuck& list = stuck();
    std::lock_guard<std::mutex> lock(list.mutex);
    if (list.holds(pipeline)) {
      list.abandoned.push_back(std::move(left));
      return;
    }
  }
  // Its stuck call returned since the caller gave up on it.
  releaseApart(std::move(left));
}

void releaseWithin(GstElement* pipeline, const char* what, std::shared_ptr<void> kept,
                   bool holdsSoundServer) {
  if (!changeStateWithin(pipeline, what, GST_STATE_NULL, holdsSoundServer)) {
    abandon(pipeline, what, std::move(kept), holdsSoundServer);
    return;
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
}

bool soundStopsAnswering() {
  Stuck& list = stuck();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.keepsSoundOff();
}

// What the owner's calls share with the worker.
struct PipelineCaller::Shared {
  GstElement* pipeline;  // the owner's reference
  const char* what;
  bool holdsSoundServer;
  std::shared_ptr<void> kept;
  bool stuck = false;  // worker only: a call did not answer, the later ones are not made
};

PipelineCaller::PipelineCaller(GstElement* pipeline, const char* what,
                               std::shared_ptr<LoopLink> link, bool holdsSoundServer,
                               std::shared_ptr<void> kept)
    : shared_(std::make_shared<Shared>(Shared{pipeline, what, holdsSoundServer, std::move(kept)})),
      link_(std::move(link)) {}

PipelineCaller::~PipelineCaller() {
  alive_.invalidate();
  link_->cut();
  pipelineWorker().async([shared = shared_] {
    if (shared->stuck) {
      abandon(shared->pipeline, shared->what, std::move(shared->kept), shared->holdsSoundServer);
    } else {
      releaseWithin(shared->pipeline, shared->what, std::move(shared->kept),
                    shared->holdsSoundServer);
    }
  });
}

void PipelineCaller::ask(std::function<bool(GstElement*)> call,
                         std::function<void(std::optional<bool>)> answered) {
  std::weak_ptr<PipelineCaller> alive = alive_.weak();
  pipelineWorker().async([shared = shared_, link = link_, alive, call = std::move(call),
                          answered = std::move(answered)]() mutable {
    std::optional<bool> result;
    if (!shared->stuck) {
      result =
          callWithin(shared->pipeline, shared->what, std::move(call), shared->holdsSoundServer);
      shared->stuck = !result.has_value();
    }
    if (!answered) return;
    link->post([alive, answered = std::move(answered), result] {
      if (!alive.expired()) answered(result);
    });
  });
}

}  // namespace portico::platform::gst
