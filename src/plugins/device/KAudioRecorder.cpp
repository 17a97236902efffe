#include "plugins/device/KAudioRecorder.h"

#include <sys/stat.h>

#include "base/Log.h"
#include "container/ContainerLog.h"
#include "container/ContainerResources.h"
#include "container/json/JSON.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/AudioRecorder.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "plugins/common/NumberedTemporaryFile.h"
#include "plugins/common/PageOptions.h"

namespace portico::plugins {

KAudioRecorder::KAudioRecorder(const container::PluginContext& context)
    : PTPlugin(context),
      result_(container::PluginResult::resultWithStatus(container::CommandStatus::OK)) {
  result_.setKeepCallback(true);
  registerAction("startRecord", &KAudioRecorder::startRecord);
  registerAction("stopRecord", &KAudioRecorder::stopRecord);
  registerAction("deleteRecordFiles", &KAudioRecorder::deleteRecordFiles);
}

KAudioRecorder::~KAudioRecorder() {
  if (recorder_) recorder_->setDelegate({});
}

std::filesystem::path KAudioRecorder::temporaryDirectory() const {
  return context().sandbox().temporaryDirectory().lexically_normal();
}

void KAudioRecorder::answer(std::string_view audioFile, std::string_view outcome, bool success,
                            std::string_view callbackId, bool keepCallback) {
  // Both texts are escaped as JSON string content, so a path with a quote keeps the reply JSON.
  base::DictionaryRef reply = base::Dictionary::make();
  reply->set("audiofile", std::string(audioFile));
  reply->set("result", std::string(outcome));
  base::Result<std::string> text = container::json::JSONString(base::Value(reply));
  result_.setMessage(base::Value(text.ok() ? *text : std::string()));
  result_.setKeepCallback(keepCallback);
  answerCall(callbackId, result_,
             success ? container::AnswerKind::Success : container::AnswerKind::Error,
             container::Answer::Now);
  result_.setKeepCallback(true);
}

void KAudioRecorder::startRecord(base::Array& arguments, base::Dictionary&) {
  if (recorder_) {
    // The refusal belongs to the call refused, and is all that call will hear; the running
    // recording's start call keeps waiting for its own finish report.
    answer(currentAudioFilePath_, "last recording not stopped", false, textArgument(arguments, 0),
           false);
    return;
  }
  callbackId_ = textArgument(arguments, 0);
  claim_ = RecordingClaim::take();
  if (!claim_) {
    answer("", RecordingClaim::kBusyReason, false, callbackId_);
    return;
  }
  // The name is taken by creating the file, so two recordings never share one; the descriptor
  // kept tells what the recording holds when it ends.
  auto file = createNumberedTemporaryFile(temporaryDirectory(), "audio_", ".wav");
  if (!file) {
    claim_.reset();
    answer(temporaryDirectory().string() + "/audio_001.wav",
           "The temporary folder cannot be written.", false, callbackId_);
    return;
  }
  currentAudioFilePath_ = file->first.string();
  recordingFile_ = std::move(file->second);
  container::containerLog(currentAudioFilePath_);
  std::optional<std::filesystem::path> microphone;
  if (const std::shared_ptr<platform::DeviceProfile>& device = context().platform.deviceProfile) {
    microphone = device->pathValue("microphone");
  }
  // The recorder writes into the file made here, whatever is at its name by then.
  base::Result<std::unique_ptr<platform::AudioRecorder>> made =
      platform::AudioRecorder::createWithDescriptor(recordingFile_.get(), currentAudioFilePath_,
                                                    nullptr, context().platform.mainRunLoop,
                                                    microphone);
  if (!made.ok()) {
    claim_.reset();
    recordingFile_ = FileDescriptor();
    answer(currentAudioFilePath_, made.error().localizedDescription(), false, callbackId_);
    return;
  }
  recorder_ = std::move(made).value();
  platform::AudioRecorderDelegate delegate;
  delegate.audioRecorderDidFinishRecording = [this](platform::AudioRecorder& r, bool ok) {
    audioRecorderDidFinishRecording(r, ok);
  };
  delegate.audioRecorderEncodeErrorDidOccur = [this](platform::AudioRecorder& r,
                                                     const base::Error& error) {
    audioRecorderEncodeErrorDidOccur(r, error);
  };
  recorder_->setDelegate(std::move(delegate));
  recorder_->prepareToRecord();
  recorder_->record();
  answer(currentAudioFilePath_, "started", true, callbackId_);
}

void KAudioRecorder::stopRecord(base::Array& arguments, base::Dictionary&) {
  const std::string callbackId = textArgument(arguments, 0);
  if (!recorder_) {
    answer("null", "no file need to be stopped", true, callbackId);
    return;
  }
  // Kept alive through its own finish report, which goes to the start call.
  std::shared_ptr<platform::AudioRecorder> recorder = recorder_;
  stopCalls_.push_back(callbackId);
  if (recorder->isRecording()) recorder->stop();
  // A recording from the sound input ends once its last samples are in the file: the stop is
  // answered after the finish report then, when the file is complete.
  if (!recorder->isRecording()) answerStops();
}

void KAudioRecorder::answerStops() {
  if (stopCalls_.empty()) return;
  std::vector<std::string> calls;
  calls.swap(stopCalls_);
  for (const std::string& call : calls) answer(currentAudioFilePath_, "stopped", true, call);
  // The recorder may be in its own report: it allows being destroyed there.
  recorder_.reset();
  recordingFile_ = FileDescriptor();
  claim_.reset();
}

void KAudioRecorder::deleteRecordFiles(base::Array& arguments, base::Dictionary&) {
  // Every entry of the temporary folder goes; links are removed, never followed.
  context().resources()->clearTemporaryDirectory();
  answerCall(textArgument(arguments, 0),
             container::PluginResult::resultWithStatus(container::CommandStatus::OK, base::Value()),
             container::AnswerKind::Success, container::Answer::Now);
}

void KAudioRecorder::audioRecorderDidFinishRecording(platform::AudioRecorder&, bool successfully) {
  // A file holding no sound (only the header the recorder writes first) is no recording.
  struct stat info {};
  if (successfully && (::fstat(recordingFile_.get(), &info) != 0 || info.st_size <= 44)) {
    container::containerLog("The recording " + currentAudioFilePath_ + " holds no sound.");
    successfully = false;
  }
  claim_.reset();
  answer(currentAudioFilePath_, successfully ? "finished" : "error", successfully, callbackId_);
  answerStops();
}

void KAudioRecorder::audioRecorderEncodeErrorDidOccur(platform::AudioRecorder&,
                                                      const base::Error& error) {
  claim_.reset();
  answer(currentAudioFilePath_, error.localizedDescription(), false, callbackId_);
  answerStops();
}

}  // namespace portico::plugins
