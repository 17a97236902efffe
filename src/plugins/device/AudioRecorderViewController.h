#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/PluginResult.h"
#include "platform/Geometry.h"
#include "platform/Platform.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/ViewController.h"
#include "plugins/common/ConfinedFile.h"
#include "plugins/common/RecordingClaim.h"

namespace portico::platform {
class AudioRecorder;
class AudioSession;
class ImageView;
class Label;
class Timer;
}  // namespace portico::platform

namespace portico::plugins {

// The page function that turns the records of captured files into the page's MediaFile objects:
// capture results are answered through it.
inline constexpr const char* kCastMediaFile = "navigator.device.capture._castMediaFile";

// What the recording screen needs of the media capture plug-in that opens it.
class AudioCaptureHost {
 public:
  virtual ~AudioCaptureHost() = default;
  // The media-file record of the file at `path` with the MIME type `type`.
  virtual base::DictionaryRef mediaDictionaryFromPath(const std::string& path,
                                                      const std::string& type) = 0;
  // Answers the page's call `callbackId` at once with `result` through its `kind` callback.
  virtual void answerCapture(std::string_view callbackId, const container::PluginResult& result,
                             container::AnswerKind kind) = 0;
  // The controller the screen is presented over; null without one.
  virtual std::shared_ptr<platform::ViewController> captureViewController() const = 0;
  // The screen is shown (true) or has closed (false).
  virtual void setInUse(bool inUse) = 0;
};

// A push button showing an image (Button::imagePath, the file shown for the normal state) with
// accessibility traits: the record button of the recording screen.
class ImageButton : public platform::Button {
 public:
  using platform::Button::Button;
  // Accessibility traits (UIAccessibilityTraits bits).
  uint64_t accessibilityTraits() const { return traits_; }
  void setAccessibilityTraits(uint64_t traits) { traits_ = traits; }

 private:
  uint64_t traits_ = 0;
};

// The full-screen recording screen of the media capture plug-in's captureAudio: it records one
// WAV file into the temporary folder ("audio_NNN.wav", the first free number), shows the elapsed
// time, stops by itself at an optional time limit and, when the user leaves with Done, sends the
// page one answer: a media-file record of the recording ("audio/wav"), or a capture error code (3
// when nothing was recorded, 0 when the recorder or the audio session failed). Its look comes
// from five images of "Capture.bundle" in the application's bundle; the layout follows their
// sizes, its pictures drawn at their own shape on the pictures' dark grey. Screen-reader users hear
// it through the application's accessibility notifications. Made with make(). Main thread only.
class AudioRecorderViewController : public platform::ViewController {
 public:
  // The five images, resource names without extension.
  static constexpr const char* kMicrophoneImage = "Capture.bundle/microphone";
  static constexpr const char* kControlsImage = "Capture.bundle/controls_bg";
  static constexpr const char* kRecordingImage = "Capture.bundle/recording_bg";
  static constexpr const char* kRecordButtonImage = "Capture.bundle/record_button";
  static constexpr const char* kStopButtonImage = "Capture.bundle/stop_button";
  // The screen's title.
  static constexpr const char* kTitle = "Audio Recording";
  // Seconds between updates of the elapsed time.
  static constexpr double kTimerInterval = 0.5;
  // The accessibility trait of a button (the screen's own traits on the record button).
  static constexpr uint64_t kTraitButton = 1ull << 0;

  // The screen for `command` (which must outlive it), with an optional time limit in seconds,
  // answering `callbackId`; it works with the platform `services`.
  static std::shared_ptr<AudioRecorderViewController> make(AudioCaptureHost& command,
                                                           std::optional<double> duration,
                                                           std::string callbackId,
                                                           platform::Platform services);
  AudioRecorderViewController(AudioCaptureHost& command, std::optional<double> duration,
                              std::string callbackId, platform::Platform services);
  ~AudioRecorderViewController() override;

  std::string className() const override { return "AudioRecorderViewController"; }

  void viewDidLoad() override;
  void viewDidUnload() override;
  // Lays the bands, the timer and the record button out for a screen of `size`: the bands across
  // its width, the controls band at its foot with the record button centred on it, and the
  // microphone band filling the height above (none where the screen is too short for more).
  void viewWillTransitionToSize(platform::Size size) override;

  // The record button's action: starts or stops recording.
  void processButton();
  // The Done button's action: closes the screen and sends the answer.
  void dismissAudioView();
  // Closes the screen as cancelled (its page has gone): a recording under way ends, its file
  // completed with what it holds, and the answer is the capture error 3 whatever was recorded.
  void cancelCapture();
  // Shows the recording time; called by the timer.
  void updateTime();
  // "0:SS" below a minute, else "M:SS".
  static std::string formatTime(int32_t seconds);
  // The common end of a recording.
  void stopRecordingCleanup();
  // Reports of the recorder.
  void audioRecorderDidFinishRecording(bool successfully);
  void audioRecorderEncodeErrorDidOccur(const base::Error& error);
  // True on the pad idiom.
  bool isIPad() const;
  // The image name for `name`: unchanged on every system version this runs on (4.0 and later);
  // before 4.0 the "~ipad.png" variant on a pad when it exists, else "<name>.png".
  std::string resolveImageResource(std::string_view name) const;

  // State, for the plug-in and tests.
  uint64_t errorCode() const { return errorCode_; }
  const std::string& callbackId() const { return callbackId_; }
  const std::optional<double>& duration() const { return duration_; }
  bool isTimed() const { return isTimed_; }
  // The answer the screen gives when it closes, once the recording has one.
  struct PendingAnswer {
    container::PluginResult result;
    container::AnswerKind kind;
  };
  const std::optional<PendingAnswer>& pendingAnswer() const { return answer_; }
  platform::AudioRecorder* avRecorder() const { return avRecorder_.get(); }
  const std::shared_ptr<platform::BarButtonItem>& doneButton() const { return doneButton_; }
  const std::shared_ptr<ImageButton>& recordButton() const { return recordButton_; }
  const std::shared_ptr<platform::View>& recordingView() const { return recordingView_; }
  const std::shared_ptr<platform::Label>& timerLabel() const { return timerLabel_; }

 private:
  void loadView();
  void layOut(platform::Size size);
  // The bundle path of an image resource and its size in points; none when missing.
  std::optional<std::filesystem::path> imagePath(std::string_view name) const;
  platform::Size imageSize(const std::optional<std::filesystem::path>& path) const;
  PendingAnswer errorAnswer(uint64_t code) const;
  void post(platform::AccessibilityNotification notification, std::string argument = {});

  AudioCaptureHost& captureCommand_;
  platform::Platform services_;
  uint64_t errorCode_ = 3;
  std::string callbackId_;
  std::optional<double> duration_;
  std::shared_ptr<platform::BarButtonItem> doneButton_;
  std::shared_ptr<platform::View> recordingView_;
  std::shared_ptr<platform::View> microphoneView_;
  std::shared_ptr<platform::View> controlsView_;
  // The images' sizes, which the layout follows.
  double microphoneHeight_ = 0;
  double controlsHeight_ = 0;
  double recordingHeight_ = 0;
  platform::Size recordSize_;
  std::shared_ptr<ImageButton> recordButton_;
  std::optional<std::string> recordImage_;
  std::optional<std::string> stopRecordImage_;
  std::shared_ptr<platform::Label> timerLabel_;
  std::shared_ptr<platform::AudioRecorder> avRecorder_;
  std::filesystem::path recordingPath_;    // the file avRecorder_ writes
  FileDescriptor recordingFile_;           // that file, opened once when it was made
  std::unique_ptr<RecordingClaim> claim_;  // held while recording
  std::shared_ptr<platform::AudioSession> avSession_;
  std::optional<PendingAnswer> answer_;
  std::unique_ptr<platform::Timer> timer_;
  std::unique_ptr<platform::Timer> announcement_;
  std::unique_ptr<platform::Timer> closing_;
  bool isTimed_ = false;
  bool closed_ = false;
};

}  // namespace portico::plugins
