#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Result.h"
#include "platform/Geometry.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/gstreamer/PipelineCalls.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {

struct CameraInfo;

// Where a live camera's pictures come from: a device the desktop's device monitor found (PipeWire,
// V4L2 or libcamera), a V4L2 device file, or a GStreamer pipeline description whose last element
// has a free video source pad (`videotestsrc pattern=ball`, `multifilesrc ... ! pngdec`). Copies
// share the device.
class VideoSource {
 public:
  static VideoSource fromDescription(std::string description);
  static VideoSource fromDevicePath(std::string path);

  // What the log and the device's uniqueID show: the description, the path or the device's name.
  const std::string& name() const { return name_; }

 private:
  friend class VideoPipeline;
  friend std::vector<CameraInfo> listCameras();
  friend base::Result<GstElement*> makeSourceElement(const VideoSource& source);
  enum class Kind { Description, DevicePath, MonitorDevice };
  Kind kind_ = Kind::Description;
  std::string name_;
  std::shared_ptr<void> device_;  // the monitor's device (a GstDevice reference)
};

// One camera the desktop offers.
struct CameraInfo {
  VideoSource source;
  // Where the camera looks, when the device says ("front", "back"); empty otherwise.
  std::string location;
  // The device file (V4L2) or node (PipeWire) as the monitor names it; may be empty.
  std::string path;
};

// The desktop's cameras in the device monitor's order (PipeWire's camera portal, V4L2 and
// libcamera, whichever providers are installed). Empty when GStreamer cannot start.
std::vector<CameraInfo> listCameras();

// The first element of a pipeline from `source` (a floating reference), with a free video source
// pad. Fails when the description does not parse or the element is missing. GStreamer must be up.
base::Result<GstElement*> makeSourceElement(const VideoSource& source);

// A running pipeline from a video source to '420v' frames of one size: the source, then
// conversion and scaling to NV12 at `frameSize` (square pixels; a size of 0 × 0 keeps the
// camera's own size and pixels), then an app sink. Each frame goes
// to `onFrame` on GStreamer's streaming thread as a buffer over the pipeline's own memory (no copy;
// the buffer holds that memory while it lives); the sink keeps only the newest frame, so a slow
// handler drops frames rather than queueing them. A failure (the device went away or is busy, an
// element failed) goes once to `onError`, on a GStreamer thread or on the owner's loop; the end of
// a finite source is a failure too ("the camera stopped"). The owner never waits on the pipeline's
// elements: its start and its stop are made on the media pipelines' worker (gst::PipelineCaller),
// one after the other, so a camera's device that a stopped pipeline held is free again before the
// next pipeline opens it. A pipeline that does not start within gst::kAnswerLimit fails through
// `onError`; one that does not stop in time is left behind with its handlers off. A camera that is
// a PipeWire node is refused while gst::soundStopsAnswering(). Thread rule: one owner thread, the
// loop's; the handlers as above.
class VideoPipeline {
 public:
  using FrameHandler = std::function<void(std::shared_ptr<PixelBuffer>)>;
  using ErrorHandler = std::function<void(const std::string& message)>;

  // Builds the pipeline and asks the worker to start it; answers at once. Fails when GStreamer
  // cannot start, the description does not parse or the elements do not link; a pipeline that
  // refuses to start (no such device, a busy device) fails later, through `onError`.
  static base::Result<std::unique_ptr<VideoPipeline>> start(const VideoSource& source,
                                                            Size frameSize,
                                                            std::shared_ptr<RunLoop> loop,
                                                            FrameHandler onFrame,
                                                            ErrorHandler onError);
  // Turns the handlers off, at once and for good, and stops the pipeline on the worker.
  ~VideoPipeline();

  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;

  struct State;

 private:
  explicit VideoPipeline(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  std::unique_ptr<gst::PipelineCaller> calls_;  // made with the pipeline; releases it
};

}  // namespace portico::platform
