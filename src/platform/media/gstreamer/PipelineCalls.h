#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

typedef struct _GstElement GstElement;

// Calls that may wait on a pipeline's elements, made with a bound on the caller's wait. Private to
// the media module.
namespace portico::platform::gst {

// GStreamer's PipeWire elements can deadlock: the sink's streaming thread and PipeWire's own
// thread each wait for a lock the other holds when the first samples reach the sink while the
// sound server starts the stream (seen with PipeWire 0.3.65); a source can be caught the same way.
// Every later call that waits on that thread then waits for good. So the owner of a pipeline (the
// main thread, for sounds, movies and cameras alike) never waits on its elements for longer than
// this.
inline constexpr std::chrono::seconds kAnswerLimit{5};

// Runs `call` with `pipeline` on a thread of its own and waits for it up to kAnswerLimit: its
// result, or none when it did not answer in time. Then the pipeline is stuck: `what` ("a sound
// pipeline") is logged, and the caller leaves the pipeline alone from then on (abandon()). When
// the pipeline `holdsSoundServer` (its elements are the sound server's, or may share its thread:
// sounds, recordings, movies, PipeWire cameras), the process makes no more sound until the
// PipeWire daemon starts again (soundStopsAnswering()); a camera of another kind that is stuck
// holds nothing sounds use. Never on one of the pipeline's streaming threads.
std::optional<bool> callWithin(GstElement* pipeline, const char* what,
                               std::function<bool(GstElement*)> call, bool holdsSoundServer = true);

// Changes `pipeline`'s state through callWithin(): whether the change did not fail, or none.
std::optional<bool> changeStateWithin(GstElement* pipeline, const char* what, int state,
                                      bool holdsSoundServer = true);

// Keeps a pipeline that did not answer, and `kept` (what its handlers use), for good: its stuck
// threads still hold them. The pipeline is never touched again.
void abandon(GstElement* pipeline, std::shared_ptr<void> kept);

// Stops `pipeline` (state NULL) through callWithin(); once stopped, removes its bus's sync handler
// and drops the caller's reference. One that does not stop is abandoned with `kept`.
void releaseWithin(GstElement* pipeline, const char* what, std::shared_ptr<void> kept,
                   bool holdsSoundServer = true);

// Whether a pipeline of the process stopped answering since the PipeWire daemon it reaches last
// started (or since the process started): sounds, recordings, movies and PipeWire cameras are
// refused meanwhile. A daemon that starts again gives every later element a connection of its
// own, which no stuck thread of the old one holds. Thread-safe.
bool soundStopsAnswering();

}  // namespace portico::platform::gst
