#include "platform/media/gstreamer/VideoPipeline.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "base/Error.h"
#include "base/Log.h"
#include "platform/CloseOnExecScope.h"
#include "platform/media/gstreamer/AudioPipeline.h"
#include "platform/media/gstreamer/DeviceMonitor.h"
#include "platform/media/gstreamer/GstRuntime.h"
#include "platform/media/gstreamer/PipelineCalls.h"

namespace portico::platform {

namespace {

constexpr const char* kVideoPipelineErrorDomain = "PorticoVideoPipelineErrorDomain";
constexpr const char* kCameraPipeline = "a camera pipeline";

base::Error cameraFailure(const std::string& message) {
  return base::Error::withDescription(kVideoPipelineErrorDomain, 1, message);
}

// A property of a device's structure as text; empty when absent.
std::string deviceProperty(const GstStructure* properties, const char* key) {
  if (properties == nullptr) return {};
  const gchar* value = gst_structure_get_string(properties, key);
  return value ? value : std::string();
}

}  // namespace

VideoSource VideoSource::fromDescription(std::string description) {
  VideoSource source;
  source.kind_ = Kind::Description;
  source.name_ = std::move(description);
  return source;
}

VideoSource VideoSource::fromDevicePath(std::string path) {
  VideoSource source;
  source.kind_ = Kind::DevicePath;
  source.name_ = std::move(path);
  return source;
}

std::vector<CameraInfo> listCameras() {
  std::vector<CameraInfo> cameras;
  for (GstDevice* device : gst::monitoredDevices("Video/Source")) {
    GstStructure* properties = gst_device_get_properties(device);
    CameraInfo camera;
    gchar* display = gst_device_get_display_name(device);
    camera.source.kind_ = VideoSource::Kind::MonitorDevice;
    camera.source.name_ = display ? display : "camera";
    g_free(display);
    // The reference the list gave is the source's.
    camera.source.device_ =
        std::shared_ptr<void>(device, [](void* held) { gst_object_unref(held); });
    // V4L2 names its file, PipeWire its node; libcamera and PipeWire may say where it looks.
    camera.path = deviceProperty(properties, "device.path");
    if (camera.path.empty()) camera.path = deviceProperty(properties, "api.v4l2.path");
    if (camera.path.empty()) camera.path = deviceProperty(properties, "node.name");
    std::string serial = deviceProperty(properties, "object.serial");
    if (camera.path.empty()) camera.path = serial;
    camera.location = deviceProperty(properties, "api.libcamera.location");
    if (camera.location.empty()) camera.location = deviceProperty(properties, "camera.location");
    if (properties) gst_structure_free(properties);
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

// What the streaming threads share with the owner. The handlers run under `mutex` and only while
// `live`, so the owner can stop them for good.
struct VideoPipeline::State {
  GstElement* pipeline = nullptr;
  std::mutex mutex;
  bool live = true;               // guarded by mutex
  bool errorSent = false;         // guarded by mutex
  FrameHandler onFrame;
  ErrorHandler onError;

  void fail(const std::string& message) {
    std::lock_guard lock(mutex);
    if (!live || errorSent) return;
    errorSent = true;
    if (onError) onError(message);
  }
};

namespace {

// The sink's frame as a '420v' buffer over the frame's own memory, mapped for reading for as
// long as the buffer lives (the mapping holds a reference to the GStreamer buffer): nothing is
// copied.
std::shared_ptr<PixelBuffer> wrapFrame(GstSample* sample) {
  GstVideoInfo info;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_NV12) {
    return nullptr;
  }
  auto frame = std::shared_ptr<GstVideoFrame>(new GstVideoFrame{}, [](GstVideoFrame* mapped) {
    if (mapped->buffer != nullptr) gst_video_frame_unmap(mapped);
    delete mapped;
  });
  if (!gst_video_frame_map(frame.get(), &info, buffer, GST_MAP_READ)) {
    frame->buffer = nullptr;
    return nullptr;
  }
  auto plane = [&](int index) {
    return static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame.get(), index));
  };
  return PixelBuffer::wrapNV12(uint32_t(GST_VIDEO_FRAME_WIDTH(frame.get())),
                               uint32_t(GST_VIDEO_FRAME_HEIGHT(frame.get())), plane(0),
                               size_t(GST_VIDEO_FRAME_PLANE_STRIDE(frame.get(), 0)), plane(1),
                               size_t(GST_VIDEO_FRAME_PLANE_STRIDE(frame.get(), 1)), frame);
}

GstFlowReturn onCameraSample(GstAppSink* sink, gpointer data) {
  auto* state = static_cast<VideoPipeline::State*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  std::shared_ptr<PixelBuffer> frame = wrapFrame(sample);
  gst_sample_unref(sample);
  if (!frame) return GST_FLOW_OK;
  std::lock_guard lock(state->mutex);
  if (state->live && state->onFrame) state->onFrame(std::move(frame));
  return GST_FLOW_OK;
}

GstBusSyncReply onCameraBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* state = static_cast<VideoPipeline::State*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      state->fail(takeErrorMessage(error, "the camera failed"));
      break;
    }
    case GST_MESSAGE_EOS:
      state->fail("the camera stopped");
      break;
    default:
      break;
  }
  return GST_BUS_DROP;
}

}  // namespace

base::Result<GstElement*> makeSourceElement(const VideoSource& source) {
  GstElement* head = nullptr;
  switch (source.kind_) {
    case VideoSource::Kind::Description: {
      GError* error = nullptr;
      head = gst_parse_bin_from_description(source.name_.c_str(), TRUE, &error);
      if (head == nullptr) {
        return cameraFailure("camera pipeline " + base::logField(source.name_) + ": " +
                             takeErrorMessage(error, "does not parse"));
      }
      if (error) g_error_free(error);
      break;
    }
    case VideoSource::Kind::DevicePath:
      head = gst_element_factory_make("v4l2src", nullptr);
      if (head == nullptr) return cameraFailure("no V4L2 source element (gst-plugins-good)");
      g_object_set(head, "device", source.name_.c_str(), nullptr);
      break;
    case VideoSource::Kind::MonitorDevice:
      head = gst_device_create_element(static_cast<GstDevice*>(source.device_.get()), nullptr);
      if (head == nullptr)
        return cameraFailure("camera " + base::logField(source.name_) + ": no source");
      break;
  }
  return head;
}

base::Result<std::unique_ptr<VideoPipeline>> VideoPipeline::start(const VideoSource& source,
                                                                  Size frameSize,
                                                                  std::shared_ptr<RunLoop> loop,
                                                                  FrameHandler onFrame,
                                                                  ErrorHandler onError) {
  if (!ensureGStreamer()) return cameraFailure("GStreamer cannot start: " + gstreamerFailure());
  const bool ownSize = frameSize.width == 0 && frameSize.height == 0;
  if (!ownSize && (frameSize.width < 2 || frameSize.height < 2))
    return cameraFailure("no frame size");
  base::Result<GstElement*> first = makeSourceElement(source);
  if (!first.ok()) return first.error();
  GstElement* head = first.value();
  // A PipeWire camera would wait on the elements of a pipeline that stopped answering.
  if (gst::soundStopsAnswering() && gst::holdsPipeWireElement(head)) {
    gst_object_unref(gst_object_ref_sink(head));
    return base::Error::withDescription(kVideoPipelineErrorDomain, gst::kAudioDeviceStopsAnswering,
                                        gst::kAudioDeviceStopsAnsweringMessage);
  }
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* scale = gst_element_factory_make("videoscale", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GstElement* pipeline = closingOnExec([] { return gst_pipeline_new("camera"); });
  if (!convert || !scale || !filter || !sink || !pipeline) {
    for (GstElement* element : {head, convert, scale, filter, sink, pipeline}) {
      if (element) gst_object_unref(element);
    }
    return cameraFailure("GStreamer's base elements are missing (gst-plugins-base)");
  }
  // Stretched to the size asked for, as the folder camera draws its pictures.
  g_object_set(scale, "add-borders", FALSE, nullptr);
  // At the camera's own size the pixels stay as they come; only the format is fixed.
  GstCaps* caps =
      ownSize
          ? gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", nullptr)
          : gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT,
                                int(frameSize.width), "height", G_TYPE_INT, int(frameSize.height),
                                "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_set(sink, "max-buffers", 1u, "drop", TRUE, "emit-signals", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), head, convert, scale, filter, sink, nullptr);

  auto state = std::make_shared<State>();
  state->pipeline = pipeline;
  state->onFrame = std::move(onFrame);
  state->onError = std::move(onError);
  std::unique_ptr<VideoPipeline> made(new VideoPipeline(state));
  // Only a PipeWire camera shares what sounds use; looked at while nothing holds the pipeline.
  // The pipeline's handlers use the state until it is released.
  made->calls_ = std::make_unique<gst::PipelineCaller>(
      pipeline, kCameraPipeline, std::make_shared<gst::LoopLink>(std::move(loop)),
      gst::holdsPipeWireElement(pipeline), state);
  if (!gst_element_link_many(head, convert, scale, filter, sink, nullptr)) {
    return cameraFailure("camera " + base::logField(source.name_) + ": the source gives no video");
  }
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onCameraSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, state.get(), nullptr);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, onCameraBusMessage, state.get(), nullptr);
  gst_object_unref(bus);
  gst::giveOwnPipeWireConnections(pipeline);
  // The answer comes while the pipeline lives; its handlers are on until then.
  const std::string name = base::logField(source.name_);
  made->calls_->ask(
      [](GstElement* element) {
        return gst_element_set_state(element, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
      },
      [state, name](std::optional<bool> started) {
        if (!started) {
          state->fail("camera " + name + " does not answer");
        } else if (!*started) {
          state->fail("camera " + name + " does not start");
        }
      });
  return made;
}

VideoPipeline::~VideoPipeline() {
  {
    std::lock_guard lock(state_->mutex);
    state_->live = false;
  }
  // Stops on the worker (the handlers are off already); a pipeline that does not stop keeps the
  // state its handlers use.
  calls_.reset();
}

}  // namespace portico::platform
