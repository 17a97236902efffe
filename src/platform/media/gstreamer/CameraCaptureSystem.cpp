// The live cameras of `portico --camera`: each session runs one GStreamer pipeline (see
// VideoPipeline) while it runs with an input.
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/Log.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/gstreamer/VideoPipeline.h"

namespace portico::platform {

namespace {

constexpr std::string_view kPipelinePrefix = "pipeline:";

// A camera and where its pictures come from.
struct LiveCamera {
  std::shared_ptr<CaptureDevice> device;
  VideoSource source;
  std::string path;  // a device file, or empty
};

// Whether the user may open the camera: a device file the user cannot open is refused; a device
// without a file (a PipeWire node, a pipeline) asks, if at all, when it starts.
CaptureAuthorizationStatus accessOf(const std::string& path) {
  if (path.rfind("/dev/", 0) != 0) return CaptureAuthorizationStatus::Authorized;
  if (::access(path.c_str(), R_OK | W_OK) == 0) return CaptureAuthorizationStatus::Authorized;
  return errno == EACCES || errno == EPERM ? CaptureAuthorizationStatus::Denied
                                           : CaptureAuthorizationStatus::Restricted;
}

class LiveSource final : public CaptureSession::Source {
 public:
  explicit LiveSource(std::shared_ptr<const std::vector<LiveCamera>> cameras)
      : cameras_(std::move(cameras)) {}

  std::shared_ptr<PixelBuffer> nextFrame(Size) override { return nullptr; }
  double frameInterval() const override { return 0; }
  CaptureAuthorizationStatus authorizationStatus() const override {
    return cameras_->empty() ? CaptureAuthorizationStatus::Restricted
                             : accessOf(cameras_->front().path);
  }

  base::Result<void> startFrames(const CaptureDevice& device, Size frameSize, FrameSink deliver,
                                 FailureSink fail) override {
    const LiveCamera* camera = nullptr;
    for (const LiveCamera& each : *cameras_) {
      if (each.device.get() == &device) camera = &each;
    }
    if (camera == nullptr) {
      return base::Error::withDescription(kCaptureErrorDomain, kCaptureErrorAccessDenied,
                                          "The device is not a camera of this session.");
    }
    if (accessOf(camera->path) != CaptureAuthorizationStatus::Authorized) {
      return base::Error::withDescription(kCaptureErrorDomain, kCaptureErrorAccessDenied,
                                          "The camera cannot be opened.");
    }
    auto failed = [fail](const std::string& message) {
      fail(base::Error::withDescription(kCaptureErrorDomain, kCaptureErrorMediaServicesReset,
                                        message));
    };
    auto pipeline = VideoPipeline::start(camera->source, frameSize, std::move(deliver), failed);
    if (!pipeline.ok()) {
      return base::Error::withDescription(kCaptureErrorDomain, kCaptureErrorMediaServicesReset,
                                          pipeline.error().localizedDescription());
    }
    pipeline_ = std::move(*pipeline);
    return {};
  }

  void stopFrames() override { pipeline_.reset(); }

 private:
  std::shared_ptr<const std::vector<LiveCamera>> cameras_;
  std::unique_ptr<VideoPipeline> pipeline_;
};

class LiveCaptureSystem final : public CaptureSystem {
 public:
  LiveCaptureSystem(std::vector<LiveCamera> cameras, std::shared_ptr<RunLoop> mainLoop,
                    std::shared_ptr<NotificationCenter> notifications)
      : cameras_(std::make_shared<const std::vector<LiveCamera>>(std::move(cameras))),
        mainLoop_(std::move(mainLoop)),
        notifications_(std::move(notifications)) {}

  std::vector<std::shared_ptr<CaptureDevice>> devices() const override {
    std::vector<std::shared_ptr<CaptureDevice>> devices;
    for (const LiveCamera& camera : *cameras_) devices.push_back(camera.device);
    return devices;
  }
  CaptureAuthorizationStatus authorizationStatus() const override {
    return LiveSource(cameras_).authorizationStatus();
  }
  std::shared_ptr<CaptureSession> makeSession() override {
    return std::make_shared<CaptureSession>(std::make_shared<LiveSource>(cameras_), mainLoop_,
                                            notifications_);
  }

 private:
  std::shared_ptr<const std::vector<LiveCamera>> cameras_;
  std::shared_ptr<RunLoop> mainLoop_;
  std::shared_ptr<NotificationCenter> notifications_;
};

// A desktop camera has no torch or flash of its own and focuses by itself (or not at all): it
// offers continuous autofocus only, which asks nothing of it.
std::shared_ptr<CaptureDevice> webcam(std::string id, CaptureDevicePosition position) {
  return std::make_shared<CaptureDevice>(std::move(id), position,
                                         CaptureDevice::Capabilities{false, false, {2}});
}

CaptureDevicePosition positionOf(const std::string& location) {
  if (location == "back") return CaptureDevicePosition::Back;
  if (location == "front") return CaptureDevicePosition::Front;
  return CaptureDevicePosition::Unspecified;
}

LiveCamera fromInfo(const CameraInfo& info) {
  return {webcam(info.path.empty() ? info.source.name() : info.path, positionOf(info.location)),
          info.source, info.path};
}

}  // namespace

bool isCameraKeyword(std::string_view camera) {
  return camera == "auto" || camera == "none" || camera.rfind(kPipelinePrefix, 0) == 0;
}

bool desktopHasCamera(std::string_view name) {
  for (const CameraInfo& info : listCameras()) {
    if (info.path == name || info.source.name() == name) return true;
  }
  return false;
}

std::shared_ptr<CaptureSystem> CaptureSystem::fromCamera(
    std::string_view camera, std::shared_ptr<RunLoop> mainLoop,
    std::shared_ptr<NotificationCenter> notifications) {
  if (camera.empty() || camera == "none") return nullptr;
  std::vector<LiveCamera> cameras;
  if (camera.rfind(kPipelinePrefix, 0) == 0) {
    // The pipeline's video stands in for a back and a front camera, as a camera folder does.
    VideoSource source =
        VideoSource::fromDescription(std::string(camera.substr(kPipelinePrefix.size())));
    cameras.push_back({std::make_shared<CaptureDevice>("camera-back", CaptureDevicePosition::Back,
                                                       CaptureDevice::Capabilities{}),
                       source,
                       {}});
    cameras.push_back({std::make_shared<CaptureDevice>(
                           "camera-front", CaptureDevicePosition::Front,
                           CaptureDevice::Capabilities{false, false, {0, 1}}),
                       source,
                       {}});
  } else {
    std::vector<CameraInfo> found = listCameras();
    if (camera == "auto") {
      for (const CameraInfo& info : found) cameras.push_back(fromInfo(info));
    } else {
      for (const CameraInfo& info : found) {
        if (info.path == camera || info.source.name() == camera) cameras.push_back(fromInfo(info));
      }
      // A device file the monitor does not list (no V4L2 provider) is opened by V4L2 directly;
      // one that is not there is no camera.
      if (cameras.empty() && camera.rfind("/dev/", 0) == 0 &&
          ::access(std::string(camera).c_str(), F_OK) == 0) {
        cameras.push_back({webcam(std::string(camera), CaptureDevicePosition::Unspecified),
                           VideoSource::fromDevicePath(std::string(camera)), std::string(camera)});
      }
    }
    if (cameras.empty()) {
      base::log("CaptureSystem: no camera " + base::logField(camera) + " on this desktop");
      return nullptr;
    }
  }
  return std::make_shared<LiveCaptureSystem>(std::move(cameras), std::move(mainLoop),
                                             std::move(notifications));
}

}  // namespace portico::platform
