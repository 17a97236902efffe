#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "container/PTPlugin.h"
#include "container/PluginResult.h"
#include "platform/runloop/WeakFactory.h"
#include "plugins/common/ConfinedFile.h"
#include "plugins/common/RecordingClaim.h"

namespace portico::platform {
class AudioRecorder;
class OperationQueue;
}  // namespace portico::platform

namespace portico::plugins {

// Records one clip at a time into a new numbered file of the temporary folder ("audio_001.wav",
// ...) and tells the page the file's path (service "com.portico.audiorecorder"). Every answer is
// the text {"audiofile":<path>,"result":<outcome>} in one shared result that keeps its callback,
// so the start call's callback also receives the later finish report. A stop is answered once the
// recording has ended and its file is complete, after that report. A start while recording is
// refused to the new caller, finally. The recording belongs to the document that started it (the
// page's or a frame's): only that document's stop stops it (another document is answered as if
// nothing recorded), and it ends with that document, its file completed with what it holds and
// nobody answered; the next document may record at once. deleteRecordFiles empties the temporary
// folder on a worker and answers once it is done; it removes only what was there when it was
// asked for: a start asked for meanwhile waits for that answer (and so do the calls after it, in
// their order), so its new file is never the worker's to remove; a waiting call whose document
// has ended by then is dropped. Main thread only.
class KAudioRecorder : public container::PTPlugin {
 public:
  explicit KAudioRecorder(const container::PluginContext& context);
  ~KAudioRecorder() override;

  // Actions: arguments[0] is the callback id.
  void startRecord(base::Array& arguments, base::Dictionary& options);
  void stopRecord(base::Array& arguments, base::Dictionary& options);
  void deleteRecordFiles(base::Array& arguments, base::Dictionary& options);

  // Delegate reports of the recorder.
  void audioRecorderDidFinishRecording(platform::AudioRecorder& recorder, bool successfully);
  void audioRecorderEncodeErrorDidOccur(platform::AudioRecorder& recorder,
                                        const base::Error& error);

  const std::string& callbackId() const { return callbackId_; }
  platform::AudioRecorder* recorder() const { return recorder_.get(); }
  const std::string& currentAudioFilePath() const { return currentAudioFilePath_; }

 private:
  // Puts the reply text in the shared result and sends it to `callbackId`, keeping the page's
  // callback unless `keepCallback` is false (an answer nothing else follows).
  void answer(std::string_view audioFile, std::string_view outcome, bool success,
              std::string_view callbackId, bool keepCallback = true);
  std::filesystem::path temporaryDirectory() const;
  // The actions' work, for the call of `callbackId` that `caller` made.
  void start(const container::Caller& caller, const std::string& callbackId);
  void stop(const container::Caller& caller, const std::string& callbackId);
  void deleteFiles(const std::string& callbackId);
  // Runs the calls that waited for the deletions, in their order, until one is a deletion again.
  void runWaitingCalls();
  // Answers the stop calls waiting for the recording's end and releases the recorder.
  void answerStops();
  // The recording's document has ended: the recording ends, its file completed with what it
  // holds, and nobody is answered.
  void endWithDocument();
  // Lets go of the recorder, its file and the claim.
  void releaseRecorder();

  std::string callbackId_;
  container::Caller recordingCaller_;  // who started recorder_
  std::shared_ptr<platform::AudioRecorder> recorder_;
  FileDescriptor recordingFile_;           // the file recorder_ writes, opened once
  std::unique_ptr<RecordingClaim> claim_;  // held while recorder_ records
  container::DocumentTie recordingTie_;    // ends recorder_ with the starter's document
  std::vector<std::string> stopCalls_;     // callback ids of stops waiting for the recording's end
  std::string currentAudioFilePath_;
  container::PluginResult result_;
  std::unique_ptr<platform::OperationQueue> emptier_;  // made on the first deleteRecordFiles
  size_t deletesPending_ = 0;  // deletions asked of the worker and not answered yet
  // Calls that wait for the pending deletions: a start, and every call after a waiting one.
  enum class Action { kStart, kStop, kDelete };
  struct WaitingCall {
    Action action;
    std::string callbackId;
    container::Caller caller;
  };
  std::deque<WaitingCall> waiting_;
  platform::WeakFactory<KAudioRecorder> weak_{this};  // last: goes first
};

}  // namespace portico::plugins
