/*
 * Moves camera frames from a source to a session's outputs and preview, along two paths. A pushing
 * source calls a handler on its own thread, which serves the outputs on the inbox's route at once
 * and leaves the newest frame for the main loop; a polled source is asked by a timer on the main
 * loop. The camera's thread sees the session's state only through the inbox, so updateRoute() must
 * follow each change that opens or closes the route. Outputs hand the work on to serial queues and
 * may drop frames that come too fast. A folder of pictures can serve as the camera.
 */
#include "platform/media/CaptureSession.h"

#include <algorithm>
#include <map>

#include "base/Exception.h"
#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/media/Image.h"
#include "platform/media/zbar/ZbarCodeReader.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/SerialQueue.h"
#include "platform/ui/Layer.h"

namespace portico::platform {

// --- presets and notifications ---

std::optional<Size> captureSessionPresetSize(std::string_view preset) {
  static const std::map<std::string_view, Size> kSizes = {
      {kCaptureSessionPresetHigh, {1280, 720}},
      {kCaptureSessionPresetMedium, {480, 360}},
      {kCaptureSessionPresetLow, {192, 144}},
      {kCaptureSessionPreset640x480, {640, 480}},
      {kCaptureSessionPresetiFrame1280x720, {1280, 720}},
      {kCaptureSessionPresetiFrame960x540, {960, 540}},
  };
  auto found = kSizes.find(preset);
  if (found == kSizes.end()) return std::nullopt;
  return found->second;
}

// The inverse of raiseRuntimeError(): rebuilds the error from the nested dictionary. Without that
// dictionary there is no error to return, but a missing or mistyped field inside it only falls
// back to an empty domain, code 0 or null user info.
std::optional<base::Error> captureSessionError(const Notification& notification) {
  if (!notification.userInfo) return std::nullopt;
  const base::Value* value = notification.userInfo->find(kCaptureSessionErrorKey);
  if (value == nullptr || !value->isDictionary()) return std::nullopt;
  base::DictionaryRef described = value->asDictionary();
  const base::Value* domain = described->find("domain");
  const base::Value* code = described->find("code");
  const base::Value* info = described->find("userInfo");
  return base::Error(
      domain && domain->asString() ? std::string(*domain->asString()) : std::string(),
      code && code->asInt64() ? *code->asInt64() : 0,
      info && info->isDictionary() ? info->asDictionary() : nullptr);
}

// --- CaptureDevice ---

CaptureDevice::CaptureDevice(std::string uniqueID, CaptureDevicePosition position,
                             Capabilities capabilities)
    : uniqueID_(std::move(uniqueID)), position_(position), capabilities_(std::move(capabilities)) {}

// The lock is a flag with no owner or depth: locking twice succeeds twice, and one unlock clears
// it. A refused request is counted too and leaves the flag as it was. After refuseLocks(2), two
// calls fail, the third succeeds and lockRequests() has grown by 3.
base::Result<void> CaptureDevice::lockForConfiguration() {
  std::lock_guard lock(mutex_);
  ++lockRequests_;
  if (refusals_ > 0) {
    --refusals_;
    return base::Error::withDescription(kCaptureErrorDomain, kCaptureErrorDeviceLocked,
                                        "Cannot lock the device for configuration.");
  }
  locked_ = true;
  return {};
}

void CaptureDevice::unlockForConfiguration() {
  std::lock_guard lock(mutex_);
  locked_ = false;
}

bool CaptureDevice::isLocked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

// Takes no lock, because setFocusMode() calls it while holding mutex_.
bool CaptureDevice::isFocusModeSupported(int mode) const {
  const auto& modes = capabilities_.focusModes;
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

int CaptureDevice::focusMode() const {
  std::lock_guard lock(mutex_);
  return focusMode_;
}

// The lock flag and the mode are tested and the mode stored under one hold of mutex_, so an unlock
// from another thread cannot fall in between. On false the former mode stays.
bool CaptureDevice::setFocusMode(int mode) {
  std::lock_guard lock(mutex_);
  if (!locked_ || !isFocusModeSupported(mode)) return false;
  focusMode_ = mode;
  return true;
}

int CaptureDevice::torchMode() const {
  std::lock_guard lock(mutex_);
  return torchMode_;
}

bool CaptureDevice::setTorchMode(int mode) {
  std::lock_guard lock(mutex_);
  if (!locked_ || !isTorchModeSupported(mode)) return false;
  torchMode_ = mode;
  return true;
}

int CaptureDevice::flashMode() const {
  std::lock_guard lock(mutex_);
  return flashMode_;
}

bool CaptureDevice::setFlashMode(int mode) {
  std::lock_guard lock(mutex_);
  if (!locked_ || !isFlashModeSupported(mode)) return false;
  flashMode_ = mode;
  return true;
}

// Replaces the number of refusals still due rather than adding to it; 0 lets the next request
// through.
void CaptureDevice::refuseLocks(int count) {
  std::lock_guard lock(mutex_);
  refusals_ = count;
}

int CaptureDevice::lockRequests() const {
  std::lock_guard lock(mutex_);
  return lockRequests_;
}

// A null device gets the same error as one without video, so an input that comes from here has a
// device.
base::Result<std::shared_ptr<CaptureDeviceInput>> CaptureDeviceInput::create(
    std::shared_ptr<CaptureDevice> device) {
  if (!device || !device->hasMediaType("vide")) {
    return base::Error::withDescription(kCaptureErrorDomain, kCaptureErrorAccessDenied,
                                        "The device offers no video.");
  }
  return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(std::move(device)));
}

// --- CaptureVideoDataOutput ---

CaptureVideoDataOutput::CaptureVideoDataOutput() = default;
CaptureVideoDataOutput::~CaptureVideoDataOutput() = default;

// Needs both a delegate and a queue; with either one empty, delivery is switched off. A frame
// already queued still reaches the former delegate, since its block holds a copy.
void CaptureVideoDataOutput::setSampleBufferDelegate(Delegate delegate,
                                                     std::shared_ptr<SerialQueue> queue) {
  std::lock_guard lock(mutex_);
  if (!delegate || !queue) {
    target_.reset();
    return;
  }
  // A new Target replaces the old one instead of being changed in place, because deliver() goes on
  // using the one it picked up after releasing the mutex.
  target_ = std::make_shared<Target>(Target{std::move(delegate), std::move(queue)});
}

void CaptureVideoDataOutput::deliver(const SampleBuffer& sample) {
  std::shared_ptr<Target> target;
  {
    std::lock_guard lock(mutex_);
    target = target_;
  }
  if (!target) return;
  // A frame counts as in flight from the moment it is queued until its delegate returns. With late
  // frames discarded and a delegate that takes 100 ms, frames at 0, 33, 67 and 133 ms give two
  // calls, for 0 and 133, and two drops.
  if (discardsLate_ && inFlight_->load() > 0) {
    ++dropped_;
    return;
  }
  ++*inFlight_;
  // The block holds the delegate, not the queue: a queue must never be let go on its own worker.
  target->queue->async([delegate = target->delegate, sample, inFlight = inFlight_] {
    delegate(sample);
    // Counted down only after the delegate has returned, so a frame that arrives during the call
    // is late as well. The block shares the counter and does not need the output to be there
    // still.
    --*inFlight;
  });
}

// --- CaptureMetadataOutput ---

struct CaptureMetadataOutput::Shared {
  // Held by the output, the blocks on its queue and the results posted to the main loop, so each
  // of them can outlive the output. The loop is set once in the constructor and then only read,
  // which is why it needs no mutex.
  std::shared_ptr<RunLoop> mainLoop;
  std::mutex mutex;
  std::vector<std::string> types;       // guarded by mutex
  Rect rectOfInterest{{0, 0}, {1, 1}};  // guarded by mutex
  // Atomic because the delivering thread sets it and the queue's worker clears it.
  std::atomic<bool> busy{false};
  // Main thread only.
  Delegate delegate;
  // False once the output is gone. Not a WeakFactory: frames, and so the references a factory
  // would hand out, come on any thread; the queue's work already shares this state.
  bool alive = true;
};

CaptureMetadataOutput::CaptureMetadataOutput(std::shared_ptr<RunLoop> mainLoop)
    : shared_(std::make_shared<Shared>()),
      queue_(std::make_unique<SerialQueue>("CaptureMetadataOutput")) {
  shared_->mainLoop = std::move(mainLoop);
}

CaptureMetadataOutput::~CaptureMetadataOutput() {
  // Cleared before the wait: a frame still being read may post its result, and that result then
  // finds the output gone and calls no delegate. The flag has no lock, so the output must be
  // destroyed on the main thread.
  shared_->alive = false;
  queue_.reset();  // waits for a frame being read
}

void CaptureMetadataOutput::setMetadataObjectsDelegate(Delegate delegate) {
  shared_->delegate = std::move(delegate);
}

void CaptureMetadataOutput::setMetadataObjectTypes(const std::vector<std::string>& types) {
  std::lock_guard lock(shared_->mutex);
  shared_->types.clear();
  for (const std::string& type : types) {
    // Other types are left out silently, so metadataObjectTypes() can return fewer than were set.
    // With none left, deliver() reads no frames.
    if (type == kMetadataObjectTypeQRCode) shared_->types.push_back(type);
  }
}

std::vector<std::string> CaptureMetadataOutput::metadataObjectTypes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->types;
}

void CaptureMetadataOutput::setRectOfInterest(Rect rect) {
  std::lock_guard lock(shared_->mutex);
  shared_->rectOfInterest = rect;
}

Rect CaptureMetadataOutput::rectOfInterest() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->rectOfInterest;
}

void CaptureMetadataOutput::deliver(const SampleBuffer& sample) {
  // The reader is given plane 0 alone, which in this format holds the brightness, one byte per
  // pixel. Frames in other formats are ignored.
  if (!sample.imageBuffer || sample.imageBuffer->pixelFormatType() != kPixelFormat420v) return;
  Rect roi;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->types.empty()) return;
    roi = shared_->rectOfInterest;
  }
  // The exchange tests and claims the flag in one step, so of two threads delivering at once only
  // one gets to queue its frame. It comes after the other tests because an early return past this
  // point would leave the flag set and stop all later reading.
  if (shared_->busy.exchange(true)) return;  // still reading an earlier frame: drop this one
  queue_->async([shared = shared_, buffer = sample.imageBuffer, roi] {
    std::vector<MetadataObject> objects;
    if (buffer->lockBaseAddress(true)) {
      const size_t stride = buffer->bytesPerRowOfPlane(0);
      const double w = buffer->width(), h = buffer->height();
      // The region of interest is in fractions of the frame, the crop in pixels. An origin of
      // (0.25, 0.25) and a size of 0.5 by 0.5 in a 1280x720 frame give a crop at (320, 180) of
      // 640x360.
      Rect crop{{roi.origin.x * w, roi.origin.y * h}, {roi.size.width * w, roi.size.height * h}};
      objects = zbar_reader::readQRCodes(buffer->baseAddressOfPlane(0), stride,
                                         uint32_t(buffer->heightOfPlane(0)), crop);
      buffer->unlockBaseAddress();
    }
    // Cleared even when the buffer could not be locked, or no later frame would be read. It does
    // not wait for the delegate, so the next frame can be read while this result is on its way to
    // the main loop.
    shared->busy = false;
    if (objects.empty()) return;
    shared->mainLoop->post([shared, objects = std::move(objects)] {
      // Both are looked at when the block runs, on the main thread: a delegate replaced since the
      // frame was read gets the result in place of the old one.
      if (shared->alive && shared->delegate) shared->delegate(objects);
    });
  });
}

// --- CaptureSession ---

struct CaptureSession::Inbox {
  // Outlives the session when needed: the camera's handler and the posted hand-overs share it,
  // while they hold the session weakly.
  std::mutex mutex;
  std::shared_ptr<PixelBuffer> frame;  // guarded by mutex
  // True from the posting of a hand-over until it takes the frame, so no more than one waits in
  // the main loop.
  bool queued = false;                 // guarded by mutex
  // Where a pushed frame goes on the camera's thread while the session hands frames out: the
  // outputs that take frames on any thread, and whether the main loop must see it too (a preview,
  // an output that takes frames on the main thread only). Guarded by mutex.
  std::vector<std::shared_ptr<CaptureOutput>> direct;
  bool viaMainLoop = false;
};

CaptureSession::CaptureSession(std::shared_ptr<Source> source, std::shared_ptr<RunLoop> mainLoop,
                               std::shared_ptr<NotificationCenter> notifications)
    : source_(std::move(source)),
      mainLoop_(std::move(mainLoop)),
      notifications_(std::move(notifications)),
      inbox_(std::make_shared<Inbox>()) {}

CaptureSession::~CaptureSession() { stopSourceFrames(); }

bool CaptureSession::canSetSessionPreset(std::string_view preset) const {
  return captureSessionPresetSize(preset).has_value() && source_->supportsPreset(preset);
}

void CaptureSession::setSessionPreset(std::string_view preset) {
  // Setting the current preset again must not restart a running camera.
  if (!canSetSessionPreset(preset) || preset == preset_) return;
  preset_ = std::string(preset);
  if (sourceStarted_) {
    // A pushing source makes frames of one size: start it again at the new one.
    stopSourceFrames();
    // If the camera does not start at the new size, this raises the runtime error and the session
    // stops running; the new preset stays.
    startSourceFrames();
  }
}

Size CaptureSession::frameSize() const {
  return captureSessionPresetSize(preset_).value_or(Size{640, 480});
}

void CaptureSession::beginConfiguration() {}
void CaptureSession::commitConfiguration() {}

bool CaptureSession::canAddInput(const CaptureDeviceInput& input) const {
  (void)input;
  // A session takes one input, which is why startSourceFrames() can use the front one.
  return inputs_.empty();
}

void CaptureSession::addInput(std::shared_ptr<CaptureDeviceInput> input) {
  if (!input || !canAddInput(*input)) return;
  inputs_.push_back(std::move(input));
  // Has an effect only in a running session; before that, startRunning() does the starting.
  startSourceFrames();
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureDeviceInput>& input) {
  // The session keeps running without an input, so an input added later starts the camera again by
  // itself.
  if (std::erase(inputs_, input) > 0 && inputs_.empty()) stopSourceFrames();
}

bool CaptureSession::canAddOutput(const CaptureOutput& output) const {
  // Compares by identity: the same object added twice would get each frame twice.
  return std::none_of(outputs_.begin(), outputs_.end(),
                      [&](const auto& added) { return added.get() == &output; });
}

void CaptureSession::addOutput(std::shared_ptr<CaptureOutput> output) {
  if (output && canAddOutput(*output)) outputs_.push_back(std::move(output));
  updateRoute();
}

void CaptureSession::removeOutput(const std::shared_ptr<CaptureOutput>& output) {
  std::erase(outputs_, output);
  updateRoute();
}

void CaptureSession::setPreviewLayer(std::weak_ptr<Layer> layer) {
  previewLayer_ = std::move(layer);
  updateRoute();
}

// Works out anew where pushed frames go, and publishes it to the camera's thread. In any state
// that must not deliver, both parts stay empty and the camera's handler drops its frames.
void CaptureSession::updateRoute() {
  std::vector<std::shared_ptr<CaptureOutput>> direct;
  bool viaMainLoop = false;
  if (running_ && !interrupted_ && !inputs_.empty() && sourceStarted_) {
    viaMainLoop = !previewLayer_.expired();
    for (const auto& output : outputs_) {
      if (output->takesFramesOnAnyThread()) {
        direct.push_back(output);
      } else {
        viaMainLoop = true;
      }
    }
  }
  // Taking this lock waits for a frame being delivered on the camera's thread, so when the
  // function returns no output gets a frame by the old route. The vector swapped out was declared
  // before the lock and is therefore destroyed after it is released: an output whose last
  // reference goes there is not torn down under the inbox's mutex.
  std::lock_guard lock(inbox_->mutex);
  inbox_->direct.swap(direct);
  inbox_->viaMainLoop = viaMainLoop;
  if (!viaMainLoop) inbox_->frame.reset();
}

void CaptureSession::startRunning() {
  if (running_) return;
  // Checked before anything changes, so the exception leaves the session stopped. Only these two
  // statuses refuse; any other lets the session start.
  CaptureAuthorizationStatus status = source_->authorizationStatus();
  if (status == CaptureAuthorizationStatus::Denied ||
      status == CaptureAuthorizationStatus::Restricted) {
    throw base::Exception("NSGenericException",
                          "CaptureSession: the user has not allowed the camera");
  }
  running_ = true;
  interrupted_ = false;
  updateRoute();
  if (double interval = source_->frameInterval(); interval > 0) {
    // The timer must not keep the session alive, as the session owns the timer. weak_from_this()
    // requires that a shared_ptr owns the session, as makeSession() provides.
    std::weak_ptr<CaptureSession> weak = weak_from_this();
    timer_ = mainLoop_->repeating(seconds(interval), [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  }
  post(kCaptureSessionDidStartRunningNotification);
  // Comes after the start notification, so a camera that fails to start is reported to observers
  // as a start followed by a runtime error. If an observer has stopped the session by now, the
  // call returns at once.
  startSourceFrames();
}

void CaptureSession::stopRunning() {
  if (!running_) return;
  running_ = false;
  timer_.reset();
  // running_ is already false here, so the route closes before the source is told to stop.
  stopSourceFrames();
  updateRoute();
  post(kCaptureSessionDidStopRunningNotification);
}

void CaptureSession::startSourceFrames() {
  // Callers need not check the state: addInput(), startRunning() and setSessionPreset() all call
  // this, and it starts the source once, when the session runs and has an input.
  if (!running_ || sourceStarted_ || inputs_.empty()) return;
  std::weak_ptr<CaptureSession> weak = weak_from_this();
  // Outputs that take frames on any thread get each frame here, on the camera's thread, without
  // waiting for the main loop; the route is read and used under the inbox's lock, so once the
  // main thread has changed it (a stop, an interruption, an output removed) no frame takes the old
  // one. The main loop gets the newest frame for the preview and the other outputs.
  // The camera's handlers hold the main loop weakly: a camera may let them go after the session
  // (on its own thread, or inside one of the loop's turns), and they must not take the loop along.
  std::weak_ptr<RunLoop> mainLoop = mainLoop_;
  auto deliver = [weak, inbox = inbox_, mainLoop](std::shared_ptr<PixelBuffer> frame) {
    {
      std::lock_guard lock(inbox->mutex);
      if (!inbox->direct.empty()) {
        SampleBuffer sample;
        sample.imageBuffer = frame;
        for (const auto& output : inbox->direct) output->deliver(sample);
      }
      // Without a preview or a main-thread output the main loop is left alone, however fast frames
      // come.
      if (!inbox->viaMainLoop) return;
      inbox->frame = std::move(frame);
      // If three frames arrive while the main loop is busy, the first posts the hand-over, the
      // next two replace the stored frame, and the loop sees only the third.
      if (inbox->queued) return;  // the queued hand-over takes this newer frame
      inbox->queued = true;
    }
    std::shared_ptr<RunLoop> loop = mainLoop.lock();
    if (!loop) return;
    loop->post([weak, inbox] {
      SampleBuffer sample;
      {
        std::lock_guard lock(inbox->mutex);
        // The frame is taken and the flag cleared under one lock; a frame that comes right after
        // posts a hand-over of its own.
        sample.imageBuffer = std::move(inbox->frame);
        inbox->queued = false;
      }
      auto self = weak.lock();
      // The session may have stopped since the hand-over was posted. False leaves out the outputs
      // that already had this frame on the camera's thread.
      if (self && self->sourceStarted_ && sample.imageBuffer) self->handOut(sample, false);
    });
  };
  auto fail = [weak, mainLoop](const base::Error& error) {
    std::shared_ptr<RunLoop> loop = mainLoop.lock();
    if (!loop) return;
    loop->post([weak, error] {
      // The first error clears sourceStarted_ through raiseRuntimeError(), so further ones already
      // posted are ignored while the source stays stopped.
      if (auto self = weak.lock(); self && self->sourceStarted_) self->raiseRuntimeError(error);
    });
  };
  // The route is open before the camera starts, so that its first frames are not lost.
  sourceStarted_ = true;
  updateRoute();
  base::Result<void> started =
      source_->startFrames(*inputs_.front()->device(), frameSize(), deliver, fail);
  if (!started.ok()) {
    // Cleared before the error is raised: stopSourceFrames() then has nothing to stop, and a
    // failure that the source also sent to the fail handler is not reported a second time.
    sourceStarted_ = false;
    updateRoute();
    base::log("CaptureSession: the camera does not start: " +
              base::logField(started.error().localizedDescription()));
    raiseRuntimeError(started.error());
    return;
  }
}

// The route closes first, so frames the source still pushes while it is stopping reach no output.
// The source is stopped without the inbox's lock held, which lets a handler waiting for that lock
// finish.
void CaptureSession::stopSourceFrames() {
  if (!sourceStarted_) return;
  sourceStarted_ = false;
  updateRoute();
  source_->stopFrames();
  std::lock_guard lock(inbox_->mutex);
  inbox_->frame.reset();
}

void CaptureSession::tick() {
  // The timer runs on through an interruption or while there is no input; such ticks ask the
  // source for nothing, and the frames resume with the first tick afterwards.
  if (!running_ || interrupted_ || inputs_.empty()) return;
  SampleBuffer sample;
  // The size is read at each tick, so a new preset applies to the next polled frame without a
  // restart.
  sample.imageBuffer = source_->nextFrame(frameSize());
  if (sample.imageBuffer) deliverFrame(sample);
}

void CaptureSession::deliverFrame(const SampleBuffer& sample) { handOut(sample, true); }

void CaptureSession::handOut(const SampleBuffer& sample, bool toEveryOutput) {
  if (!running_ || interrupted_ || inputs_.empty()) return;
  // The layer is held weakly and may be gone. When no picture can be drawn, the preview keeps the
  // one it shows.
  if (auto preview = previewLayer_.lock(); preview && sample.imageBuffer) {
    if (std::shared_ptr<const Image> picture = sample.imageBuffer->drawPicture()) {
      preview->setContents(std::move(picture));
    }
  }
  // A copy: an output may be removed by what a delivery sets off.
  std::vector<std::shared_ptr<CaptureOutput>> outputs = outputs_;
  for (const auto& output : outputs) {
    if (toEveryOutput || !output->takesFramesOnAnyThread()) output->deliver(sample);
  }
}

// Ends the session and reports why. Observers get this notification instead of the one for
// stopping, and running_ is false before they are called, so one of them may start the session
// again.
void CaptureSession::raiseRuntimeError(const base::Error& error) {
  running_ = false;
  timer_.reset();
  stopSourceFrames();
  base::DictionaryRef described = base::Dictionary::make();
  described->set("domain", error.domain());
  described->set("code", error.code());
  // Left out when null, which captureSessionError() reads back as null.
  if (error.userInfo()) described->set("userInfo", error.userInfo());
  base::DictionaryRef userInfo = base::Dictionary::make();
  userInfo->set(kCaptureSessionErrorKey, described);
  post(kCaptureSessionRuntimeErrorNotification, userInfo);
}

void CaptureSession::interrupt() {
  if (!running_ || interrupted_) return;
  // Neither the timer nor a pushing source is stopped, and running_ stays true: only the route and
  // the tests in tick() and handOut() hold the frames back, so the end of the interruption needs
  // no restart.
  interrupted_ = true;
  updateRoute();
  post(kCaptureSessionWasInterruptedNotification);
}

void CaptureSession::endInterruption() {
  // startRunning() clears the flag too, without this notification. In a session stopped meanwhile
  // the route stays closed.
  if (!interrupted_) return;
  interrupted_ = false;
  updateRoute();
  post(kCaptureSessionInterruptionEndedNotification);
}

void CaptureSession::post(const char* name, base::DictionaryRef userInfo) {
  notifications_->post(Notification{name, this, std::move(userInfo)});
}

// --- CaptureSystem ---

std::shared_ptr<CaptureDevice> CaptureSystem::defaultDevice() const {
  std::vector<std::shared_ptr<CaptureDevice>> all = devices();
  // The back camera wins wherever it stands in the list; otherwise the first device is taken, or
  // null when there are none.
  for (const auto& device : all) {
    if (device->position() == CaptureDevicePosition::Back) return device;
  }
  return all.empty() ? nullptr : all.front();
}

// The answer of a system that does not override this: an error, so that callers need no separate
// test for the ability.
base::Result<std::unique_ptr<StillCamera>> CaptureSystem::openStillCamera() {
  return base::Error::withDescription(kCaptureErrorDomain, kCaptureErrorAccessDenied,
                                      "This camera takes no pictures of its own.");
}

// The finish callback is dropped uncalled; the returned error is the only report.
base::Result<std::unique_ptr<MovieRecording>> CaptureSystem::startMovie(std::filesystem::path,
                                                                        MovieFinished) {
  return base::Error::withDescription(kCaptureErrorDomain, kCaptureErrorAccessDenied,
                                      "This camera records no movies.");
}

namespace {

// The files of a camera folder, decoded once and drawn once per frame size.
class FolderSource final : public CaptureSession::Source {
 public:
  explicit FolderSource(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::shared_ptr<PixelBuffer> nextFrame(Size frameSize) override {
    load();
    if (pictures_.empty()) return nullptr;
    const uint32_t w = uint32_t(frameSize.width), h = uint32_t(frameSize.height);
    // Drawn frames fit one size only, so a new size discards them all. next_ is kept, and the
    // sequence goes on where it was.
    if (w != frameWidth_ || h != frameHeight_) {
      frames_.assign(pictures_.size(), nullptr);
      frameWidth_ = w, frameHeight_ = h;
    }
    // Three pictures are shown as 0, 1, 2, 0, 1 and so on. Each is drawn on its first turn, and
    // the same buffer is handed out again in later rounds, so whoever receives it must not write
    // into it.
    size_t index = next_++ % pictures_.size();
    if (!frames_[index]) frames_[index] = PixelBuffer::fromImage(pictures_[index], w, h);
    return frames_[index];
  }
  double frameInterval() const override { return 1.0 / 30; }
  CaptureAuthorizationStatus authorizationStatus() const override {
    std::error_code ec;
    // The error_code overload does not throw; a folder that is missing or cannot be examined
    // counts as denied, which makes startRunning() throw.
    return std::filesystem::is_directory(folder_, ec) ? CaptureAuthorizationStatus::Authorized
                                                      : CaptureAuthorizationStatus::Denied;
  }

 private:
  void load() {
    if (loaded_) return;
    // Set before the reading, so an empty or unreadable folder is not scanned again at each tick.
    // Files added later are not seen.
    loaded_ = true;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // An error while listing ends the loop without an exception, and the files found so far are
    // used.
    for (auto it = std::filesystem::directory_iterator(folder_, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string ext = it->path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") files.push_back(it->path());
    }
    // A directory is listed in no particular order; sorting makes the sequence repeatable. The
    // order is by text, so "10.png" comes before "2.png".
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      base::Result<Image> picture = Image::decodeFile(file);
      if (picture.ok() && !picture->empty()) {
        pictures_.push_back(*picture);
      } else {
        base::log("CaptureSession: skipping " + file.string());
      }
    }
  }

  std::filesystem::path folder_;
  bool loaded_ = false;
  std::vector<Image> pictures_;
  std::vector<std::shared_ptr<PixelBuffer>> frames_;
  uint32_t frameWidth_ = 0, frameHeight_ = 0;
  size_t next_ = 0;
};

class FolderCaptureSystem final : public CaptureSystem {
 public:
  FolderCaptureSystem(std::filesystem::path folder, std::shared_ptr<RunLoop> mainLoop,
                      std::shared_ptr<NotificationCenter> notifications)
      : folder_(std::move(folder)),
        mainLoop_(std::move(mainLoop)),
        notifications_(std::move(notifications)),
        devices_{
            std::make_shared<CaptureDevice>("camera-back", CaptureDevicePosition::Back,
                                            CaptureDevice::Capabilities{}),
            std::make_shared<CaptureDevice>("camera-front", CaptureDevicePosition::Front,
                                            CaptureDevice::Capabilities{false, false, {0, 1}})} {}

  // The devices are made once and shared, so a lock or a mode set through one caller's pointer is
  // seen by the others.
  std::vector<std::shared_ptr<CaptureDevice>> devices() const override { return devices_; }
  CaptureAuthorizationStatus authorizationStatus() const override {
    // A temporary source costs little here, since pictures are decoded only by the first
    // nextFrame().
    return FolderSource(folder_).authorizationStatus();
  }
  std::shared_ptr<CaptureSession> makeSession() override {
    // Each session gets its own source, and so begins at the first picture and does its own
    // decoding.
    return std::make_shared<CaptureSession>(std::make_shared<FolderSource>(folder_), mainLoop_,
                                            notifications_);
  }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<RunLoop> mainLoop_;
  std::shared_ptr<NotificationCenter> notifications_;
  std::vector<std::shared_ptr<CaptureDevice>> devices_;
};

}  // namespace

std::shared_ptr<CaptureSystem> CaptureSystem::of(const Platform& platform) {
  // A camera folder takes precedence over the live camera when both are set.
  if (!platform.cameraFolder.empty()) {
    return fromFolder(platform.cameraFolder, platform.mainRunLoop, platform.notificationCenter);
  }
  return fromCamera(platform.liveCamera, platform.mainRunLoop, platform.notificationCenter);
}

std::shared_ptr<CaptureSystem> CaptureSystem::fromFolder(
    std::filesystem::path folder, std::shared_ptr<RunLoop> mainLoop,
    std::shared_ptr<NotificationCenter> notifications) {
  if (folder.empty()) return nullptr;
  return std::make_shared<FolderCaptureSystem>(std::move(folder), std::move(mainLoop),
                                               std::move(notifications));
}

}  // namespace portico::platform
