#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Result.h"
#include "platform/Geometry.h"
#include "platform/media/Image.h"
#include "platform/media/PixelBuffer.h"

namespace portico::platform {

class Layer;
struct Platform;
class RunLoop;
class NotificationCenter;
class SerialQueue;
class Timer;
struct Notification;

// Session presets and the frame sizes the camera delivers for them.
inline constexpr const char* kCaptureSessionPresetHigh = "AVCaptureSessionPresetHigh";
inline constexpr const char* kCaptureSessionPresetMedium = "AVCaptureSessionPresetMedium";
inline constexpr const char* kCaptureSessionPresetLow = "AVCaptureSessionPresetLow";
inline constexpr const char* kCaptureSessionPreset640x480 = "AVCaptureSessionPreset640x480";
inline constexpr const char* kCaptureSessionPresetiFrame1280x720 =
    "AVCaptureSessionPresetiFrame1280x720";
inline constexpr const char* kCaptureSessionPresetiFrame960x540 =
    "AVCaptureSessionPresetiFrame960x540";
// The frame size of a preset, or nothing for an unknown name.
std::optional<Size> captureSessionPresetSize(std::string_view preset);

// The session's notifications (posted with the session as object, on the main run loop's thread)
// and the user-info key of the runtime error's description (a dictionary, see
// captureSessionError()).
inline constexpr const char* kCaptureSessionRuntimeErrorNotification =
    "AVCaptureSessionRuntimeErrorNotification";
inline constexpr const char* kCaptureSessionDidStartRunningNotification =
    "AVCaptureSessionDidStartRunningNotification";
inline constexpr const char* kCaptureSessionDidStopRunningNotification =
    "AVCaptureSessionDidStopRunningNotification";
inline constexpr const char* kCaptureSessionWasInterruptedNotification =
    "AVCaptureSessionWasInterruptedNotification";
inline constexpr const char* kCaptureSessionInterruptionEndedNotification =
    "AVCaptureSessionInterruptionEndedNotification";
inline constexpr const char* kCaptureSessionErrorKey = "AVCaptureSessionErrorKey";
// The error of a runtime-error notification, or nothing when it carries none.
std::optional<base::Error> captureSessionError(const Notification& notification);

// The error domain of capture failures (lock refused, access refused, device gone).
inline constexpr const char* kCaptureErrorDomain = "AVFoundationErrorDomain";
inline constexpr int64_t kCaptureErrorDeviceLocked = -11817;
inline constexpr int64_t kCaptureErrorAccessDenied = -11852;
inline constexpr int64_t kCaptureErrorMediaServicesReset = -11819;

// Whether the user lets the application use the camera.
enum class CaptureAuthorizationStatus : int {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  Authorized = 3,
};

enum class CaptureDevicePosition : int { Unspecified = 0, Back = 1, Front = 2 };
// Focus modes: 0 locked, 1 auto, 2 continuous auto. Torch and flash modes: 0 off, 1 on, 2 auto.
inline constexpr int kCaptureFocusModeContinuousAutoFocus = 2;

// One camera. Its focus, torch and flash settings change only while the caller holds its
// configuration lock. Thread rule: thread-safe.
class CaptureDevice {
 public:
  struct Capabilities {
    bool torch = true;
    bool flash = true;
    std::vector<int> focusModes = {0, 1, 2};
  };
  CaptureDevice(std::string uniqueID, CaptureDevicePosition position, Capabilities capabilities);

  const std::string& uniqueID() const { return uniqueID_; }
  CaptureDevicePosition position() const { return position_; }
  // Cameras offer video only ("vide").
  bool hasMediaType(std::string_view mediaType) const { return mediaType == "vide"; }
  bool hasTorch() const { return capabilities_.torch; }
  bool hasFlash() const { return capabilities_.flash; }

  // Takes the configuration lock. Fails (kCaptureErrorDeviceLocked) while refusals are scripted
  // (refuseLocks()); taking it twice is allowed (the platform's lock is per application).
  base::Result<void> lockForConfiguration();
  void unlockForConfiguration();
  bool isLocked() const;

  bool isFocusModeSupported(int mode) const;
  int focusMode() const;
  // Sets the mode when it is supported and the lock is held; returns whether it was set.
  bool setFocusMode(int mode);
  bool isTorchModeSupported(int mode) const {
    return capabilities_.torch && mode >= 0 && mode <= 2;
  }
  int torchMode() const;
  bool setTorchMode(int mode);
  bool isFlashModeSupported(int mode) const {
    return capabilities_.flash && mode >= 0 && mode <= 2;
  }
  int flashMode() const;
  bool setFlashMode(int mode);

  // Test and driver hook: the next `count` lock requests fail.
  void refuseLocks(int count);
  // The lock requests made so far (granted or not).
  int lockRequests() const;

 private:
  const std::string uniqueID_;
  const CaptureDevicePosition position_;
  const Capabilities capabilities_;
  mutable std::mutex mutex_;
  bool locked_ = false;   // guarded by mutex_
  int refusals_ = 0;      // guarded by mutex_
  int lockRequests_ = 0;  // guarded by mutex_
  int focusMode_ = 1;     // guarded by mutex_
  int torchMode_ = 0;     // guarded by mutex_
  int flashMode_ = 0;     // guarded by mutex_
};

// The session input of one camera.
class CaptureDeviceInput {
 public:
  // Fails (kCaptureErrorAccessDenied) for a null device or one without video.
  static base::Result<std::shared_ptr<CaptureDeviceInput>> create(
      std::shared_ptr<CaptureDevice> device);
  const std::shared_ptr<CaptureDevice>& device() const { return device_; }

 private:
  explicit CaptureDeviceInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}
  std::shared_ptr<CaptureDevice> device_;
};

// Something a session hands its frames to. Thread rule: the session calls deliver() on the main
// run loop's thread, or, for an output that takes frames on any thread, on the thread a live
// camera hands its frames over on (never two at once); the rest as each output says.
class CaptureOutput {
 public:
  virtual ~CaptureOutput() = default;
  virtual void deliver(const SampleBuffer& sample) = 0;
  // Whether deliver() may be called on any thread: a live camera's frames then reach the output
  // straight from the camera, without a turn of the main loop.
  virtual bool takesFramesOnAnyThread() const { return false; }
};

// Hands every frame to its delegate on the delegate's serial queue. With
// alwaysDiscardsLateVideoFrames() (the default) a frame that comes while the delegate still works
// on an earlier one is dropped. Thread rule: thread-safe.
class CaptureVideoDataOutput final : public CaptureOutput {
 public:
  using Delegate = std::function<void(const SampleBuffer&)>;
  CaptureVideoDataOutput();
  ~CaptureVideoDataOutput() override;

  // Frames go to `delegate` on `queue` from now on; a null delegate (or queue) stops them. A
  // frame already on the queue still reaches the delegate it was queued for.
  void setSampleBufferDelegate(Delegate delegate, std::shared_ptr<SerialQueue> queue);
  bool alwaysDiscardsLateVideoFrames() const { return discardsLate_; }
  void setAlwaysDiscardsLateVideoFrames(bool discards) { discardsLate_ = discards; }
  // Frames dropped because the delegate was busy.
  uint64_t droppedFrames() const { return dropped_.load(); }

  void deliver(const SampleBuffer& sample) override;
  bool takesFramesOnAnyThread() const override { return true; }

 private:
  struct Target {
    Delegate delegate;
    std::shared_ptr<SerialQueue> queue;
  };
  std::mutex mutex_;
  std::shared_ptr<Target> target_;  // guarded by mutex_
  std::atomic<bool> discardsLate_{true};
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<uint64_t> dropped_{0};
};

// One code recognised by a metadata output: its type ("org.iso.QRCode"), its text and its box in
// frame pixels.
struct MetadataObject {
  std::string type;
  std::string stringValue;
  Rect bounds;
};
inline constexpr const char* kMetadataObjectTypeQRCode = "org.iso.QRCode";

// Recognises codes in the frames with zbar, inside the rectangle of interest, and hands the
// objects of each frame that holds any to its delegate on the main run loop. Only QR codes are
// offered. Frames are read on a queue of the output's own; one that comes while an earlier one is
// still read is dropped. Thread rule: the setters and the delegate on the main thread.
class CaptureMetadataOutput final : public CaptureOutput {
 public:
  using Delegate = std::function<void(const std::vector<MetadataObject>&)>;
  explicit CaptureMetadataOutput(std::shared_ptr<RunLoop> mainLoop);
  ~CaptureMetadataOutput() override;

  void setMetadataObjectsDelegate(Delegate delegate);
  std::vector<std::string> availableMetadataObjectTypes() const {
    return {kMetadataObjectTypeQRCode};
  }
  // The types looked for; types not offered are left out. Empty (the default) looks for none.
  void setMetadataObjectTypes(const std::vector<std::string>& types);
  std::vector<std::string> metadataObjectTypes() const;
  // The part of the frame looked at, normalised to 0..1 on both axes over the frame as delivered
  // (x across columns, y across rows, origin top-left). Default (0, 0, 1, 1).
  void setRectOfInterest(Rect rect);
  Rect rectOfInterest() const;

  void deliver(const SampleBuffer& sample) override;
  bool takesFramesOnAnyThread() const override { return true; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<SerialQueue> queue_;
};

// Connects one camera input to outputs and runs it. Frames come from the session's source while
// it runs and has an input; each goes to every output. Start, stop, interruption and runtime
// errors are posted as the five notifications above, with the session as object. Thread rule:
// main thread only. Frames are handed out there, except a live camera's frames to outputs that
// take frames on any thread, which get them on the camera's thread; outputs move them to their own
// queues.
class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  // Where a running session's frames come from.
  class Source {
   public:
    virtual ~Source() = default;
    // The frame to show at `frameSize` now, or null when there is none.
    virtual std::shared_ptr<PixelBuffer> nextFrame(Size frameSize) = 0;
    // Seconds between frames; 0 means the source is driven from outside (deliverFrame()).
    virtual double frameInterval() const = 0;
    // Whether the user lets the application use the camera.
    virtual CaptureAuthorizationStatus authorizationStatus() const = 0;
    // Whether the camera can deliver frames of a known preset.
    virtual bool supportsPreset(std::string_view preset) const {
      (void)preset;
      return true;
    }
    // A source that hands its frames over itself (a live camera) starts them here: frames of
    // `frameSize` from `device` go to `deliver` and a failure while running (once) to `fail`, both
    // from any thread, until stopFrames(). Fails when the camera cannot start. The default (timer
    // and scripted sources) does nothing.
    using FrameSink = std::function<void(std::shared_ptr<PixelBuffer>)>;
    using FailureSink = std::function<void(const base::Error&)>;
    virtual base::Result<void> startFrames(const CaptureDevice& device, Size frameSize,
                                           FrameSink deliver, FailureSink fail) {
      (void)device, (void)frameSize, (void)deliver, (void)fail;
      return {};
    }
    // Stops the frames of startFrames(); none reaches its sink after this returns.
    virtual void stopFrames() {}
  };

  CaptureSession(std::shared_ptr<Source> source, std::shared_ptr<RunLoop> mainLoop,
                 std::shared_ptr<NotificationCenter> notifications);
  ~CaptureSession();

  // Known presets the source supports are accepted; the default is kCaptureSessionPresetHigh.
  bool canSetSessionPreset(std::string_view preset) const;
  // Ignored for a preset canSetSessionPreset() refuses. A running live camera starts again at the
  // new size.
  void setSessionPreset(std::string_view preset);
  const std::string& sessionPreset() const { return preset_; }
  Size frameSize() const;

  void beginConfiguration();
  void commitConfiguration();
  // One input at a time.
  bool canAddInput(const CaptureDeviceInput& input) const;
  void addInput(std::shared_ptr<CaptureDeviceInput> input);
  void removeInput(const std::shared_ptr<CaptureDeviceInput>& input);
  const std::vector<std::shared_ptr<CaptureDeviceInput>>& inputs() const { return inputs_; }
  bool canAddOutput(const CaptureOutput& output) const;
  void addOutput(std::shared_ptr<CaptureOutput> output);
  void removeOutput(const std::shared_ptr<CaptureOutput>& output);

  // Starts the frames and posts the did-start notification (once, when not running). Raises
  // base::Exception ("NSGenericException") when the user refused camera access.
  void startRunning();
  // Stops the frames and posts the did-stop notification (when running).
  void stopRunning();
  bool isRunning() const { return running_; }

  // The session's video preview: while the session runs, `layer`'s contents are the latest
  // frame's picture (held weakly; the layer's owner lays it out).
  void setPreviewLayer(std::weak_ptr<Layer> layer);

  // Hands `sample` to every output (running sessions with an input only). The source's timer
  // calls it; tests call it to script frames.
  void deliverFrame(const SampleBuffer& sample);
  // Scripted events: a runtime error (stops the session), an interruption and its end.
  void raiseRuntimeError(const base::Error& error);
  void interrupt();
  void endInterruption();

 private:
  void post(const char* name, base::DictionaryRef userInfo = nullptr);
  void tick();
  // Starts (when running with an input) or stops a pushing source's frames.
  void startSourceFrames();
  void stopSourceFrames();
  // Hands `sample` out on the main thread: to the preview, and to every output or (a live
  // camera's frame, which the others had on the camera's thread) to those that take frames on the
  // main thread only.
  void handOut(const SampleBuffer& sample, bool toEveryOutput);
  // Tells the inbox where the live camera's next frames go, after any change of the state that
  // decides it (running, interrupted, inputs, outputs, preview, camera started).
  void updateRoute();

  std::shared_ptr<Source> source_;
  std::shared_ptr<RunLoop> mainLoop_;
  std::shared_ptr<NotificationCenter> notifications_;
  std::string preset_ = kCaptureSessionPresetHigh;
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs_;
  std::vector<std::shared_ptr<CaptureOutput>> outputs_;
  bool running_ = false;
  bool interrupted_ = false;
  std::unique_ptr<Timer> timer_;
  std::weak_ptr<Layer> previewLayer_;
  // Where a pushing source's frames go (see updateRoute()), and the newest frame not yet handed
  // out on the main thread; one hand-over is queued on the main loop at a time, so a slow main
  // loop drops frames rather than queueing them.
  struct Inbox;
  std::shared_ptr<Inbox> inbox_;
  bool sourceStarted_ = false;
};

// Whether `camera` is a `portico --camera` form that names no file: "auto", "none" or
// "pipeline:...".
bool isCameraKeyword(std::string_view camera);
// Whether the desktop has a camera of this name or node (what `--camera NAME` may name besides a
// folder). Asks the desktop's device monitor.
bool desktopHasCamera(std::string_view name);

// A camera kept running at its own full size while a picker shows it, so that a picture is taken
// from the video already flowing. Destroying it stops the camera; no answer comes after that.
// Thread rule: main thread only.
class StillCamera {
 public:
  virtual ~StillCamera() = default;
  // Hands the newest full-size frame, upright as the camera delivers it, to `done` on the main run
  // loop (the next frame when none has come yet), or the camera's failure when it stopped.
  virtual void takePicture(std::function<void(base::Result<Image>)> done) = 0;
};

// A movie being recorded from a camera and the sound input into one file. Destroying it before the
// recording finished abandons it and removes the unfinished file. Thread rule: main thread only.
class MovieRecording {
 public:
  virtual ~MovieRecording() = default;
  // Ends the recording: the file is completed and `finished` (given when the recording started)
  // is called on the main run loop. Nothing happens after the first call.
  virtual void stop() = 0;
};

// The device's cameras: the capture system an application uses when the platform has one. None
// (null) on a device without a camera. Thread rule: main thread only.
class CaptureSystem {
 public:
  virtual ~CaptureSystem() = default;

  // Taking pictures and movies with the default camera, for pickers. Cameras that only feed
  // capture sessions (camera folders, the test system) refuse both: the default.
  // Starts the default camera at its own size. Fails when there is no camera or it cannot start.
  virtual base::Result<std::unique_ptr<StillCamera>> openStillCamera();
  // Whether startMovie() can work here: a live camera and the encoders and muxer it needs.
  virtual bool canRecordMovies() const { return false; }
  // The file name extension of recorded movies (".mov").
  virtual std::string movieExtension() const { return ".mov"; }
  // Starts recording the default camera's video and the sound input into a new movie at `path`
  // (see docs/camera.md for the formats). `finished` gets the movie's path, or why it failed
  // (also a failure while recording, after which the file is removed), on the main run loop,
  // once. Fails at once when the recording cannot start.
  using MovieFinished = std::function<void(base::Result<std::filesystem::path>)>;
  virtual base::Result<std::unique_ptr<MovieRecording>> startMovie(std::filesystem::path path,
                                                                   MovieFinished finished);
  // The cameras, back first.
  virtual std::vector<std::shared_ptr<CaptureDevice>> devices() const = 0;
  // The back camera, else the first; null when there is none.
  std::shared_ptr<CaptureDevice> defaultDevice() const;
  virtual CaptureAuthorizationStatus authorizationStatus() const = 0;
  // A new session over the system's frames.
  virtual std::shared_ptr<CaptureSession> makeSession() = 0;

  // The cameras of a camera folder (`portico --camera DIR`): its PNG and JPEG files in name order,
  // looped, at 30 frames per second, each drawn at the session's preset size and converted to
  // '420v'. A back and a front camera show the same files. Null for an empty path. Access is
  // authorised while the folder exists and denied when it is gone.
  static std::shared_ptr<CaptureSystem> fromFolder(
      std::filesystem::path folder, std::shared_ptr<RunLoop> mainLoop,
      std::shared_ptr<NotificationCenter> notifications);

  // The live camera of `portico --camera`: "auto" (the desktop's cameras, the first one by
  // default), a V4L2 device file ("/dev/video2"), a camera the desktop's device monitor names (a
  // PipeWire node or the camera's name), or "pipeline:" and a GStreamer pipeline description whose
  // video stands in for a back and a front camera. Frames are converted and scaled to '420v' at
  // the session's preset size by the pipeline. Null for "", "none", and when no camera is found.
  static std::shared_ptr<CaptureSystem> fromCamera(
      std::string_view camera, std::shared_ptr<RunLoop> mainLoop,
      std::shared_ptr<NotificationCenter> notifications);
  // The capture system of a platform set: its camera folder when it has one, else its live
  // camera; null when it has neither.
  static std::shared_ptr<CaptureSystem> of(const Platform& platform);
};

}  // namespace portico::platform
