#include "platform/media/gstreamer/SoundDecoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>

#include "platform/CloseOnExecScope.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/gstreamer/GstRuntime.h"

namespace portico::platform::gst {
namespace {

// Whatever the source, decodebin picks the demuxer and decoder; the samples arrive as
// native-endian interleaved 16-bit integers at the sound's own rate and channels.
constexpr const char* kDecodeTail =
    " ! decodebin ! audioconvert ! audio/x-raw,format=" GST_AUDIO_NE(
        S16) ",layout=interleaved ! appsink name=sink sync=false";

// What the appsink collects, on the streaming thread; read after the pipeline has stopped.
struct Collected {
  size_t maxBytes = 0;
  DecodedSound sound;
  bool tooLong = false;
};

GstFlowReturn collectSample(GstAppSink* sink, gpointer data) {
  auto* collected = static_cast<Collected*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  GstFlowReturn result = GST_FLOW_OK;
  GstAudioInfo info;
  if (collected->sound.sampleRate == 0 &&
      gst_audio_info_from_caps(&info, gst_sample_get_caps(sample))) {
    collected->sound.sampleRate = GST_AUDIO_INFO_RATE(&info);
    collected->sound.channels = GST_AUDIO_INFO_CHANNELS(&info);
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    std::vector<int16_t>& samples = collected->sound.samples;
    const size_t count = map.size / sizeof(int16_t);
    if ((samples.size() + count) * sizeof(int16_t) > collected->maxBytes) {
      collected->tooLong = true;
      result = GST_FLOW_ERROR;
    } else {
      const size_t at = samples.size();
      samples.resize(at + count);
      std::memcpy(samples.data() + at, map.data, count * sizeof(int16_t));
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return result;
}

// Bytes served to an appsrc in random-access mode, so that demuxers may seek in them (an MP4's
// index often sits at its end).
struct MemorySource {
  std::span<const uint8_t> data;
  size_t offset = 0;
};

void memoryNeedData(GstAppSrc* source, guint length, gpointer user) {
  auto* memory = static_cast<MemorySource*>(user);
  if (memory->offset >= memory->data.size()) {
    gst_app_src_end_of_stream(source);
    return;
  }
  const size_t count = std::min<size_t>(length, memory->data.size() - memory->offset);
  GstBuffer* buffer = gst_buffer_new_memdup(memory->data.data() + memory->offset, count);
  GST_BUFFER_OFFSET(buffer) = memory->offset;
  memory->offset += count;
  gst_app_src_push_buffer(source, buffer);  // takes the buffer
}

gboolean memorySeekData(GstAppSrc*, guint64 offset, gpointer user) {
  auto* memory = static_cast<MemorySource*>(user);
  if (offset > memory->data.size()) return FALSE;
  memory->offset = static_cast<size_t>(offset);
  return TRUE;
}

base::Error cannotRead(const std::string& what, const std::string& reason) {
  return base::Error::withDescription(kAudioPlayerErrorDomain, 1,
                                      what + " cannot be read: " + reason);
}

// The longest a whole sound may take to decode.
constexpr GstClockTime kDecodeLimit = 10 * GST_SECOND;

// Runs `description` (a source named "source" and kDecodeTail) to its end; `prepare` sets up the
// source first.
template <typename Prepare>
base::Result<DecodedSound> decode(const std::string& description, size_t maxBytes,
                                  const std::string& what, Prepare&& prepare) {
  if (!ensureGStreamer()) return cannotRead(what, gstreamerFailure());
  GError* error = nullptr;
  // The pipeline's bus and the file its source opens are made without close-on-exec.
  GstElement* pipeline =
      closingOnExec([&] { return gst_parse_launch(description.c_str(), &error); });
  if (pipeline == nullptr || error != nullptr) {
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return cannotRead(what, takeErrorMessage(error, "no decoding pipeline"));
  }
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  prepare(source);
  Collected collected;
  collected.maxBytes = maxBytes;
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = collectSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &collected, nullptr);
  gst_object_unref(sink);
  gst_object_unref(source);

  std::string failure;
  const GstStateChangeReturn change =
      closingOnExec([&] { return gst_element_set_state(pipeline, GST_STATE_PLAYING); });
  const bool started = change != GST_STATE_CHANGE_FAILURE;
  if (!started) failure = "it cannot be decoded";
  // Every failure of a started pipeline (no demuxer or decoder, a broken stream, too many
  // samples) ends in an error message; a whole sound ends in end-of-stream. A cut-off container
  // can also leave the demuxer waiting for data that never comes, with neither: the wait is
  // bounded.
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message =
      gst_bus_timed_pop_filtered(bus, started ? kDecodeLimit : 0,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (started && message == nullptr) failure = "its decoding did not finish";
  if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* messageError = nullptr;
    gst_message_parse_error(message, &messageError, nullptr);
    failure = takeErrorMessage(messageError, "it cannot be decoded");
  }
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  releasePipeline(pipeline);  // the streaming threads have ended: `collected` is ours again

  if (collected.tooLong) return cannotRead(what, "it is too long");
  if (!failure.empty()) return cannotRead(what, failure);
  if (collected.sound.sampleRate <= 0 || collected.sound.channels <= 0) {
    return base::Error::withDescription(kAudioPlayerErrorDomain, 2, what + " has no sample rate.");
  }
  return std::move(collected.sound);
}

}  // namespace

base::Result<DecodedSound> decodeSound(const std::filesystem::path& path, size_t maxBytes,
                                       const std::string& what) {
  return decode(
      std::string("filesrc name=source") + kDecodeTail, maxBytes, what,
      [&](GstElement* source) { g_object_set(source, "location", path.c_str(), nullptr); });
}

base::Result<DecodedSound> decodeSound(std::span<const uint8_t> data, size_t maxBytes,
                                       const std::string& what) {
  MemorySource memory{data, 0};
  return decode(std::string("appsrc name=source") + kDecodeTail, maxBytes, what,
                [&](GstElement* element) {
                  auto* source = GST_APP_SRC(element);
                  gst_app_src_set_size(source, static_cast<gint64>(data.size()));
                  gst_app_src_set_stream_type(source, GST_APP_STREAM_TYPE_RANDOM_ACCESS);
                  GstAppSrcCallbacks callbacks{};
                  callbacks.need_data = memoryNeedData;
                  callbacks.seek_data = memorySeekData;
                  gst_app_src_set_callbacks(source, &callbacks, &memory, nullptr);
                });
}

}  // namespace portico::platform::gst
