#include "platform/media/gstreamer/AudioPipeline.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "base/Thread.h"
#include "platform/CloseOnExecScope.h"
#include "platform/media/gstreamer/DeviceMonitor.h"
#include "platform/media/gstreamer/GstRuntime.h"
#include "platform/media/gstreamer/PipelineCalls.h"
#include "platform/media/sndfile/SoundFile.h"

namespace portico::platform::gst {
namespace {

// The descriptions set in place of the environment (setAudioElement), by variable: nullopt for
// "as if unset". Guarded by givenMutex.
std::mutex givenMutex;
std::map<std::string, std::optional<std::string>>& givenElements() {
  static std::map<std::string, std::optional<std::string>> given;
  return given;
}

// The description `variable` names: the one set in its place, else the environment's; empty
// when none is.
std::string givenDescription(const char* variable) {
  {
    std::lock_guard<std::mutex> lock(givenMutex);
    const auto& given = givenElements();
    if (auto it = given.find(variable); it != given.end()) return it->second.value_or("");
  }
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "";
}

base::Error pipelineError(const std::string& reason) {
  return base::Error::withDescription(kAudioPipelineErrorDomain, 1, reason);
}

// One direction of sound: where its choice is kept, the variable that replaces it, the class of
// its devices, the direction of the pads its element must have (a sink pad for the output, a
// source pad for the input), what stands in without any, its name in the log, the element that
// picks a device by itself (for pipelines made from a description), and the sound server's
// element that, given no target, lets the server route the stream to the desktop's default.
struct DeviceChoice;
struct SoundDirection {
  DeviceChoice& (*choice)();
  const char* variable;
  const char* deviceClass;
  GstPadDirection pads;
  const char* fallback;
  const char* what;
  const char* automatic;
  const char* routed;
};

// Whether `element` has pads of the direction `wanted` and none of the other, counting its pad
// templates and the pads it has (a bin's ghost pads). A sound server may list under the sources
// a virtual node whose element is a sink; it must not pass for a microphone.
bool padsFit(GstElement* element, GstPadDirection wanted) {
  bool fitting = false;
  bool opposite = false;
  auto note = [&](GstPadDirection direction) {
    if (direction == wanted) {
      fitting = true;
    } else if (direction != GST_PAD_UNKNOWN) {
      opposite = true;
    }
  };
  for (const GList* item = gst_element_class_get_pad_template_list(GST_ELEMENT_GET_CLASS(element));
       item != nullptr; item = item->next) {
    note(GST_PAD_TEMPLATE_DIRECTION(static_cast<GstPadTemplate*>(item->data)));
  }
  GST_OBJECT_LOCK(element);
  for (const GList* item = element->pads; item != nullptr; item = item->next) {
    note(GST_PAD_DIRECTION(static_cast<GstPad*>(item->data)));
  }
  GST_OBJECT_UNLOCK(element);
  return fitting && !opposite;
}

// Whether `element` can be the sound of `direction`: its pads face the right way, it links to a
// converter as the sound pipelines link it, and it starts (opens its device: the state ready);
// why not in `reason`. Takes the floating `element` and releases it.
bool elementServes(GstElement* element, const SoundDirection& direction, std::string& reason) {
  // A pipeline of its own, whose bus catches what the element says when it fails.
  GstElement* trial = closingOnExec([] { return gst_pipeline_new(nullptr); });
  gst_bin_add(GST_BIN(trial), element);
  bool serves = false;
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  if (convert != nullptr) gst_bin_add(GST_BIN(trial), convert);
  const bool output = direction.pads == GST_PAD_SINK;
  if (!padsFit(element, direction.pads)) {
    reason = output ? "it takes no sound: not an output" : "it gives no sound: not an input";
  } else if (convert != nullptr &&
             !(output ? gst_element_link(convert, element) : gst_element_link(element, convert))) {
    reason = "it cannot be linked to the sound pipeline";
  } else if (giveOwnPipeWireConnections(trial);
             gst_element_set_state(trial, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    reason = "it does not start";
    std::unique_ptr<GstBus, void (*)(gpointer)> bus(gst_element_get_bus(trial), gst_object_unref);
    if (GstMessage* message = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      reason = takeErrorMessage(error, "it does not start");
      gst_message_unref(message);
    }
  } else {
    serves = true;
  }
  gst_element_set_state(trial, GST_STATE_NULL);
  gst_object_unref(trial);
  return serves;
}

// The name of the factory that made `element`; empty for a bin made from a description.
std::string factoryOf(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr ? GST_OBJECT_NAME(factory) : "";
}

// The devices of `deviceClass` ("Audio/Sink", "Audio/Source") the desktop has, the default ones
// first, each in the monitor's order otherwise. The caller unreferences them.
std::vector<GstDevice*> devicesOf(const char* deviceClass) {
  std::vector<GstDevice*> found = monitoredDevices(deviceClass);
  auto isDefault = [](GstDevice* device) {
    GstStructure* properties = gst_device_get_properties(device);
    gboolean value = FALSE;
    if (properties != nullptr) {
      if (!gst_structure_get_boolean(properties, "is-default", &value)) value = FALSE;
      gst_structure_free(properties);
    }
    return value != FALSE;
  };
  std::stable_partition(found.begin(), found.end(), isDefault);
  return found;
}

// The sound output or input of one direction, chosen once per process (again after
// forgetSoundDevices()).
struct DeviceChoice {
  std::mutex mutex;  // guards everything below
  bool chosen = false;
  GstDevice* device = nullptr;  // the device that serves, if any (owned)
  bool routed = false;          // else whether the sound server routes the stream itself
  std::string description;      // else the description to use...
  std::string failure;          // ...or, when devices were found and none serves, why
};

void forget(DeviceChoice& choice) {
  std::lock_guard<std::mutex> lock(choice.mutex);
  if (choice.device != nullptr) gst_object_unref(choice.device);
  choice.device = nullptr;
  choice.routed = false;
  choice.chosen = false;
  choice.description.clear();
  choice.failure.clear();
}

// Chooses, once, the sound of `direction`: the first of the desktop's devices of its class (the
// default first) whose element serves. The desktop's default is followed where the sound server
// routes streams itself: at the first device of that server (PipeWire's, whose provider marks no
// default) its element without a target is tried before the devices it lists. Without devices
// `fallback`. What does not serve, and a direction without a device, is logged as it is found.
// Call with the choice's mutex held.
void choose(DeviceChoice& choice, const SoundDirection& direction) {
  const char* const what = direction.what;
  if (choice.chosen) return;
  choice.chosen = true;
  if (!ensureGStreamer()) {
    choice.description = direction.fallback;
    return;
  }
  std::vector<GstDevice*> devices = devicesOf(direction.deviceClass);
  std::string reasons;
  auto skip = [&reasons](const std::string& name, const std::string& reason) {
    reasons += (reasons.empty() ? "" : "; ") + name + ": " + reason;
  };
  bool routeTried = false;
  for (GstDevice* device : devices) {
    if (choice.device == nullptr && !choice.routed) {
      gchar* display = gst_device_get_display_name(device);
      const std::string name = display != nullptr ? display : "?";
      g_free(display);
      GstElement* element = gst_device_create_element(device, nullptr);
      std::string reason = "no element can be made for it";
      if (element != nullptr && !routeTried && factoryOf(element) == direction.routed) {
        routeTried = true;
        std::string routeReason;
        if (GstElement* routed = gst_element_factory_make(direction.routed, nullptr);
            routed != nullptr && elementServes(routed, direction, routeReason)) {
          choice.routed = true;
        } else {
          skip(std::string("the default of ") + direction.routed, routeReason);
        }
      }
      if (choice.routed) {
        if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
      } else if (element != nullptr && elementServes(element, direction, reason)) {
        choice.device = static_cast<GstDevice*>(gst_object_ref(device));
      } else {
        skip(name, reason);
      }
    }
    gst_object_unref(device);
  }
  if (devices.empty()) {
    choice.description = direction.fallback;
    base::log(
        std::string("media: no sound ") + what + " device; " +
        (std::strcmp(what, "output") == 0 ? "playing into a null sink" : "recording silence") +
        " at real speed");
  } else if (choice.device == nullptr && !choice.routed) {
    choice.failure = std::string("no sound ") + what + " device starts (" + reasons + ")";
    base::log("media: " + choice.failure);
  } else if (!reasons.empty()) {
    std::string name = std::string("the default of ") + direction.routed;
    if (choice.device != nullptr) {
      gchar* display = gst_device_get_display_name(choice.device);
      name = display != nullptr ? display : "?";
      g_free(display);
    }
    base::log(std::string("media: the sound ") + what + " is " + name +
              ", the devices before it do not start (" + reasons + ")");
  }
}

DeviceChoice& outputChoice() {
  static DeviceChoice* choice = new DeviceChoice();
  return *choice;
}

DeviceChoice& inputChoice() {
  static DeviceChoice* choice = new DeviceChoice();
  return *choice;
}

constexpr SoundDirection kOutput{
    .choice = outputChoice,
    .variable = kAudioSinkVariable,
    .deviceClass = "Audio/Sink",
    .pads = GST_PAD_SINK,
    .fallback = "fakesink sync=true",
    .what = "output",
    .automatic = "autoaudiosink",
    .routed = "pipewiresink",
};
constexpr SoundDirection kInput{
    .choice = inputChoice,
    .variable = kAudioSourceVariable,
    .deviceClass = "Audio/Source",
    .pads = GST_PAD_SRC,
    .fallback = "audiotestsrc wave=silence is-live=true",
    .what = "input",
    .automatic = "autoaudiosrc",
    .routed = "pipewiresrc",
};

// Unreferences a GStreamer object when it goes.
struct ObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};

// Why a sound pipeline of the sound server fails once the server has gone: what it played or
// recorded after that went nowhere, though its clock ran on to the end.
constexpr const char* kSoundServerWentAway = "The sound server went away; the sound was cut short.";

// Carries bus messages from the streaming threads to the loop. Owned by the bus's sync handler.
struct BusBridge {
  std::shared_ptr<LoopLink> link;
  std::weak_ptr<PipelineEvents> events;
  GstElement* pipeline;  // not owned; compared only
  // Whether the pipeline holds a PipeWire element, and the PipeWire daemon's departures when it
  // was made: a stream that ends after a departure was cut short.
  bool soundServer;
  uint64_t departures;
};

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* bridge = static_cast<BusBridge*>(data);
  std::weak_ptr<PipelineEvents> weak = bridge->events;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      if (bridge->soundServer && pipeWireDepartures() != bridge->departures) {
        bridge->link->post([weak] {
          std::shared_ptr<PipelineEvents> events = weak.lock();
          if (events && events->failed) events->failed(kSoundServerWentAway);
        });
        break;
      }
      bridge->link->post([weak] {
        std::shared_ptr<PipelineEvents> events = weak.lock();
        if (events && events->ended) events->ended();
      });
      break;
    case GST_MESSAGE_ASYNC_DONE:
      if (GST_MESSAGE_SRC(message) != GST_OBJECT(bridge->pipeline)) break;
      bridge->link->post([weak] {
        std::shared_ptr<PipelineEvents> events = weak.lock();
        if (events && events->prerolled) events->prerolled();
      });
      break;
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::string reason = error != nullptr ? error->message : "the sound pipeline failed";
      if (error != nullptr) g_error_free(error);
      bridge->link->post([weak, reason] {
        std::shared_ptr<PipelineEvents> events = weak.lock();
        if (events && events->failed) events->failed(reason);
      });
      break;
    }
    default:
      break;
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// The source of a sound read from a file: an appsrc fed, on its streaming thread, from a reader.
// Timestamps count the frames pushed since the last seek's position; a repeating source starts the
// sound again at its end and keeps counting.
struct ReaderFeed {
  std::mutex mutex;  // guards everything below (streaming, seeking and main threads)
  std::unique_ptr<soundfile::SoundReader> reader;
  int64_t frame = 0;    // stream position of the next frame
  int64_t repeats = 0;  // starts still to make at the end; negative for no end
};

constexpr int64_t kFeedFrames = 2048;

void feedNeedData(GstAppSrc* source, guint, gpointer data) {
  auto* feed = static_cast<ReaderFeed*>(data);
  std::lock_guard<std::mutex> lock(feed->mutex);
  soundfile::SoundReader& reader = *feed->reader;
  const auto frameBytes = static_cast<gsize>(reader.channels() * reader.sampleBits() / 8);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kFeedFrames * frameBytes, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  int64_t read = reader.read(map.data, kFeedFrames);
  if (read == 0 && feed->repeats != 0 && reader.frames() > 0 && reader.seek(0)) {
    if (feed->repeats > 0) --feed->repeats;
    read = reader.read(map.data, kFeedFrames);
  }
  gst_buffer_unmap(buffer, &map);
  if (read == 0) {
    gst_buffer_unref(buffer);
    gst_app_src_end_of_stream(source);
    return;
  }
  gst_buffer_set_size(buffer, static_cast<gssize>(static_cast<gsize>(read) * frameBytes));
  const auto rate = static_cast<guint64>(reader.sampleRate());
  const GstClockTime start = gst_util_uint64_scale(feed->frame, GST_SECOND, rate);
  const GstClockTime end = gst_util_uint64_scale(feed->frame + read, GST_SECOND, rate);
  GST_BUFFER_PTS(buffer) = start;
  GST_BUFFER_DURATION(buffer) = end - start;
  feed->frame += read;
  gst_app_src_push_buffer(source, buffer);  // takes the buffer
}

gboolean feedSeekData(GstAppSrc*, guint64 time, gpointer data) {
  auto* feed = static_cast<ReaderFeed*>(data);
  std::lock_guard<std::mutex> lock(feed->mutex);
  const auto rate = static_cast<guint64>(feed->reader->sampleRate());
  const auto frame = static_cast<int64_t>(gst_util_uint64_scale(time, rate, GST_SECOND));
  if (!feed->reader->seek(frame)) return FALSE;
  feed->frame = std::min(frame, feed->reader->frames());
  return TRUE;
}

void deleteFeed(gpointer data) { delete static_cast<ReaderFeed*>(data); }

// An appsrc reading `reader` (raw native-endian integers in the reader's layout) through `feed`
// (owned by the source), starting it again `repeats` times.
GstElement* readerSource(std::unique_ptr<soundfile::SoundReader> reader, int64_t repeats,
                         ReaderFeed** feedOut) {
  GstElement* element = gst_element_factory_make("appsrc", nullptr);
  if (element == nullptr) return nullptr;
  const auto frameBytes = static_cast<guint64>(reader->channels() * reader->sampleBits() / 8);
  GstAudioInfo info;
  gst_audio_info_set_format(
      &info, reader->sampleBits() == 16 ? GST_AUDIO_FORMAT_S16 : GST_AUDIO_FORMAT_S32,
      reader->sampleRate(), reader->channels(), nullptr);
  GstCaps* caps = gst_audio_info_to_caps(&info);
  auto* source = GST_APP_SRC(element);
  gst_app_src_set_caps(source, caps);
  gst_caps_unref(caps);
  g_object_set(element, "format", GST_FORMAT_TIME, nullptr);
  gst_app_src_set_stream_type(source, GST_APP_STREAM_TYPE_SEEKABLE);
  // Little is read ahead, so that a change of the repeats soon takes effect.
  gst_app_src_set_max_bytes(source, 4 * kFeedFrames * frameBytes);
  auto* feed = new ReaderFeed();
  feed->reader = std::move(reader);
  feed->repeats = repeats;
  if (feedOut != nullptr) *feedOut = feed;
  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = feedNeedData;
  callbacks.seek_data = feedSeekData;
  gst_app_src_set_callbacks(source, &callbacks, feed, deleteFeed);
  return element;
}

// Hands recorded samples to the loop. Owned by the appsink.
struct SampleBridge {
  std::shared_ptr<LoopLink> link;
  std::weak_ptr<PipelineEvents> events;
};

GstFlowReturn onNewSample(GstAppSink* sink, gpointer data) {
  auto* bridge = static_cast<SampleBridge*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  std::vector<int16_t> samples;
  if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      samples.resize(map.size / sizeof(int16_t));
      std::memcpy(samples.data(), map.data, samples.size() * sizeof(int16_t));
      gst_buffer_unmap(buffer, &map);
    }
  }
  gst_sample_unref(sample);
  std::weak_ptr<PipelineEvents> weak = bridge->events;
  bridge->link->post([weak, samples = std::move(samples)]() mutable {
    std::shared_ptr<PipelineEvents> events = weak.lock();
    if (events && events->captured) events->captured(std::move(samples));
  });
  return GST_FLOW_OK;
}

void deleteSampleBridge(gpointer data) { delete static_cast<SampleBridge*>(data); }

// A bin made from a gst-launch description, its unlinked pads exposed.
base::Result<GstElement*> binFrom(const std::string& description, const char* what) {
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (bin == nullptr || error != nullptr) {
    std::string reason = error != nullptr ? error->message : "unknown element";
    if (error != nullptr) g_error_free(error);
    if (bin != nullptr) gst_object_unref(bin);
    return pipelineError(std::string("The sound ") + what + " \"" + description +
                         "\" cannot be made: " + reason);
  }
  return bin;
}

// An audioconvert that never adds dither noise, so that samples pass unchanged where they can.
GstElement* exactConvert() {
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  if (convert != nullptr) g_object_set(convert, "dithering", 0, "noise-shaping", 0, nullptr);
  return convert;
}

// The element of the sound output or input: the one $PORTICO_AUDIO_SINK / $PORTICO_AUDIO_SOURCE
// describes, else the chosen device's (or the sound server's own, routed by it), else the
// fallback's. Fails when the description cannot be made, or when the desktop's devices were
// found and none starts (kAudioNoDeviceStarts; logged once already).
base::Result<GstElement*> soundElement(const SoundDirection& direction) {
  const char* const what = direction.what;
  if (const std::string given = givenDescription(direction.variable); !given.empty()) {
    return binFrom(given, what);
  }
  DeviceChoice& choice = direction.choice();
  std::string description;
  {
    std::lock_guard<std::mutex> lock(choice.mutex);
    choose(choice, direction);
    if (choice.device != nullptr) {
      GstElement* element = gst_device_create_element(choice.device, nullptr);
      if (element != nullptr) return element;
      return pipelineError(std::string("The sound ") + what + " device cannot be made.");
    }
    if (choice.routed) {
      GstElement* element = gst_element_factory_make(direction.routed, nullptr);
      if (element != nullptr) return element;
      return pipelineError(std::string("The sound ") + what + " cannot be made.");
    }
    if (!choice.failure.empty()) {
      return base::Error::withDescription(
          kAudioPipelineErrorDomain, kAudioNoDeviceStarts,
          "The sound " + std::string(what) + " cannot start: " + choice.failure);
    }
    description = choice.description;
  }
  return binFrom(description, what);
}

// A sound pipeline's calls are made on the sound pipelines' worker (PipelineCaller); one that does
// not answer in time is left behind, reported as failed, and the process makes no more sound
// pipelines until it answers or the sound server starts again.
constexpr const char* kSoundPipeline = "a sound pipeline";
// A playing pipeline whose position has not moved for this long has stopped: its sound, or its
// recording, fails.
constexpr std::chrono::seconds kStallLimit{5};
// The limit given by AudioPipeline::setStallLimit().
std::optional<std::chrono::milliseconds> stallLimitOverride;

base::Error stopsAnsweringError() {
  return base::Error::withDescription(kAudioPipelineErrorDomain, kAudioDeviceStopsAnswering,
                                      kAudioDeviceStopsAnsweringMessage);
}

}  // namespace

struct AudioPipeline::Impl {
  std::shared_ptr<RunLoop> loop;
  // The way back to the loop of the streaming threads and the worker; cut with `calls`.
  std::shared_ptr<LoopLink> link;
  std::shared_ptr<PipelineEvents> events;
  GstElement* pipeline = nullptr;         // released by `calls`
  std::unique_ptr<PipelineCaller> calls;  // made with the pipeline
  ReaderFeed* feed = nullptr;             // the played sound's; owned by its source
  bool stuck = false;                     // a call did not answer (reported)
  // Whether the pipeline holds the sound server (a PipeWire element), and the PipeWire daemon's
  // departures when it was made.
  bool soundServer = false;
  uint64_t departures = 0;
  // The position of the latest seek asked for while seeks are still to be made.
  std::optional<double> seeking;
  int seeksAsked = 0;
  bool playing = false;          // the latest state asked for is playing
  std::unique_ptr<Timer> watch;  // while playing: whether the position moves
  gint64 lastPosition = -1;
  TimePoint lastMoved;
  WeakFactory<Impl> alive{this};  // ends the answers of the worker when the pipeline goes

  ~Impl() {
    alive.invalidate();
    watch.reset();
    // The pipeline stops on the worker; the main thread goes on at once.
    calls.reset();
  }

  // Makes `call` on the worker; `then` gets its result on the loop. One that does not answer
  // reports the pipeline stuck, once.
  void ask(std::function<bool(GstElement*)> call, std::function<void(Impl&, bool)> then = {}) {
    calls->ask(std::move(call),
               alive.bind([then = std::move(then)](Impl& self, std::optional<bool> answered) {
                 if (!answered) {
                   self.stopsAnswering();
                 } else if (then) {
                   then(self, *answered);
                 }
               }));
  }

  void stopsAnswering() {
    if (stuck) return;
    stuck = true;
    watch.reset();
    report(stopsAnsweringError().localizedDescription());
  }

  // Reports `reason` through `events.failed`, on the loop.
  void report(const std::string& reason) {
    std::weak_ptr<PipelineEvents> weak = events;
    loop->post([weak, reason] {
      std::shared_ptr<PipelineEvents> strong = weak.lock();
      if (strong && strong->failed) strong->failed(reason);
    });
  }

  // Takes `elements` (floating, null for one that could not be made) into the pipeline, linked
  // in order, and starts watching its bus.
  base::Status assemble(std::initializer_list<GstElement*> elements) {
    // Every pipeline's bus holds a socket pair GStreamer makes without close-on-exec.
    pipeline = closingOnExec([] { return gst_pipeline_new(nullptr); });
    calls = std::make_unique<PipelineCaller>(pipeline, kSoundPipeline, link);
    bool made = true;
    for (GstElement* element : elements) made = made && element != nullptr;
    if (!made) {
      for (GstElement* element : elements) {
        if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
      }
      return pipelineError("A GStreamer element of the sound pipeline is missing.");
    }
    GstElement* previous = nullptr;
    bool linked = true;
    for (GstElement* element : elements) {
      gst_bin_add(GST_BIN(pipeline), element);
      if (previous != nullptr) linked = linked && gst_element_link(previous, element);
      previous = element;
    }
    if (!linked) return pipelineError("The sound pipeline cannot be linked.");
    giveOwnPipeWireConnections(pipeline);
    soundServer = holdsPipeWireElement(pipeline);
    departures = pipeWireDepartures();
    std::unique_ptr<GstBus, ObjectUnref> bus(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), onBusMessage,
                             new BusBridge{link, events, pipeline, soundServer, departures},
                             [](gpointer data) { delete static_cast<BusBridge*>(data); });
    return {};
  }

  void setState(GstState state) {
    if (stuck) return;  // reported
    playing = state == GST_STATE_PLAYING;
    if (!playing) watch.reset();
    ask(
        [state](GstElement* element) {
          return gst_element_set_state(element, state) != GST_STATE_CHANGE_FAILURE;
        },
        [state](Impl& self, bool changed) {
          if (!changed) {
            self.watch.reset();
            self.report("The sound pipeline cannot start.");
            return;
          }
          // The position is watched from the time the pipeline plays, while it is to play.
          if (state != GST_STATE_PLAYING || !self.playing ||
              (self.watch && self.watch->isActive())) {
            return;
          }
          self.lastPosition = -1;
          self.lastMoved = self.loop->now();
          self.watch =
              self.loop->repeating(std::chrono::seconds(1), [&self] { self.checkProgress(); });
        });
  }

  // While playing: the position must move (a pipeline whose elements wait for each other, or a
  // device that no longer takes or gives samples, holds it still), and the sound server it plays
  // to must not have gone.
  void checkProgress() {
    if (soundServer && pipeWireDepartures() != departures) {
      watch->cancel();
      report(kSoundServerWentAway);
      return;
    }
    gint64 position = -1;
    if (!gst_element_query_position(pipeline, GST_FORMAT_TIME, &position)) position = -1;
    if (position != lastPosition) {
      lastPosition = position;
      lastMoved = loop->now();
      return;
    }
    if (loop->now() - lastMoved < stallLimitOverride.value_or(kStallLimit)) return;
    watch->cancel();
    report("The sound device stopped taking or giving samples.");
  }
};

void AudioPipeline::setStallLimit(std::optional<std::chrono::milliseconds> limit) {
  stallLimitOverride = limit;
}

AudioPipeline::AudioPipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AudioPipeline::~AudioPipeline() = default;

base::Result<std::unique_ptr<AudioPipeline>> AudioPipeline::playback(
    std::unique_ptr<soundfile::SoundReader> reader, std::shared_ptr<RunLoop> loop,
    PipelineEvents events) {
  if (!ensureGStreamer()) return pipelineError(gstreamerFailure());
  if (soundStopsAnswering()) return stopsAnsweringError();
  auto impl = std::make_unique<Impl>();
  impl->link = std::make_shared<LoopLink>(loop);
  impl->loop = std::move(loop);
  impl->events = std::make_shared<PipelineEvents>(std::move(events));
  base::Result<GstElement*> sink = soundElement(kOutput);
  if (!sink.ok()) return sink.error();
  base::Status assembled =
      impl->assemble({readerSource(std::move(reader), 0, &impl->feed), exactConvert(),
                      gst_element_factory_make("audioresample", nullptr), sink.value()});
  if (!assembled.ok()) return assembled.error();
  return std::unique_ptr<AudioPipeline>(new AudioPipeline(std::move(impl)));
}

base::Result<std::unique_ptr<AudioPipeline>> AudioPipeline::capture(
    int sampleRate, int channels, std::unique_ptr<soundfile::SoundReader> microphone,
    std::shared_ptr<RunLoop> loop, PipelineEvents events) {
  if (!ensureGStreamer()) return pipelineError(gstreamerFailure());
  if (soundStopsAnswering()) return stopsAnsweringError();
  auto impl = std::make_unique<Impl>();
  impl->link = std::make_shared<LoopLink>(loop);
  impl->loop = loop;
  impl->events = std::make_shared<PipelineEvents>(std::move(events));
  GstElement* source = nullptr;
  if (microphone) {
    source = readerSource(std::move(microphone), -1, nullptr);
  } else {
    base::Result<GstElement*> input = soundElement(kInput);
    if (!input.ok()) return input.error();
    source = input.value();
  }
  GstAudioInfo info;
  gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_S16, sampleRate, channels, nullptr);
  GstCaps* caps = gst_audio_info_to_caps(&info);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (filter != nullptr) g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (sink != nullptr) {
    // The sink keeps to the clock, so a source that is not live (a microphone file) records at
    // real speed too.
    g_object_set(sink, "sync", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                               new SampleBridge{impl->link, impl->events}, deleteSampleBridge);
  }
  base::Status assembled = impl->assemble(
      {source, exactConvert(), gst_element_factory_make("audioresample", nullptr), filter, sink});
  if (!assembled.ok()) return assembled.error();
  return std::unique_ptr<AudioPipeline>(new AudioPipeline(std::move(impl)));
}

void AudioPipeline::pause() { impl_->setState(GST_STATE_PAUSED); }

void AudioPipeline::play() { impl_->setState(GST_STATE_PLAYING); }

void AudioPipeline::endStream() {
  // Sent to the sources, whose streaming threads it may wait for; the sink's end comes back on the
  // bus once everything before it passed.
  impl_->ask([](GstElement* element) {
    return gst_element_send_event(element, gst_event_new_eos()) != FALSE;
  });
}

void AudioPipeline::seek(double seconds) {
  seconds = std::max(0.0, seconds);
  const auto time = static_cast<gint64>(seconds * static_cast<double>(GST_SECOND));
  impl_->seeking = seconds;
  ++impl_->seeksAsked;
  // A flushing seek waits for the streaming threads.
  impl_->ask(
      [time](GstElement* element) {
        return gst_element_seek_simple(
                   element, GST_FORMAT_TIME,
                   static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                   time) != FALSE;
      },
      [](Impl& self, bool) {
        if (--self.seeksAsked == 0) self.seeking.reset();
      });
}

std::optional<double> AudioPipeline::position() const {
  if (impl_->seeking) return impl_->seeking;
  gint64 time = 0;
  if (!gst_element_query_position(impl_->pipeline, GST_FORMAT_TIME, &time) || time < 0) {
    return std::nullopt;
  }
  return static_cast<double>(time) / static_cast<double>(GST_SECOND);
}

void AudioPipeline::setRepeats(int64_t repeats) {
  if (impl_->feed == nullptr) return;
  std::lock_guard<std::mutex> lock(impl_->feed->mutex);
  impl_->feed->repeats = repeats;
}

namespace {

// The sound worker's state. Never destroyed: the worker may still run when the process ends.
struct Readiness {
  std::mutex mutex;
  bool started = false;  // guarded by mutex
  std::atomic<bool> ready{false};
  // Guarded by mutex.
  uint64_t departures = 0;  // the PipeWire daemon's departures when the worker last started
  bool chosenAway = false;  // whether it chose while the daemon was away
  std::vector<std::pair<std::weak_ptr<RunLoop>, std::function<void()>>> waiting;
};

// GStreamer's sound devices are the process's: they are probed once, whoever asks first, and
// never destroyed (a pipeline may end during the process's own clean-up).
Readiness& readiness() {
  static Readiness* state = new Readiness();
  return *state;
}

// Once the PipeWire daemon has gone since the worker chose the devices, they are the old
// daemon's; while it is away, they are what stands in for it: the worker chooses again when next
// asked (a finished worker only: one still running catches up when it has finished).
Readiness& caughtUp() {
  Readiness& state = readiness();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.ready && (state.chosenAway || state.departures != pipeWireDepartures())) {
    state.ready = false;
    state.started = false;
  }
  return state;
}

}  // namespace

void prepareSound() {
  Readiness& state = caughtUp();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.started) return;
    state.started = true;
    state.departures = pipeWireDepartures();
  }
  base::startThread([&state] {
    ensureGStreamer();
    // What an earlier run chose is gone with the daemon, or forgotten.
    forget(outputChoice());
    forget(inputChoice());
    // Both choices are kept for the process: later pipelines find them at once.
    for (const SoundDirection* direction : {&kOutput, &kInput}) {
      DeviceChoice& choice = direction->choice();
      std::lock_guard<std::mutex> lock(choice.mutex);
      choose(choice, *direction);
    }
    const bool away = pipeWireAway();
    std::vector<std::pair<std::weak_ptr<RunLoop>, std::function<void()>>> waiting;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.ready = true;
      state.chosenAway = away;
      waiting.swap(state.waiting);
    }
    for (auto& [weakLoop, fn] : waiting) {
      if (std::shared_ptr<RunLoop> loop = weakLoop.lock()) loop->post(std::move(fn));
    }
  }).detach();
}

bool soundReady() { return caughtUp().ready.load(); }

void whenSoundReady(const std::shared_ptr<RunLoop>& loop, std::function<void()> fn) {
  Readiness& state = caughtUp();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.ready) {
      state.waiting.emplace_back(loop, std::move(fn));
      fn = nullptr;
    }
  }
  if (fn) {
    // Never inside the call: the caller sets its own state after asking.
    loop->post(std::move(fn));
    return;
  }
  prepareSound();
}

namespace {

// The description of `direction` for pipelines made from one.
std::string descriptionOf(const SoundDirection& direction) {
  if (std::string given = givenDescription(direction.variable); !given.empty()) return given;
  DeviceChoice& choice = direction.choice();
  std::lock_guard<std::mutex> lock(choice.mutex);
  choose(choice, direction);
  if (choice.routed) return direction.routed;
  return choice.device != nullptr || !choice.failure.empty() ? direction.automatic
                                                             : choice.description;
}

}  // namespace

std::string audioSinkDescription() { return descriptionOf(kOutput); }

std::string audioSourceDescription() { return descriptionOf(kInput); }

void forgetSoundDevices() {
  forget(outputChoice());
  forget(inputChoice());
  Readiness& state = readiness();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A worker still running finishes as it would; one that has finished runs again when asked.
  if (state.ready) {
    state.ready = false;
    state.started = false;
  }
}

void setAudioElement(const char* variable, std::optional<std::string> description) {
  std::lock_guard<std::mutex> lock(givenMutex);
  givenElements()[variable] = std::move(description);
}

void clearAudioElement(const char* variable) {
  std::lock_guard<std::mutex> lock(givenMutex);
  givenElements().erase(variable);
}

}  // namespace portico::platform::gst
