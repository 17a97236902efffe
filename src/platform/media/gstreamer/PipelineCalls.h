#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

typedef struct _GstElement GstElement;

// Calls that may wait on a pipeline's elements, made with a bound on the caller's wait. Private to
// the media module.
namespace portico::platform::gst {

// GStreamer's PipeWire elements can deadlock: the sink's streaming thread and PipeWire's own
// thread each wait for a lock the other holds when the first samples reach the sink while the
// sound server starts the stream (seen with PipeWire 0.3.65); a source can be caught the same way.
// A sound server that hangs (alive, answering nobody) holds every call that waits on it the same
// way until it answers again. So nothing waits on a pipeline's elements for longer than this.
inline constexpr std::chrono::seconds kAnswerLimit{5};

// How long calls made from now on wait for a pipeline: `limit`, or with none, kAnswerLimit.
// Thread-safe; for test programs, whose pipelines and sound servers share the machine with many
// others and answer late.
void setAnswerLimit(std::optional<std::chrono::milliseconds> limit);
std::chrono::milliseconds answerLimit();

// Runs `call` with `pipeline` on a thread of its own and waits for it up to answerLimit(): its
// result, or none when it did not answer in time. Then the pipeline is stuck: `what` ("a sound
// pipeline") is logged, and the caller leaves the pipeline alone from then on (abandon()). When
// the pipeline `holdsSoundServer` (its elements are the sound server's, or may share its thread:
// sounds, recordings, movies, PipeWire cameras), the process makes no more sound until the call
// returns after all (the server answers again; that is logged) or the PipeWire daemon starts
// again (soundStopsAnswering()); a camera of another kind that is stuck holds nothing sounds use.
// Never on one of the pipeline's streaming threads; a pipeline's owner on a loop uses a
// PipelineCaller, which calls it on a worker.
std::optional<bool> callWithin(GstElement* pipeline, const char* what,
                               std::function<bool(GstElement*)> call, bool holdsSoundServer = true);

// Changes `pipeline`'s state through callWithin(): whether the change did not fail, or none.
std::optional<bool> changeStateWithin(GstElement* pipeline, const char* what, int state,
                                      bool holdsSoundServer = true);

// Takes over the caller's reference to a pipeline that did not answer, and `kept` (what its
// handlers use): nobody touches the pipeline while a call of callWithin() on it has not returned.
// Once every such call has returned, the pipeline is released (releaseWithin(), on a thread of its
// own); one whose call never returns is kept for good, its stuck threads still holding it.
void abandon(GstElement* pipeline, const char* what, std::shared_ptr<void> kept,
             bool holdsSoundServer = true);

// Stops `pipeline` (state NULL) through callWithin(); once stopped, removes its bus's sync handler
// and drops the caller's reference. One that does not stop is abandoned with `kept`.
void releaseWithin(GstElement* pipeline, const char* what, std::shared_ptr<void> kept,
                   bool holdsSoundServer = true);

// Whether a call on a pipeline holding the sound server did not answer in time and has not
// returned since, counting only those stuck since the PipeWire daemon it reaches last started (or
// since the process started): sounds, recordings, movies and PipeWire cameras are refused
// meanwhile. A daemon that starts again gives every later element a connection of its own, which
// no stuck thread of the old one holds. Thread-safe.
bool soundStopsAnswering();

// A way back to an owner's loop for threads that may outlive the owner (streaming threads, the
// pipelines' worker): a post reaches the loop until the owner cuts the link, and nothing posts
// after that. Only the owner holds the loop itself, so the loop is never released on another
// thread. Thread-safe; cut() on the loop's thread.
class LoopLink {
 public:
  explicit LoopLink(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}

  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loop_) loop_->post(std::move(fn));
  }
  void cut() {
    std::shared_ptr<RunLoop> loop;
    std::lock_guard<std::mutex> lock(mutex_);
    loop.swap(loop_);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<RunLoop> loop_;  // guarded by mutex_; null once cut
};

// The calls of a pipeline owned on a loop's thread (the main thread, for sounds, recordings,
// movies and cameras), made for it on a worker thread the process's pipelines share: one call
// after another in the order they were asked, each through callWithin(). The owner never waits on
// the pipeline's elements; each call's outcome comes back to its loop. A release asked after a
// call is made after it, so one pipeline has stopped before the next one's first call starts (a
// camera's device is free again before the next pipeline opens it). Owner's thread only.
class PipelineCaller {
 public:
  // Takes the owner's reference to `pipeline`. `what` names it in the log; `link` carries the
  // answers to the owner's loop. `holdsSoundServer` as for callWithin(); `kept` is what the
  // pipeline's handlers use, kept until the pipeline is released (for good, if it never is).
  PipelineCaller(GstElement* pipeline, const char* what, std::shared_ptr<LoopLink> link,
                 bool holdsSoundServer = true, std::shared_ptr<void> kept = nullptr);
  // Releases the pipeline on the worker after the calls asked before (releaseWithin()); one that
  // did not answer is abandoned. Cuts `link`: no answer comes after this.
  ~PipelineCaller();
  PipelineCaller(const PipelineCaller&) = delete;
  PipelineCaller& operator=(const PipelineCaller&) = delete;

  // Makes `call` on the worker after the calls asked before. `answered`, when given, then runs on
  // the loop with its result, or with none when it did not answer within kAnswerLimit; once a call
  // did not answer, the later ones are not made and are answered with none at once.
  void ask(std::function<bool(GstElement*)> call,
           std::function<void(std::optional<bool>)> answered = {});

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<LoopLink> link_;
  WeakFactory<PipelineCaller> alive_{this};  // ends the answers when the caller goes
};

}  // namespace portico::platform::gst
