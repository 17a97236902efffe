#include "plugins/device/KAudioRecorder.h"

#include <sys/stat.h>

#include "base/Log.h"
#include "container/ContainerLog.h"
#include "container/json/JSON.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/AudioRecorder.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "plugins/common/NumberedTemporaryFile.h"
#include "plugins/common/PageFileNames.h"
#include "plugins/common/PageOptions.h"
#include "plugins/device/CallerWatches.h"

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
  // No answer comes after this; the queue's destructor then waits for a running removal.
  weak_.invalidate();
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
  // A new file made now could be among what a pending deletion removes.
  if (deletesPending_ > 0 || !waiting_.empty()) {
    waiting_.push_back({Action::kStart, textArgument(arguments, 0), caller()});
    return;
  }
  start(caller(), textArgument(arguments, 0));
}

void KAudioRecorder::stopRecord(base::Array& arguments, base::Dictionary&) {
  if (!waiting_.empty()) {
    waiting_.push_back({Action::kStop, textArgument(arguments, 0), caller()});
    return;
  }
  stop(caller(), textArgument(arguments, 0));
}

void KAudioRecorder::deleteRecordFiles(base::Array& arguments, base::Dictionary&) {
  if (!waiting_.empty()) {
    waiting_.push_back({Action::kDelete, textArgument(arguments, 0), caller()});
    return;
  }
  deleteFiles(textArgument(arguments, 0));
}

void KAudioRecorder::runWaitingCalls() {
  while (deletesPending_ == 0 && !waiting_.empty()) {
    WaitingCall call = std::move(waiting_.front());
    waiting_.pop_front();
    // The call of a document that has ended meanwhile is dropped: nobody would hear it.
    if (call.caller.ended()) continue;
    switch (call.action) {
      case Action::kStart:
        start(call.caller, call.callbackId);
        break;
      case Action::kStop:
        stop(call.caller, call.callbackId);
        break;
      case Action::kDelete:
        deleteFiles(call.callbackId);
        break;
    }
  }
}

void KAudioRecorder::start(const container::Caller& caller, const std::string& callbackId) {
  // A document that has ended records nothing.
  if (caller.ended()) return;
  if (recorder_) {
    // The refusal belongs to the call refused, and is all that call will hear; the running
    // recording's start call keeps waiting for its own finish report.
    answer(currentAudioFilePath_, "last recording not stopped", false, callbackId, false);
    return;
  }
  callbackId_ = callbackId;
  recordingCaller_ = caller;
  claim_ = RecordingClaim::take();
  if (!claim_) {
    answer("", RecordingClaim::kBusyReason, false, callbackId_);
    return;
  }
  // The page is told the recording's path; one that is no UTF-8 would reach it as another path.
  if (!isNameForPage(temporaryDirectory().string())) {
    claim_.reset();
    answer("", "The temporary folder's path is not UTF-8.", false, callbackId_);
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
  recordingTie_ = tieToCaller(recordingCaller_, [this] { endWithDocument(); });
  answer(currentAudioFilePath_, "started", true, callbackId_);
}

void KAudioRecorder::stop(const container::Caller& caller, const std::string& callbackId) {
  // Only the document that started the recording stops it: for another, nothing records.
  if (!recorder_ || caller != recordingCaller_) {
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

void KAudioRecorder::endWithDocument() {
  if (!recorder_) return;
  container::containerLog("The recording " + currentAudioFilePath_ +
                          " ended: its document has gone.");
  // The stops waiting for it were that document's: nobody hears them.
  stopCalls_.clear();
  // A recorder that goes completes its file with what it holds and reports nothing.
  recorder_->setDelegate({});
  releaseRecorder();
}

void KAudioRecorder::answerStops() {
  if (stopCalls_.empty()) return;
  std::vector<std::string> calls;
  calls.swap(stopCalls_);
  for (const std::string& call : calls) answer(currentAudioFilePath_, "stopped", true, call);
  // The recorder may be in its own report: it allows being destroyed there.
  releaseRecorder();
}

void KAudioRecorder::releaseRecorder() {
  recordingTie_.reset();
  recorder_.reset();
  recordingFile_ = FileDescriptor();
  claim_.reset();
}

void KAudioRecorder::deleteFiles(const std::string& callbackId) {
  const platform::Sandbox& sandbox = context().sandbox();
  // Only a home the application made is its own to empty; the page is answered all the same.
  std::optional<platform::Sandbox> home;
  if (sandbox.isMarkedHome()) {
    home.emplace(sandbox);
  } else {
    container::containerLog("The temporary folder is kept: " + sandbox.homeDirectory().string() +
                            " is not marked as the application's home.");
  }
  // The page can fill the folder, so it is emptied on a worker, as the home's tidying empties
  // it: links are removed, never followed, a folder swapped for a link meanwhile is never
  // entered, and nothing of another mount is touched. Failures are not the page's to hear.
  if (!emptier_) {
    emptier_ = std::make_unique<platform::OperationQueue>("KAudioRecorder deletes");
    emptier_->setMaxConcurrentOperationCount(1);
  }
  platform::RunLoop* loop = &context().mainRunLoop();
  ++deletesPending_;
  auto answerDone = weak_.bind([](KAudioRecorder& self, const std::string& id) {
    self.answerCall(
        id, container::PluginResult::resultWithStatus(container::CommandStatus::OK, base::Value()),
        container::AnswerKind::Success, container::Answer::Now);
    --self.deletesPending_;
    self.runWaitingCalls();
  });
  emptier_->addOperationWithBlock([loop, home, callbackId, answerDone]() mutable {
    if (home && home->emptyTemporaryDirectory().failed > 0) {
      base::log("Some entries of the temporary folder could not be removed.");
    }
    loop->post([answerDone, callbackId]() mutable { answerDone(callbackId); });
  });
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
