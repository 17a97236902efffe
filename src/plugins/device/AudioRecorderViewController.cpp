/*
 * Runs the screen on which the user records one WAV file and, on leaving it, answers the page's
 * capture call once. Loading builds the views, creates the file and hands its descriptor to a
 * recorder; the record button then starts and stops that recorder. Reports from the recorder only
 * store a pending answer, except an encoding error, which also closes the screen. Every way out
 * passes through dismissAudioView, which releases the recorder, the recording claim and the audio
 * session before it sends the stored answer or, without one, the current error code.
 */
#include "plugins/device/AudioRecorderViewController.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "container/ContainerLog.h"
#include "container/PluginResult.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/AudioSession.h"
#include "platform/media/Image.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Screen.h"
#include "plugins/common/NumberedTemporaryFile.h"
#include "plugins/device/PTImagePicker.h"

namespace portico::plugins {
namespace {

using container::CommandStatus;
using container::PluginResult;

// The localised text for `key`: the bundle has no table for the screen's keys, so the key itself,
// as the platform answers for a key it does not find.
std::string localized(std::string_view key) { return std::string(key); }

constexpr platform::Color kRecorderBackground{0.2, 0.2, 0.23, 1};

}  // namespace

// The object has to be owned by a shared_ptr: its callbacks take weak pointers from
// shared_from_this(), which throws for an object no shared_ptr owns.
std::shared_ptr<AudioRecorderViewController> AudioRecorderViewController::make(
    AudioCaptureHost& command, std::optional<double> duration, std::string callbackId,
    platform::Platform services) {
  return std::make_shared<AudioRecorderViewController>(command, duration, std::move(callbackId),
                                                       std::move(services));
}

// Touches no device and no file; the recorder and its file are made in viewDidLoad. isTimed_
// starts true only with a time limit, and later tells a recording ended by its limit from one the
// user stopped.
AudioRecorderViewController::AudioRecorderViewController(AudioCaptureHost& command,
                                                         std::optional<double> duration,
                                                         std::string callbackId,
                                                         platform::Platform services)
    : captureCommand_(command),
      services_(std::move(services)),
      callbackId_(std::move(callbackId)),
      duration_(duration),
      isTimed_(duration.has_value()) {}

// The recorder is shared, so another holder can keep it past this screen; clearing the delegate
// stops its reports here. No answer is sent from the destructor: that is left to dismissAudioView.
AudioRecorderViewController::~AudioRecorderViewController() {
  if (avRecorder_) avRecorder_->setDelegate({});
}

bool AudioRecorderViewController::isIPad() const {
  return services_.deviceProfile &&
         services_.deviceProfile->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad;
}

// Without a device profile the version counts as 8.4, so the name comes back unchanged. On version
// 3.2, "Capture.bundle/microphone" becomes "Capture.bundle/microphone~ipad.png" on a pad whose
// bundle has that file, and "Capture.bundle/microphone.png" otherwise.
std::string AudioRecorderViewController::resolveImageResource(std::string_view name) const {
  const std::string version =
      services_.deviceProfile ? services_.deviceProfile->systemVersion() : std::string("8.4");
  if (compareVersions(version, "4.0") >= 0) return std::string(name);
  const std::string pad = std::string(name) + "~ipad.png";
  if (isIPad() && services_.bundle && services_.bundle->pathForResource(pad, "")) return pad;
  return std::string(name) + ".png";
}

std::optional<std::filesystem::path> AudioRecorderViewController::imagePath(
    std::string_view name) const {
  if (!services_.bundle) return std::nullopt;
  const std::string resolved = resolveImageResource(name);
  // A name without an extension is a PNG image, as the platform looks images up.
  const bool hasExtension = std::filesystem::path(resolved).has_extension();
  // Only the last path component is looked at for an extension, so the ".bundle" of the folder
  // does not count: "Capture.bundle/microphone" is looked up with type "png", while a name already
  // ending in ".png" gets no type.
  return services_.bundle->pathForResource(resolved, hasExtension ? "" : "png");
}

// A missing or undecodable picture gives a zero size rather than an error, so the screen still
// loads and that picture simply takes no room in the layout. Only the failed decoding is logged.
platform::Size AudioRecorderViewController::imageSize(
    const std::optional<std::filesystem::path>& path) const {
  if (!path) return {};
  base::Result<platform::Image> image = platform::Image::decodeFile(*path);
  if (!image.ok()) {
    container::containerLog("AudioRecorderViewController: " + image.error().localizedDescription());
    return {};
  }
  return {static_cast<double>(image->width()), static_cast<double>(image->height())};
}

void AudioRecorderViewController::post(platform::AccessibilityNotification notification,
                                       std::string argument) {
  if (services_.application) {
    services_.application->postAccessibilityNotification(notification, std::move(argument));
  }
}

// Called from viewDidLoad. The images are measured before layOut runs, because the layout is
// computed from their sizes.
void AudioRecorderViewController::loadView() {
  const platform::Rect frame =
      services_.deviceProfile
          ? platform::Screen::mainScreen(*services_.deviceProfile).applicationFrame()
          : platform::Screen().applicationFrame();
  const std::shared_ptr<platform::View>& root = view();
  root->setFrame(frame);
  // The pictures' own dark grey, wherever a band is wider or taller than its picture.
  root->setBackgroundColor(kRecorderBackground);

  // Makes the view for one picture and stores the picture's height through the reference. With no
  // path the view is made without an image and the height becomes 0.
  auto band = [&](const char* name, double& height) {
    std::optional<std::filesystem::path> path = imagePath(name);
    height = imageSize(path).height;
    auto view = std::make_shared<platform::ImageView>(
        path ? std::optional<std::string>(path->string()) : std::nullopt);
    // A band keeps its picture's shape, on the pictures' own grey where it is wider or taller.
    view->setContentMode(platform::ContentMode::AspectFit);
    return view;
  };
  microphoneView_ = band(kMicrophoneImage, microphoneHeight_);
  controlsView_ = band(kControlsImage, controlsHeight_);
  recordingView_ = band(kRecordingImage, recordingHeight_);
  recordingView_->setHidden(true);

  timerLabel_ = std::make_shared<platform::Label>("0:00");
  // White on the dark recording band, whatever colour the desktop's theme gives text.
  timerLabel_->setTextColor(platform::Color::white(1));
  timerLabel_->setTextAlignment(platform::TextAlignment::Center);
  timerLabel_->setAccessibilityLabel(localized("recorded time in minutes and seconds"));

  std::optional<std::filesystem::path> record = imagePath(kRecordButtonImage);
  std::optional<std::filesystem::path> stop = imagePath(kStopButtonImage);
  if (record) recordImage_ = record->string();
  if (stop) stopRecordImage_ = stop->string();
  recordSize_ = imageSize(record);
  // This screen owns both buttons, so a strong pointer in their actions would form a cycle and the
  // screen would never be freed.
  std::weak_ptr<AudioRecorderViewController> weak =
      std::static_pointer_cast<AudioRecorderViewController>(shared_from_this());
  recordButton_ = std::make_shared<ImageButton>("", [weak] {
    if (auto self = weak.lock()) self->processButton();
  });
  recordButton_->setAccessibilityLabel(localized("toggle audio recording"));
  recordButton_->setAccessibilityTraits(kTraitButton);
  recordButton_->setImagePath(recordImage_);
  layOut(frame.size);

  doneButton_ =
      std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Done, [weak] {
        if (auto self = weak.lock()) {
          self->dismissAudioView();
        }
      });
  navigationItem().rightBarButtonItem = doneButton_;

  root->addSubview(microphoneView_);
  root->addSubview(controlsView_);
  root->addSubview(recordingView_);
  root->addSubview(timerLabel_);
  root->addSubview(recordButton_);
}

// With a size of 320 by 460, a controls band 80 high and a 60 by 60 button, the microphone band is
// 380 high, the controls start at y 380 and the button sits at x 130, y 390. On a screen shorter
// than the controls band the microphone height stops at 0 instead of going negative.
void AudioRecorderViewController::layOut(platform::Size size) {
  const double width = size.width;
  // The controls band keeps its height at the foot of the screen; the microphone band takes the
  // rest of the height, its picture drawn at its own shape in it.
  const double microphoneHeight = std::max(0.0, size.height - controlsHeight_);
  microphoneView_->setFrame({{0, 0}, {width, microphoneHeight}});
  controlsView_->setFrame({{0, microphoneHeight}, {width, controlsHeight_}});
  recordingView_->setFrame({{0, 0}, {width, recordingHeight_}});
  // Sharing the recording band's frame centres the time across that band.
  timerLabel_->setFrame(recordingView_->frame());
  recordButton_->setFrame({{(width - recordSize_.width) / 2,
                            microphoneHeight + (controlsHeight_ - recordSize_.height) / 2},
                           recordSize_});
}

void AudioRecorderViewController::viewWillTransitionToSize(platform::Size size) {
  // A size change can come before the views exist. The record button is the last view made of
  // those layOut places, so once it is set the others are too.
  if (!isViewLoaded() || !recordButton_) return;
  view()->setFrame({view()->frame().origin, size});
  layOut(size);
}

void AudioRecorderViewController::viewDidLoad() {
  // What the screen's bar shows and a screen reader says when the screen appears.
  setTitle(localized(kTitle));
  loadView();
  post(platform::AccessibilityNotification::ScreenChanged);
  if (!avSession_) avSession_ = services_.audioSession;
  std::filesystem::path folder;
  if (services_.sandbox) folder = services_.sandbox->temporaryDirectory().lexically_normal();
  // The name is taken by creating the file, so two screens never record into one file; the
  // descriptor kept tells what the recording holds when it ends.
  auto file = createNumberedTemporaryFile(folder, "audio_", ".wav");
  // Starts out as a failure, so that a missing file or main run loop ends in the same error branch
  // below as a recorder that could not be made.
  base::Result<std::unique_ptr<platform::AudioRecorder>> made = base::Error::withDescription(
      platform::kAudioRecorderErrorDomain, 2, "The temporary folder cannot be written.");
  if (file && services_.mainRunLoop) {
    recordingPath_ = file->first;
    recordingFile_ = std::move(file->second);
    std::optional<std::filesystem::path> microphone;
    if (services_.deviceProfile) microphone = services_.deviceProfile->pathValue("microphone");
    // The recorder writes into the file made here, whatever is at its name by then.
    made = platform::AudioRecorder::createWithDescriptor(
        recordingFile_.get(), recordingPath_, nullptr, services_.mainRunLoop, microphone);
  }
  if (made.ok()) {
    avRecorder_ = std::move(made).value();
    // The recorder is held by this screen, so its delegate holds the screen weakly; a report that
    // comes after the screen is gone does nothing.
    std::weak_ptr<AudioRecorderViewController> weak =
        std::static_pointer_cast<AudioRecorderViewController>(shared_from_this());
    platform::AudioRecorderDelegate delegate;
    delegate.audioRecorderDidFinishRecording = [weak](platform::AudioRecorder&, bool ok) {
      if (auto self = weak.lock()) self->audioRecorderDidFinishRecording(ok);
    };
    delegate.audioRecorderEncodeErrorDidOccur = [weak](platform::AudioRecorder&,
                                                       const base::Error& error) {
      if (auto self = weak.lock()) self->audioRecorderEncodeErrorDidOccur(error);
    };
    avRecorder_->setDelegate(std::move(delegate));
    avRecorder_->prepareToRecord();
    recordButton_->setEnabled(true);
    doneButton_->setEnabled(true);
    return;
  }
  container::containerLog("AudioRecorderViewController: " + made.error().localizedDescription());
  avRecorder_.reset();
  // Replaces the initial 3, so that the page hears of a failure and not of a user who left without
  // recording.
  errorCode_ = 0;
  // The screen is loaded before it is presented: it closes once the presentation is done.
  if (services_.mainRunLoop) {
    std::weak_ptr<AudioRecorderViewController> weak =
        std::static_pointer_cast<AudioRecorderViewController>(shared_from_this());
    closing_ = services_.mainRunLoop->postDelayed(platform::Duration::zero(), [weak] {
      if (auto self = weak.lock()) self->dismissAudioView();
    });
  }
}

// Only tells the host that the screen is out of use; dismissAudioView does so as well, so the host
// can hear it more than once.
void AudioRecorderViewController::viewDidUnload() { captureCommand_.setInUse(false); }

// The result carries status OK even for an error: the Error kind is what routes the code to the
// page's error callback.
AudioRecorderViewController::PendingAnswer AudioRecorderViewController::errorAnswer(
    uint64_t code) const {
  return {PluginResult::resultWithStatusMessageToErrorObject(CommandStatus::OK,
                                                             static_cast<int32_t>(code)),
          container::AnswerKind::Error};
}

// Toggles on the recorder's own state, not on a flag kept here. Does nothing when no recorder
// could be made or the screen has closed.
void AudioRecorderViewController::processButton() {
  if (!avRecorder_) return;
  if (!avRecorder_->isRecording()) {
    recordButton_->setImagePath(stopRecordImage_);
    recordButton_->setAccessibilityTraits(recordButton_->accessibilityTraits() & ~kTraitButton);
    recordingView_->setHidden(false);
    // One claim is held for each recording: stopRecordingCleanup gives it back, so a second
    // recording has to take it anew. A null claim means another recording holds it, and the start
    // fails with the busy reason.
    if (!claim_) claim_ = RecordingClaim::take();
    base::Status ready;
    if (!claim_) {
      ready = base::Error::withDescription(platform::kAudioRecorderErrorDomain, 4,
                                           RecordingClaim::kBusyReason);
    } else if (avSession_) {
      ready = avSession_->setCategory(platform::kAudioSessionCategoryRecord);
    }
    // The session is activated only once its category has been accepted; the first failure is the
    // one logged.
    if (ready.ok() && avSession_) ready = avSession_->setActive(true);
    if (!ready.ok()) {
      container::containerLog("AudioRecorderViewController: " +
                              ready.error().localizedDescription());
      errorCode_ = 0;
      dismissAudioView();
    } else {
      if (duration_) {
        isTimed_ = true;
        avRecorder_->recordForDuration(*duration_);
      } else {
        avRecorder_->record();
      }
      timerLabel_->setText("0:00");
      std::weak_ptr<AudioRecorderViewController> weak =
          std::static_pointer_cast<AudioRecorderViewController>(shared_from_this());
      timer_ = services_.mainRunLoop->repeating(platform::seconds(kTimerInterval), [weak] {
        if (auto self = weak.lock()) self->updateTime();
      });
      // Done stays off while recording, so the user cannot leave before the recorder's report has
      // stored an answer; stopRecordingCleanup turns it on again.
      doneButton_->setEnabled(false);
    }
    post(platform::AccessibilityNotification::LayoutChanged);
  } else {
    // Cleared before stop(), since the report can arrive from inside that call and
    // stopRecordingCleanup reads the flag to decide whether the time limit ended the recording.
    isTimed_ = false;
    // The recorder reports the end of the recording, from inside stop() or once the samples
    // still on their way are in the file.
    std::shared_ptr<platform::AudioRecorder> recorder = avRecorder_;
    // The local pointer keeps the recorder alive through the call: a report from inside stop() may
    // close the screen, which drops avRecorder_.
    recorder->stop();
  }
}

void AudioRecorderViewController::updateTime() {
  if (!avRecorder_) return;
  // The cast drops the fraction, so 59.9 seconds still shows as "0:59".
  timerLabel_->setText(formatTime(static_cast<int32_t>(avRecorder_->currentTime())));
}

// Minutes are not split into hours: 5 gives "0:05", 60 gives "1:00" and 3725 gives "62:05".
std::string AudioRecorderViewController::formatTime(int32_t seconds) {
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "0:%02d", seconds);
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
  }
  return text;
}

// Stores the answer but leaves the screen open; it goes out when the user presses Done. A later
// recording's report replaces it.
void AudioRecorderViewController::audioRecorderDidFinishRecording(bool successfully) {
  timer_.reset();
  stopRecordingCleanup();
  // A file holding no sound (only the header the recorder writes first) is no recording.
  struct stat info {};
  // The size is read through the kept descriptor, so it is that of the file the recorder wrote,
  // whatever its name now points to. 44 bytes count as empty, 45 as a recording, and a failed
  // fstat as empty.
  if (successfully && (::fstat(recordingFile_.get(), &info) != 0 || info.st_size <= 44)) {
    container::containerLog("AudioRecorderViewController: the recording holds no sound.");
    successfully = false;
  }
  if (!successfully) {
    answer_ = errorAnswer(0);
    return;
  }
  base::DictionaryRef record =
      captureCommand_.mediaDictionaryFromPath(recordingPath_.string(), "audio/wav");
  // None for a path the page could not be given as it is.
  if (!record) {
    answer_ = errorAnswer(0);
    return;
  }
  // The page's function receives a list, so the single record is wrapped in an array.
  base::ArrayRef records = base::Array::make();
  records->append(base::Value(record));
  answer_ = PendingAnswer{
      PluginResult::resultWithStatus(CommandStatus::OK, base::Value(records), kCastMediaFile),
      container::AnswerKind::Success};
}

void AudioRecorderViewController::audioRecorderEncodeErrorDidOccur(const base::Error& error) {
  container::containerLog("AudioRecorderViewController: " + error.localizedDescription());
  timer_.reset();
  stopRecordingCleanup();
  // Set after the cleanup, because stopping the recorder there can report a finished recording and
  // store an answer of its own; the error has to win.
  answer_ = errorAnswer(0);
  dismissAudioView();
}

void AudioRecorderViewController::stopRecordingCleanup() {
  // After a normal end the recorder has already stopped; an encoding error can arrive while it is
  // still running. The local pointer again outlasts whatever a report from inside stop() releases.
  if (avRecorder_ && avRecorder_->isRecording()) {
    std::shared_ptr<platform::AudioRecorder> recorder = avRecorder_;
    recorder->stop();
  }
  recordButton_->setImagePath(recordImage_);
  recordButton_->setAccessibilityTraits(recordButton_->accessibilityTraits() | kTraitButton);
  recordingView_->setHidden(true);
  doneButton_->setEnabled(true);
  claim_.reset();
  if (avSession_) {
    // Errors at the end of a recording change nothing for the user.
    (void)avSession_->setCategory(platform::kAudioSessionCategoryPlayAndRecord);
    (void)avSession_->setActive(false);
  }
  // With a limit of 10 seconds, a recording that runs out is announced, while one stopped by hand
  // at 4 has isTimed_ cleared by processButton and only posts the layout change.
  if (duration_ && isTimed_) {
    // The time limit ended the recording: announced once the screen has settled.
    std::weak_ptr<AudioRecorderViewController> weak =
        std::static_pointer_cast<AudioRecorderViewController>(shared_from_this());
    announcement_ = services_.mainRunLoop->postDelayed(platform::seconds(0.5), [weak] {
      if (auto self = weak.lock()) {
        self->post(platform::AccessibilityNotification::Announcement,
                   localized("timed recording complete"));
      }
    });
  } else {
    post(platform::AccessibilityNotification::LayoutChanged);
  }
}

void AudioRecorderViewController::cancelCapture() {
  if (closed_) return;
  // Overwrites the answer of a recording already finished. The check above keeps this from
  // touching an answer that has been sent.
  answer_ = errorAnswer(3);
  dismissAudioView();
}

void AudioRecorderViewController::dismissAudioView() {
  if (closed_) return;
  // Set before anything else, so that a call coming back in while the presenter or the host is
  // being told returns at once and the page is not answered twice.
  closed_ = true;
  closing_.reset();
  // Kept alive until the answer is out, whoever held the screen.
  std::shared_ptr<ViewController> self = shared_from_this();
  if (std::shared_ptr<platform::ViewController> presenter =
          captureCommand_.captureViewController()) {
    presenter->dismissModalViewControllerAnimated(true);
  }
  // An answer left by a finished recording, an encoding error or a cancel stands. Otherwise the
  // code is 3 if nothing was recorded, or 0 after the recorder or session failed.
  if (!answer_) answer_ = errorAnswer(errorCode_);
  // The delegate goes before the recorder, so a recording cut short here cannot report back and
  // change the answer.
  if (avRecorder_) avRecorder_->setDelegate({});
  avRecorder_.reset();
  claim_.reset();
  if (avSession_) {
    (void)avSession_->setCategory(platform::kAudioSessionCategoryPlayAndRecord);
    (void)avSession_->setActive(false);
  }
  // The host is told the screen is free before the answer goes out, so a page that reacts by
  // starting another capture does not find it still in use.
  captureCommand_.setInUse(false);
  post(platform::AccessibilityNotification::ScreenChanged);
  captureCommand_.answerCapture(callbackId_, answer_->result, answer_->kind);
}

}  // namespace portico::plugins
