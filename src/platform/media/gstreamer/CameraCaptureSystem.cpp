// The live cameras of `portico --camera`: each session runs one GStreamer pipeline (see
// VideoPipeline) while it runs with an input.
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "base/Log.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/gstreamer/AudioPipeline.h"
#include "platform/media/gstreamer/MovieRecorder.h"
#include "platform/media/gstreamer/PipelineCalls.h"
#include "platform/media/gstreamer/VideoPipeline.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {

namespace {

constexpr std::string_view kPipelinePrefix = "pipeline:";
// How long a picture waits for a first frame, and a stopped movie for its file to be completed,
// before the request fails: a source that neither delivers nor reports an error never ends it.
constexpr std::chrono::seconds kCameraAnswerLimit{10};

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
  LiveSource(std::shared_ptr<const std::vector<LiveCamera>> cameras,
             std::shared_ptr<RunLoop> mainLoop)
      : cameras_(std::move(cameras)), mainLoop_(std::move(mainLoop)) {}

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
    auto pipeline =
        VideoPipeline::start(camera->source, frameSize, mainLoop_, std::move(deliver), failed);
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
  std::shared_ptr<RunLoop> mainLoop_;
  std::unique_ptr<VideoPipeline> pipeline_;
};

base::Error cameraError(int64_t code, const std::string& message) {
  return base::Error::withDescription(kCaptureErrorDomain, code, message);
}

// A camera running at its own size for a picker. The streaming thread keeps the newest frame;
// pictures asked for before the first frame wait for it.
class LiveStillCamera final : public StillCamera {
 public:
  using Done = std::function<void(base::Result<Image>)>;

  // What the streaming thread shares with the main thread.
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<PixelBuffer> newest;  // guarded by mutex
    std::optional<std::string> failure;   // guarded by mutex
    std::deque<Done> waiting;             // guarded by mutex
  };

  static base::Result<std::unique_ptr<StillCamera>> open(const LiveCamera& camera,
                                                         std::shared_ptr<RunLoop> mainLoop) {
    if (accessOf(camera.path) != CaptureAuthorizationStatus::Authorized) {
      return cameraError(kCaptureErrorAccessDenied, "The camera cannot be opened.");
    }
    auto shared = std::make_shared<Shared>();
    std::unique_ptr<LiveStillCamera> still(new LiveStillCamera(shared, mainLoop));
    std::weak_ptr<Shared> weak = shared;
    std::weak_ptr<LiveStillCamera> alive = still->alive_.weak();
    // Both handlers run on GStreamer's threads; the pipeline stops them before it goes.
    // Applies `change` to the shared state and serves the waiting requests on the main loop.
    // The handlers reach the loop through a link the camera cuts as it goes: the pipeline's
    // state, which holds them, may outlive the camera (its release runs on the pipelines' worker)
    // and be let go on another thread or inside one of the loop's turns, and must not hold the
    // loop then.
    auto link = std::make_shared<gst::LoopLink>(mainLoop);
    still->link_ = link;
    auto update = [weak, alive, link](const std::function<void(Shared&)>& change) {
      std::shared_ptr<Shared> held = weak.lock();
      if (!held) return;
      std::lock_guard lock(held->mutex);
      change(*held);
      if (!held->waiting.empty()) link->post([alive, weak] { serve(alive, weak); });
    };
    auto onFrame = [update](std::shared_ptr<PixelBuffer> frame) {
      update([&frame](Shared& held) { held.newest = std::move(frame); });
    };
    auto onError = [update](const std::string& message) {
      update([&message](Shared& held) { held.failure = message; });
    };
    auto pipeline = VideoPipeline::start(camera.source, Size{0, 0}, mainLoop, onFrame, onError);
    if (!pipeline.ok()) {
      return cameraError(kCaptureErrorMediaServicesReset, pipeline.error().localizedDescription());
    }
    still->pipeline_ = std::move(*pipeline);
    return std::unique_ptr<StillCamera>(std::move(still));
  }

  ~LiveStillCamera() override {
    alive_.invalidate();
    if (link_) link_->cut();
    pipeline_.reset();
  }

  void takePicture(Done done) override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->waiting.push_back(std::move(done));
    }
    std::weak_ptr<LiveStillCamera> alive = alive_.weak();
    std::weak_ptr<Shared> weak = shared_;
    mainLoop_->post([alive, weak] { serve(alive, weak); });
    answerLimit_ = mainLoop_->postDelayed(kCameraAnswerLimit, [alive, weak] {
      std::shared_ptr<Shared> held = weak.lock();
      if (!held || alive.expired()) return;
      std::deque<Done> answered;
      {
        std::lock_guard lock(held->mutex);
        if (held->newest || held->failure) return;  // served already
        answered.swap(held->waiting);
      }
      for (Done& done : answered) {
        if (alive.expired()) return;
        done(cameraError(kCaptureErrorMediaServicesReset, "the camera gave no picture"));
      }
    });
  }

 private:
  LiveStillCamera(std::shared_ptr<Shared> shared, std::shared_ptr<RunLoop> mainLoop)
      : shared_(std::move(shared)), mainLoop_(std::move(mainLoop)) {}

  // Answers the waiting requests when there is a frame or a failure (main thread).
  static void serve(const std::weak_ptr<LiveStillCamera>& alive,
                    const std::weak_ptr<Shared>& weak) {
    std::shared_ptr<Shared> held = weak.lock();
    if (!held || alive.expired()) return;
    std::shared_ptr<PixelBuffer> frame;
    std::optional<std::string> failure;
    std::deque<Done> answered;
    {
      std::lock_guard lock(held->mutex);
      if (!held->newest && !held->failure) return;
      frame = held->newest;
      failure = held->failure;
      answered.swap(held->waiting);
    }
    base::Result<Image> picture = cameraError(kCaptureErrorMediaServicesReset,
                                              failure.value_or("the camera gave no picture"));
    if (frame && !failure) {
      if (std::shared_ptr<const Image> drawn = frame->drawPicture()) picture = *drawn;
    }
    for (Done& done : answered) {
      // A request may destroy the camera: the others are not answered then.
      if (alive.expired()) return;
      done(picture);
    }
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<RunLoop> mainLoop_;
  std::unique_ptr<VideoPipeline> pipeline_;
  std::shared_ptr<gst::LoopLink> link_;  // the handlers' way to the main loop
  std::unique_ptr<Timer> answerLimit_;
  // Ends the main-loop calls; the streaming thread only copies its references along.
  WeakFactory<LiveStillCamera> alive_{this};
};

// A movie recording of a live camera; the recorder reports on the main loop. The
// recorder needs the sound input, which the sound worker finds (a device query the main thread
// does not wait for): until it has, the recording waits for it.
class LiveMovieRecording final : public MovieRecording {
 public:
  static base::Result<std::unique_ptr<MovieRecording>> start(
      const LiveCamera& camera, std::filesystem::path path, std::shared_ptr<RunLoop> mainLoop,
      CaptureSystem::MovieFinished finished) {
    if (accessOf(camera.path) != CaptureAuthorizationStatus::Authorized) {
      return cameraError(kCaptureErrorAccessDenied, "The camera cannot be opened.");
    }
    std::unique_ptr<LiveMovieRecording> recording(new LiveMovieRecording());
    recording->source_ = camera.source;
    recording->path_ = std::move(path);
    recording->mainLoop_ = std::move(mainLoop);
    recording->finished_ = std::move(finished);
    if (gst::soundReady()) {
      base::Status begun = recording->begin();
      if (!begun.ok()) {
        recording->finished_ = nullptr;
        return begun.error();  // the file goes with the recording
      }
    } else {
      std::weak_ptr<LiveMovieRecording> alive = recording->alive_.weak();
      LiveMovieRecording* self = recording.get();
      gst::whenSoundReady(recording->mainLoop_, [alive, self] {
        if (alive.expired() || self->recorder_ || !self->finished_) return;
        base::Status begun = self->begin();
        if (!begun.ok()) self->finish(begun.error().localizedDescription());
      });
    }
    return std::unique_ptr<MovieRecording>(std::move(recording));
  }

  ~LiveMovieRecording() override {
    alive_.invalidate();
    recorder_.reset();
    if (!completed_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }

  void stop() override {
    if (!finished_ || stopLimit_) return;
    if (!recorder_) {
      finish("the movie was stopped before the sound input was ready");
      return;
    }
    recorder_->stop();
    std::weak_ptr<LiveMovieRecording> alive = alive_.weak();
    stopLimit_ = mainLoop_->postDelayed(kCameraAnswerLimit, [this, alive] {
      if (!alive.expired()) finish("the movie was not completed after it was stopped");
    });
  }

 private:
  LiveMovieRecording() = default;

  // Starts the recorder; the sound input is known by now.
  base::Status begin() {
    // The recorder's report comes on the main loop, the file closed by then.
    auto done = alive_.bind(
        [](LiveMovieRecording& self, const std::string& failure) { self.finish(failure); });
    // The movie's sound would wait on the elements of a sound pipeline that stopped answering.
    if (gst::soundStopsAnswering()) {
      return cameraError(kCaptureErrorMediaServicesReset, gst::kAudioDeviceStopsAnsweringMessage);
    }
    auto recorder = MovieRecorder::start(source_, gst::audioSourceDescription(), path_, mainLoop_,
                                         std::move(done));
    if (!recorder.ok()) {
      return cameraError(kCaptureErrorMediaServicesReset, recorder.error().localizedDescription());
    }
    recorder_ = std::move(*recorder);
    return {};
  }

  void finish(const std::string& failure) {
    if (completed_ || !finished_) return;
    completed_ = failure.empty();
    stopLimit_.reset();
    recorder_.reset();
    CaptureSystem::MovieFinished finished = std::move(finished_);
    finished_ = nullptr;
    if (failure.empty()) {
      finished(path_);
      return;
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    finished(cameraError(kCaptureErrorMediaServicesReset, failure));
  }

  VideoSource source_;
  std::filesystem::path path_;
  std::shared_ptr<RunLoop> mainLoop_;
  CaptureSystem::MovieFinished finished_;
  std::unique_ptr<MovieRecorder> recorder_;
  std::unique_ptr<Timer> stopLimit_;
  bool completed_ = false;
  WeakFactory<LiveMovieRecording> alive_{this};  // ends the main-loop calls of the recording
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
    return LiveSource(cameras_, mainLoop_).authorizationStatus();
  }
  std::shared_ptr<CaptureSession> makeSession() override {
    return std::make_shared<CaptureSession>(std::make_shared<LiveSource>(cameras_, mainLoop_),
                                            mainLoop_, notifications_);
  }

  base::Result<std::unique_ptr<StillCamera>> openStillCamera() override {
    const LiveCamera* camera = defaultCamera();
    if (camera == nullptr) return cameraError(kCaptureErrorAccessDenied, "There is no camera.");
    return LiveStillCamera::open(*camera, mainLoop_);
  }
  bool canRecordMovies() const override { return movieFormat() != nullptr; }
  base::Result<std::unique_ptr<MovieRecording>> startMovie(std::filesystem::path path,
                                                           MovieFinished finished) override {
    const LiveCamera* camera = defaultCamera();
    if (camera == nullptr) return cameraError(kCaptureErrorAccessDenied, "There is no camera.");
    return LiveMovieRecording::start(*camera, std::move(path), mainLoop_, std::move(finished));
  }

 private:
  const LiveCamera* defaultCamera() const {
    std::shared_ptr<CaptureDevice> device = defaultDevice();
    for (const LiveCamera& camera : *cameras_) {
      if (camera.device == device) return &camera;
    }
    return nullptr;
  }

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
    cameras.push_back(
        {std::make_shared<CaptureDevice>("camera-front", CaptureDevicePosition::Front,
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
