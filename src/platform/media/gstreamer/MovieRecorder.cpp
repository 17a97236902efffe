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
#include "platform/runloop/WeakFactory.h"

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

struct MovieRecorder::Impl {
  std::shared_ptr<gst::LoopLink> link;  // cut with `calls`
  std::unique_ptr<gst::PipelineCaller> calls;
  Done done;
  bool stopped = false;           // the end of the streams was asked for
  bool ending = false;            // the file is complete; the pipeline is being stopped
  bool reported = false;          // `done` was called
  WeakFactory<Impl> alive{this};  // ends the answers when the recorder goes

  ~Impl() {
    alive.invalidate();
    // The pipeline stops on the worker; the owner goes on at once.
    calls.reset();
  }

  // Calls `done` once. It may destroy the recorder: nothing of it is touched afterwards.
  void finish(const std::string& failure) {
    if (reported) return;
    reported = true;
    Done call = std::move(done);
    if (call) call(failure);
  }

  // Makes `call` on the worker; `then` gets its result on the loop. One that does not answer
  // fails the recording.
  void ask(std::function<bool(GstElement*)> call, std::function<void(Impl&, bool)> then) {
    calls->ask(std::move(call),
               alive.bind([then = std::move(then)](Impl& self, std::optional<bool> answered) {
                 if (!answered) {
                   self.finish("the movie recording does not answer");
                 } else {
                   then(self, *answered);
                 }
               }));
  }

  // The end of the streams has reached the file sink: the muxer has written the movie's index.
  // The pipeline stops, closing the file, before the movie is reported complete.
  void ended() {
    if (ending || reported) return;
    ending = true;
    ask(
        [](GstElement* element) {
          return gst_element_set_state(element, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE;
        },
        [](Impl& self, bool closed) {
          self.finish(closed ? std::string() : "the movie file cannot be closed");
        });
  }
};

namespace {

// What the bus's sync handler needs: the way to the owner's loop. Deleted with the handler.
struct MovieBusBridge {
  std::shared_ptr<gst::LoopLink> link;
  std::weak_ptr<MovieRecorder::Impl> alive;
};

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* bridge = static_cast<MovieBusBridge*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      bridge->link->post(
          [alive = bridge->alive, reason = takeErrorMessage(error, "the recording failed")] {
            if (std::shared_ptr<MovieRecorder::Impl> self = alive.lock()) self->finish(reason);
          });
      break;
    }
    case GST_MESSAGE_EOS:
      bridge->link->post([alive = bridge->alive] {
        if (std::shared_ptr<MovieRecorder::Impl> self = alive.lock()) self->ended();
      });
      break;
    default:
      break;
  }
  return GST_BUS_DROP;
}

}  // namespace

MovieRecorder::MovieRecorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MovieRecorder::~MovieRecorder() = default;

base::Result<std::unique_ptr<MovieRecorder>> MovieRecorder::start(const VideoSource& source,
                                                                  const std::string& soundInput,
                                                                  const std::filesystem::path& path,
                                                                  std::shared_ptr<RunLoop> loop,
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
  auto impl = std::make_unique<Impl>();
  impl->link = std::make_shared<gst::LoopLink>(std::move(loop));
  impl->calls = std::make_unique<gst::PipelineCaller>(pipeline, kMoviePipeline, impl->link);
  impl->done = std::move(done);
  if (!gst_element_link_many(head.value(), video, mux, sink, nullptr) ||
      !gst_element_link(audio, mux)) {
    return failure("the camera's video or the sound cannot be recorded as " + format->name);
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, onBusMessage, new MovieBusBridge{impl->link, impl->alive.weak()},
                           [](gpointer data) { delete static_cast<MovieBusBridge*>(data); });
  gst_object_unref(bus);
  gst::giveOwnPipeWireConnections(pipeline);
  impl->ask(
      [](GstElement* element) {
        return gst_element_set_state(element, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
      },
      [format](Impl& self, bool started) {
        if (started) {
          base::log("MovieRecorder: recording " + format->name);
        } else {
          self.finish("the movie recording does not start");
        }
      });
  return std::unique_ptr<MovieRecorder>(new MovieRecorder(std::move(impl)));
}

void MovieRecorder::stop() {
  if (impl_->stopped || impl_->reported) return;
  impl_->stopped = true;
  // Sent to the sources, whose streaming threads it may wait for; the end comes back on the bus
  // once it has passed the muxer.
  impl_->ask(
      [](GstElement* element) {
        return gst_element_send_event(element, gst_event_new_eos()) != FALSE;
      },
      [](Impl& self, bool sent) {
        if (!sent) self.finish("the movie recording cannot be ended");
      });
}

}  // namespace portico::platform
