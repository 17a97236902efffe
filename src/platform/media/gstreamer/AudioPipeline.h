#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Result.h"
#include "platform/media/gstreamer/PipelineCalls.h"
#include "platform/runloop/RunLoop.h"

// The sound output and input of the media module, over GStreamer. Private to the module.
namespace portico::platform::soundfile {
class SoundReader;
}

namespace portico::platform::gst {

// The environment variables that name the sound output / input as a pipeline description in
// gst-launch-1.0's syntax ("filesink location=/tmp/out.raw sync=true", "audiotestsrc
// is-live=true"), in place of the device found.
inline constexpr const char* kAudioSinkVariable = "PORTICO_AUDIO_SINK";
inline constexpr const char* kAudioSourceVariable = "PORTICO_AUDIO_SOURCE";

// Names the sound output (`variable` kAudioSinkVariable) or input (kAudioSourceVariable) as that
// environment variable does, in place of what the environment says: `description`, or nullopt
// for "as if unset". For a program that chooses after its threads start, when the environment
// may no longer change. Pipelines made afterwards follow it. Thread-safe.
void setAudioElement(const char* variable, std::optional<std::string> description);
// Hands the choice of `variable` back to the environment. Thread-safe.
void clearAudioElement(const char* variable);

// The domain of the sound pipelines' errors, and the code of "the desktop has sound devices of
// the kind asked for, and none of them starts" (logged once, when found).
inline constexpr const char* kAudioPipelineErrorDomain = "PorticoAudioPipelineErrorDomain";
inline constexpr int64_t kAudioNoDeviceStarts = 2;
// The code of "a sound pipeline stopped answering": its elements wait for each other (GStreamer's
// PipeWire elements can, for good) or for a sound server that hangs, so the process makes no more
// sound pipelines until the call that waits returns or the sound server starts again (see
// soundStopsAnswering()).
inline constexpr int64_t kAudioDeviceStopsAnswering = 3;
inline constexpr const char* kAudioDeviceStopsAnsweringMessage =
    "The sound server does not answer; sound comes back when it answers again, or when it or the "
    "application starts again.";

// The sound output of the played sounds: $PORTICO_AUDIO_SINK when set, else an element made from
// the first of the desktop's output devices (the process's one device monitor: PipeWire,
// PulseAudio, ALSA; the default device first) that serves: its element is a sink, links into the
// pipeline and starts. Where a device is PipeWire's, PipeWire's own sink without a target is
// tried first, so that PipeWire plays into the desktop's default output (and follows it when it
// changes); the listed devices only when that does not start. Without any device a null sink
// plays at real speed ("fakesink sync=true"), which is logged once. Devices that do not serve are
// logged once; when none serves, sounds fail (kAudioNoDeviceStarts). The sound input of the
// recordings is chosen the same way among the input devices (elements with a source pad only),
// silence at real speed ("audiotestsrc wave=silence is-live=true") standing in without any.
//
// The description of the sound output / input for pipelines made from a description (the
// movie recorder's sound): the variable's, else "pipewiresink" / "pipewiresrc" when PipeWire
// routes the sound, "autoaudiosink" / "autoaudiosrc" when the desktop has other devices, else the
// null sink / silence. Thread-safe.
std::string audioSinkDescription();
std::string audioSourceDescription();
// Forgets the devices chosen, so that the next sound looks for them again (tests that change the
// devices the monitor finds). Thread-safe.
void forgetSoundDevices();

// Starting GStreamer and finding the sound devices takes a noticeable time (the device monitor
// asks PipeWire or PulseAudio), so it runs once per process on a worker thread of its own, begun
// by the first prepareSound() or whenSoundReady(); and again after the PipeWire daemon went away
// (see monitoredDevices()), so that the sound after a restart of PipeWire goes to the devices of
// the daemon that is there then. Thread-safe.
void prepareSound();
// Whether the worker has finished: pipelines can be made without waiting.
bool soundReady();
// Runs `fn` once the sound is ready, always posted to `loop` (never inside the call): at once when
// it is, else when the worker has finished (starting it when needed); not at all when `loop` is
// gone by then. The caller guards `fn` against outliving what it touches.
void whenSoundReady(const std::shared_ptr<RunLoop>& loop, std::function<void()> fn);

// While soundStopsAnswering() (PipelineCalls.h), pipelines are refused
// (kAudioDeviceStopsAnswering).

// What a pipeline reports, on its loop's thread. Nothing is called once the pipeline is destroyed;
// the pipeline may be destroyed inside any of the calls. Optional members.
struct PipelineEvents {
  // The pipeline has its first samples ready (after a start or a seek).
  std::function<void()> prerolled;
  // The stream has reached its end: a played sound its last sample, a recording (after
  // endStream()) its last captured samples.
  std::function<void()> ended;
  // The pipeline stopped on an error (its description).
  std::function<void(const std::string& reason)> failed;
  // Recorded samples (interleaved 16-bit) as they arrive.
  std::function<void(std::vector<int16_t> samples)> captured;
};

// A running GStreamer pipeline. Bus messages reach `events` through a post to the loop, never
// through a nested iteration of a main context. Main thread only (the loop's thread).
//
// The main thread never waits on the pipeline's elements: state changes, seeks, the end of a
// recording and the release are made in the order asked on the sound pipelines' worker
// (PipelineCaller), each waited for there at most kAnswerLimit, and their outcome comes back to
// the loop. A pipeline that does not answer in that time, that plays without its position moving
// for a few seconds, or whose sound server (PipeWire) went away while it ran, fails through
// `events.failed`; one that did not answer is left behind untouched until its call returns.
class AudioPipeline {
 public:
  // Plays the sound of `reader` into the sound output; ready to pause() (preroll) or play().
  // Fails when GStreamer cannot build the pipeline (a bad $PORTICO_AUDIO_SINK, a missing
  // plug-in).
  static base::Result<std::unique_ptr<AudioPipeline>> playback(
      std::unique_ptr<soundfile::SoundReader> reader, std::shared_ptr<RunLoop> loop,
      PipelineEvents events);
  // Records `channels` channels at `sampleRate` from the sound input, or from `microphone` (a
  // sound played in a loop) when given, reporting samples through `events.captured`. Fails as
  // playback().
  static base::Result<std::unique_ptr<AudioPipeline>> capture(
      int sampleRate, int channels, std::unique_ptr<soundfile::SoundReader> microphone,
      std::shared_ptr<RunLoop> loop, PipelineEvents events);
  // Stops the pipeline on the worker and returns at once; no event is reported after this. The
  // next pipeline's calls are made after it has stopped (unless it stopped answering).
  ~AudioPipeline();
  AudioPipeline(const AudioPipeline&) = delete;
  AudioPipeline& operator=(const AudioPipeline&) = delete;

  // Pauses (prerolls); plays. A failure to change state is reported through `events.failed`.
  void pause();
  void play();
  // Ends the stream without losing what is in flight: the source stops, and the samples it gave
  // before flow on to the output (for a recording, to `events.captured`), after which
  // `events.ended` is reported. Returns at once.
  void endStream();
  // Moves to `seconds` of the sound, after the calls asked before: for a pipeline that has
  // prerolled (one before that may fail, which leaves the position where it was).
  void seek(double seconds);
  // The position in the stream, in seconds: a sound played again continues the count (position()
  // modulo the sound's length is the place in the sound); the position sought while a seek is
  // still to be made. None before the pipeline knows it.
  std::optional<double> position() const;
  // How often a played sound starts again when it reaches its end, without a gap: 0 never, a
  // negative number always. Sound already queued for the output keeps the count it was read with.
  void setRepeats(int64_t repeats);

  // How long a playing pipeline's position may stand still before it fails, from now on, in
  // every pipeline: `limit`, or with none, the few seconds of the application. Main thread; for
  // test programs, whose pipelines and sound servers share the machine with many others and start
  // late.
  static void setStallLimit(std::optional<std::chrono::milliseconds> limit);

  struct Impl;

 private:
  explicit AudioPipeline(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace portico::platform::gst
