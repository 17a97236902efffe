#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "container/PTPlugin.h"
#include "plugins/common/PTAudioFile.h"

namespace portico::platform {
class AudioSession;
}

namespace portico::plugins {

// The page's media objects (service "com.portico.media"): plays sound files from the web folder,
// the Documents folder ("documents://name"), the file system or an "http://" address, and records
// sound into a file. The page names each media object by an id of its own; the plug-in keeps one
// PTAudioFile per id. Outcomes reach the page as calls of "Portico.Media.onStatus(id, kind,
// value)" (kind 1 state, 2 duration, 3 position, 9 error); prepare and getCurrentPosition also
// answer their callback id. Main thread only.
class PTSound : public container::PTPlugin {
 public:
  // Seconds a network source may take to arrive.
  static constexpr double kNetworkSourceTimeout = 30;

  explicit PTSound(const container::PluginContext& context);
  ~PTSound() override;

  // Actions: arguments[0] callback id, [1] media id, [2] source, [3] position in milliseconds.
  void play(base::Array& arguments, base::Dictionary& options);
  void prepare(base::Array& arguments, base::Dictionary& options);
  void stop(base::Array& arguments, base::Dictionary& options);
  void pause(base::Array& arguments, base::Dictionary& options);
  void seekTo(base::Array& arguments, base::Dictionary& options);
  void release(base::Array& arguments, base::Dictionary& options);
  void getCurrentPosition(base::Array& arguments, base::Dictionary& options);
  void startAudioRecord(base::Array& arguments, base::Dictionary& options);
  void stopAudioRecord(base::Array& arguments, base::Dictionary& options);

  // The URL text a source resolves to (file URL or "http://" URL); nothing when it names nothing
  // usable.
  std::optional<std::string> urlForResource(std::string_view source);
  // The record of `mediaId`, made from `source` when there is none (reporting an error to the
  // page and answering null when it cannot be).
  std::shared_ptr<PTAudioFile> audioFileForResource(const base::Value* source,
                                                    const std::string& mediaId);
  // Sets up the record's player; true when that FAILED.
  bool prepareToPlay(PTAudioFile& audioFile, const std::string& mediaId);
  // Always true: fetches the shared audio session on first need.
  bool hasAudioSession();
  // The media error text: {"code":<code>,"message":<message>}.
  static std::string createMediaErrorWithCode(unsigned code, std::string_view message);

  // Delegate reports of players and recorders.
  void audioPlayerDidFinishPlaying(platform::AudioPlayer& player, bool successfully);
  void audioRecorderDidFinishRecording(platform::AudioRecorder& recorder, bool successfully);

  void onMemoryWarning() override;

  // The record of `mediaId`, or null.
  std::shared_ptr<PTAudioFile> audioFile(const std::string& mediaId) const;

 private:
  void writeState(const std::string& mediaId, int state);
  void writeError(const std::string& mediaId, unsigned code, std::string_view message = {});
  void finished(const std::string& mediaId, bool successfully, const char* what);

  std::unique_ptr<std::map<std::string, std::shared_ptr<PTAudioFile>>> soundCache_;
  std::shared_ptr<platform::AudioSession> avSession_;
};

}  // namespace portico::plugins
