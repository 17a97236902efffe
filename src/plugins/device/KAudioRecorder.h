#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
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
}

namespace portico::plugins {

// Records one clip at a time into a new numbered file of the temporary folder ("audio_001.wav",
// ...) and tells the page the file's path (service "com.portico.audiorecorder"). Every answer is
// the text {"audiofile":<path>,"result":<outcome>} in one shared result that keeps its callback,
// so the start call's callback also receives the later finish report. A stop is answered once the
// recording has ended and its file is complete, after that report. A start while recording is
// refused to the new caller, finally. deleteRecordFiles empties the temporary folder on a worker
// and answers once it is done. Main thread only.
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
  // Answers the stop calls waiting for the recording's end and releases the recorder.
  void answerStops();

  std::string callbackId_;
  std::shared_ptr<platform::AudioRecorder> recorder_;
  FileDescriptor recordingFile_;           // the file recorder_ writes, opened once
  std::unique_ptr<RecordingClaim> claim_;  // held while recorder_ records
  std::vector<std::string> stopCalls_;     // callback ids of stops waiting for the recording's end
  std::string currentAudioFilePath_;
  container::PluginResult result_;
  std::unique_ptr<platform::OperationQueue> emptier_;  // made on the first deleteRecordFiles
  platform::WeakFactory<KAudioRecorder> weak_{this};   // last: goes first
};

}  // namespace portico::plugins
