#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "container/PTPlugin.h"
#include "platform/net/URLLoader.h"
#include "plugins/common/ConfinedFile.h"
#include "plugins/common/PTAudioFile.h"
#include "plugins/common/RecordingClaim.h"

namespace portico::platform {
class AudioSession;
}

namespace portico::plugins {

// The page's media objects (service "com.portico.media"): plays sound files from the web folder,
// the Documents folder ("documents://name"), the temporary folder or an "http://" address, and
// records sound into a file of the Documents or temporary folder. A page names files only inside
// those folders (links resolved, by whole path components): recording never writes anywhere else
// and never through a link at the file's own name, and playing reads nothing else. The page names
// each media object by an id of its own; the plug-in keeps one PTAudioFile per id. Outcomes reach
// the page as calls of "Portico.Media.onStatus(id, kind, value)" (kind 1 state, 2 duration, 3
// position, 9 error); prepare and getCurrentPosition also answer their callback id. A network
// source loads in the background while the main loop runs on; its play or prepare is reported
// once it has arrived. A file is opened once inside its folder without following links
// (ConfinedFile.h): a sound is read through that descriptor (a FIFO or a device is refused at
// once), and a recording is written into the file so opened, which must have one name. One
// recording runs at a time in the process (RecordingClaim); a recording that ends without a
// sample in its file is reported as failed. Main thread only.
class PTSound : public container::PTPlugin {
 public:
  // Seconds a network source may take to arrive (it loads in the background).
  static constexpr double kNetworkSourceTimeout = 30;
  // The largest sound file read for playing.
  static constexpr uint64_t kSoundFileLimit = uint64_t{64} << 20;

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
  // usable: a file path that is not absolute, or lies (links resolved) outside the web, Documents
  // and temporary folders.
  std::optional<std::string> urlForResource(std::string_view source);
  // The record of `mediaId`, made from `source` when there is none (reporting an error to the
  // page and answering null when it cannot be).
  std::shared_ptr<PTAudioFile> audioFileForResource(const base::Value* source,
                                                    const std::string& mediaId);
  // Sets up the record's player from its file; true when that FAILED. A network source is not
  // set up here (it loads in the background): that is a failure too.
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
  // Whether the network source of `mediaId` is still loading.
  bool isLoading(const std::string& mediaId) const { return loads_.contains(mediaId); }

 private:
  // A network source on its way, and what waits for it.
  struct NetworkLoad {
    std::shared_ptr<PTAudioFile> record;
    std::unique_ptr<platform::net::URLConnection> connection;
    int statusCode = 0;
    base::Bytes data;
    std::optional<int64_t> playLoops;            // play once set up, with this loop count
    std::optional<std::string> prepareCallback;  // the prepare call that started the load
  };

  void writeState(const std::string& mediaId, int state);
  void writeError(const std::string& mediaId, unsigned code, std::string_view message = {});
  // A sound ended playing or recording: the "stopped" state, or error 3 with `reason`.
  void finished(const std::string& mediaId, bool successfully, const char* what,
                std::string_view reason = {});
  // Category playback and an active session; false (logged) when the session refuses.
  bool activatePlayback();
  // Gives the record the player `made`; true when that FAILED (logged, session deactivated).
  bool setUpPlayer(PTAudioFile& audioFile, const std::string& mediaId,
                   base::Result<std::unique_ptr<platform::AudioPlayer>> made);
  // Starts loading the record's network source for `mediaId`; null (logged) when the session
  // cannot be activated.
  NetworkLoad* startNetworkLoad(const std::shared_ptr<PTAudioFile>& record,
                                const std::string& mediaId);
  // The network load of `mediaId` ended: sets up the player and answers what waited.
  void networkLoadEnded(const std::string& mediaId, std::optional<base::Error> failure);
  void startPlaying(PTAudioFile& record, const std::string& mediaId, int64_t loops);
  // The path to record into for the record's URL, or nothing when it may not be written.
  std::optional<std::string> recordingPath(const PTAudioFile& record) const;
  // A player of the sound file at `path`, read through a confined descriptor.
  base::Result<std::unique_ptr<platform::AudioPlayer>> playerForFile(const std::string& path);

  // The file a recorder writes into and the process's recording claim, while it records.
  struct Recording {
    FileDescriptor folder;  // the file's folder, opened inside the root
    FileDescriptor file;
    std::unique_ptr<RecordingClaim> claim;
  };

  std::string webPath_, documentsPath_, temporaryPath_;  // normalised roots
  std::unique_ptr<std::map<std::string, std::shared_ptr<PTAudioFile>>> soundCache_;
  std::shared_ptr<platform::AudioSession> avSession_;
  std::map<std::string, std::unique_ptr<NetworkLoad>> loads_;  // by media id
  std::map<const platform::AudioRecorder*, Recording> recordings_;
};

}  // namespace portico::plugins
