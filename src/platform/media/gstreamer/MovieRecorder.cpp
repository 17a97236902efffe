#include "platform/media/gstreamer/MovieRecorder.h"

#include <gst/gst.h>

#include <mutex>
#include <optional>

#include "base/Error.h"
#include "base/Log.h"
#include "platform/CloseOnExecScope.h"
#include "platform/media/gstreamer/DeviceMonitor.h"
#include "platform/media/gstreamer/GstRuntime.h"
#include "platform/media/gstreamer/PipelineCalls.h"
#include "platform/media/gstreamer/VideoPipeline.h"

namespace portico::platform {
namespace {

constexpr const char* kDomain = "PorticoMovieRecorderErrorDomain";
constexpr const char* kMoviePipeline = "a movie pipeline";

base::Error failure(const std::string& message) {
  return base::Error::withDescription(kDomain, 1, message);
}

bool hasElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

MovieFormat findFormat() {
  MovieFormat format;
  if (!ensureGStreamer() || !hasElement("qtmux")) return format;
  std::string aac;
  for (const char* encoder : {"avenc_aac", "fdkaacenc", "voaacenc"}) {
    if (hasElement(encoder)) {
      aac = encoder;
      break;
    }
  }
  if (hasElement("x264enc") && hasElement("h264parse") && !aac.empty()) {
    format.video = "videoconvert ! x264enc tune=zerolatency speed-preset=veryfast ! h264parse";
    format.audio = "audioconvert ! audioresample ! " + aac + " ! aacparse";
    if (!hasElement("aacparse")) format.audio = "audioconvert ! audioresample ! " + aac;
    format.name = "H.264 and AAC in QuickTime";
  } else if (hasElement("jpegenc")) {
    format.video = "videoconvert ! video/x-raw,format=I420 ! jpegenc quality=85";
    format.audio = "audioconvert ! audioresample ! audio/x-raw,format=S16LE";
    format.name = "motion JPEG and PCM in QuickTime";
  }
  return format;
}

}  // namespace

const MovieFormat* movieFormat() {
  static const MovieFormat format = findFormat();
  return format.name.empty() ? nullptr : &format;
}

// What the bus's sync handler shares with the owner: `done` runs under `mutex` and only while
// `live`.
struct MovieRecorder::State {
  GstElement* pipeline = nullptr;
  std::mutex mutex;
  bool live = true;       // guarded by mutex
  bool reported = false;  // guarded by mutex
  bool stopped = false;   // owner thread only
  bool stuck = false;     // owner thread only: a call did not answer, the pipeline is left alone
  Done done;

  void report(const std::string& reason) {
    std::lock_guard lock(mutex);
    if (!live || reported) return;
    reported = true;
    if (done) done(reason);
  }
};

namespace {

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* state = static_cast<MovieRecorder::State*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      state->report(takeErrorMessage(error, "the recording failed"));
      break;
    }
    case GST_MESSAGE_EOS:
      // The muxer has written the movie's index: the file is complete.
      state->report({});
      break;
    default:
      break;
  }
  return GST_BUS_DROP;
}

}  // namespace

base::Result<std::unique_ptr<MovieRecorder>> MovieRecorder::start(const VideoSource& source,
                                                                  const std::string& soundInput,
                                                                  const std::filesystem::path& path,
                                                                  Done done) {
  if (!ensureGStreamer()) return failure("GStreamer cannot start: " + gstreamerFailure());
  const MovieFormat* format = movieFormat();
  if (format == nullptr) return failure("no movie encoders (jpegenc and qtmux) are installed");
  base::Result<GstElement*> head = makeSourceElement(source);
  if (!head.ok()) return head.error();
  GError* error = nullptr;
  // A source that is not live would run as fast as it can: identity paces it to the clock.
  GstElement* video = gst_parse_bin_from_description(
      ("identity sync=true ! " + format->video + " ! queue").c_str(), TRUE, &error);
  if (video == nullptr) {
    gst_object_unref(head.value());
    return failure("movie video: " + takeErrorMessage(error, "does not parse"));
  }
  if (error) g_clear_error(&error);
  GstElement* audio = gst_parse_bin_from_description(
      (soundInput + " ! " + format->audio + " ! queue").c_str(), TRUE, &error);
  if (audio == nullptr) {
    gst_object_unref(head.value());
    gst_object_unref(video);
    return failure("movie sound: " + takeErrorMessage(error, "does not parse"));
  }
  if (error) g_clear_error(&error);
  GstElement* mux = gst_element_factory_make("qtmux", nullptr);
  GstElement* sink = gst_element_factory_make("filesink", nullptr);
  GstElement* pipeline = closingOnExec([] { return gst_pipeline_new("movie"); });
  if (!mux || !sink || !pipeline) {
    for (GstElement* element : {head.value(), video, audio, mux, sink, pipeline}) {
      if (element) gst_object_unref(element);
    }
    return failure("GStreamer's file sink is missing");
  }
  g_object_set(sink, "location", path.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline), head.value(), video, audio, mux, sink, nullptr);
  auto state = std::make_shared<State>();
  state->pipeline = pipeline;
  state->done = std::move(done);
  std::unique_ptr<MovieRecorder> made(new MovieRecorder(state));
  if (!gst_element_link_many(head.value(), video, mux, sink, nullptr) ||
      !gst_element_link(audio, mux)) {
    return failure("the camera's video or the sound cannot be recorded as " + format->name);
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, onBusMessage, state.get(), nullptr);
  gst_object_unref(bus);
  gst::giveOwnPipeWireConnections(pipeline);
  std::optional<bool> started = gst::changeStateWithin(pipeline, kMoviePipeline, GST_STATE_PLAYING);
  if (!started) {
    state->stuck = true;
    return failure("the movie recording does not answer");
  }
  if (!*started) return failure("the movie recording does not start");
  base::log("MovieRecorder: recording " + format->name);
  return made;
}

void MovieRecorder::stop() {
  if (state_->stopped || state_->stuck) return;
  state_->stopped = true;
  // Sent to the sources, whose streaming threads it may wait for.
  if (!gst::callWithin(state_->pipeline, kMoviePipeline, [](GstElement* element) {
        return gst_element_send_event(element, gst_event_new_eos()) != FALSE;
      })) {
    state_->stuck = true;
    Done done;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->live || state_->reported) return;
      state_->reported = true;
      done = state_->done;
    }
    // On the owner's thread, outside the lock: `done` may end this recorder, whose destruction
    // takes the lock.
    if (done) done("the movie recording does not answer");
  }
}

MovieRecorder::~MovieRecorder() {
  {
    std::lock_guard lock(state_->mutex);
    state_->live = false;
  }
  // A pipeline that does not stop keeps the state its handler uses.
  if (state_->stuck) {
    gst::abandon(state_->pipeline, kMoviePipeline, state_);
  } else {
    gst::releaseWithin(state_->pipeline, kMoviePipeline, state_);
  }
}

}  // namespace portico::platform
