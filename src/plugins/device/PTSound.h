#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "container/PTPlugin.h"
#include "platform/net/URLLoader.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/WeakFactory.h"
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
// position, 9 error); prepare and getCurrentPosition also answer their callback id. A player is
// set up in the background while the main loop runs on: a network source loads, a sound file is
// opened, read and decoded on a worker; the play or prepare that started the set-up is reported
// once it has ended. While it runs, a later play sets the loop count, a stop or pause cancels the
// play, and a release (or a memory warning) abandons the set-up: its result is dropped, and a
// prepare waiting for it is answered with the set-up error. A file is opened once inside its
// folder without following links (ConfinedFile.h): a sound is read through that descriptor (a
// FIFO or a device is refused without waiting), and a recording is written into the file so
// opened, which must have one name. One recording runs at a time in the process
// (RecordingClaim); a recording that ends without a sample in its file is reported as failed.
// A sound whose output cannot be made (error 4) or that stops on a failure (error 3) is reported
// with the player's reason as the message. A media object belongs to the document that named it
// (the page's or a frame's; two documents may use the same id for two objects), its outcomes
// reach that document only, and it goes with that document: its sound stops, its set-up is
// abandoned unanswered, and its recording ends, the file completed with what it holds (no
// report: nobody would hear it); another document's media go on. Main thread only.
class PTSound : public container::PTPlugin {
 public:
  // Seconds a network source may take to arrive (it loads in the background).
  static constexpr double kNetworkSourceTimeout = 30;
  // The largest sound read for playing, from a file or from a server.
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
  // The record of `mediaId` (a key: see mediaKey()), made from `source` when there is none
  // (reporting an error to the page and answering null when it cannot be, or when its document
  // has ended).
  std::shared_ptr<PTAudioFile> audioFileForResource(const base::Value* source,
                                                    const std::string& mediaId);
  // Always true: fetches the shared audio session on first need.
  bool hasAudioSession();
  // The media error text: {"code":<code>,"message":<message>}.
  static std::string createMediaErrorWithCode(unsigned code, std::string_view message);

  // Delegate reports of players and recorders.
  void audioPlayerDidFinishPlaying(platform::AudioPlayer& player, bool successfully);
  void audioRecorderDidFinishRecording(platform::AudioRecorder& recorder, bool successfully);

  void onMemoryWarning() override;

  // The key of the media object `caller` names `mediaId`: the id bound to the caller's document
  // as a callback id is (PageCallbackId.h), or the id itself for the container's own calls. Each
  // document's media ids are its own.
  static std::string mediaKey(const container::Caller& caller, std::string_view mediaId);
  // The record of the media object `mediaKey` (see mediaKey()), or null.
  std::shared_ptr<PTAudioFile> audioFile(const std::string& mediaKey) const;
  // Whether the player of `mediaKey` is still being set up (its source loading or being read).
  bool isLoading(const std::string& mediaKey) const { return loads_.contains(mediaKey); }

 private:
  // The caller whose media object `mediaKey` is: the document mediaKey() bound it to, or the
  // container.
  container::Caller callerOf(const std::string& mediaKey) const;
  // A player being set up in the background, and what waits for it. Destroying it cancels the
  // work: a network load stops, a file read not yet begun never runs, and the result of one
  // under way is dropped when it arrives.
  struct SourceLoad {
    ~SourceLoad();
    uint64_t serial = 0;  // tells this set-up's result from a later one's for the same media id
    std::shared_ptr<PTAudioFile> record;
    std::unique_ptr<platform::net::URLConnection> connection;  // a network source
    int statusCode = 0;
    base::Bytes data;
    std::shared_ptr<platform::Operation> read;   // the player being made on soundReaders_
    std::optional<int64_t> playLoops;            // play once set up, with this loop count
    std::optional<std::string> prepareCallback;  // the prepare call that started the load
  };

  // The media object `mediaId` (a key, as every media id below) goes with its document.
  void endWithDocument(const std::string& mediaId);
  // Forgets the record of `mediaId`.
  void forget(const std::string& mediaId);
  // Whether any media object plays.
  bool anythingPlays() const;
  // Reports to the document of the media object `mediaId`.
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
  // Starts setting up the record's player for `mediaId` from its source (a file or a network
  // address), in the background; null (logged) when the session cannot be activated, which is a
  // failed set-up.
  SourceLoad* prepareToPlay(const std::shared_ptr<PTAudioFile>& record, const std::string& mediaId);
  // Loads the record's network source into `load`; once it has arrived, it is decoded on the
  // worker.
  void startNetworkLoad(SourceLoad& load, const std::string& mediaId,
                        const platform::net::URL& url);
  // Runs `makePlayer` on the worker for `load`; its player (or error) ends the set-up on the main
  // loop.
  void setUpOnWorker(
      SourceLoad& load, const std::string& mediaId,
      std::function<base::Result<std::unique_ptr<platform::AudioPlayer>>()> makePlayer);
  // The network load of `mediaId` ended, or failed with `failure`.
  void networkLoadEnded(std::string mediaId, std::optional<base::Error> failure);
  // The set-up `serial` of `mediaId` ended with `made`: gives the record the player and answers
  // what waited. A result of a set-up abandoned meanwhile is dropped.
  void loadEnded(std::string mediaId, uint64_t serial,
                 base::Result<std::unique_ptr<platform::AudioPlayer>> made);
  // Abandons the set-up under way for `mediaId`, if any; a prepare waiting for it is answered
  // with the set-up error.
  void abandonLoad(const std::string& mediaId);
  void startPlaying(PTAudioFile& record, const std::string& mediaId, int64_t loops);
  // The path to record into for the record's URL, or nothing when it may not be written.
  std::optional<std::string> recordingPath(const PTAudioFile& record) const;
  // A player of the sound file at `path` inside `roots`, read through a confined descriptor and
  // decoded for playing on `loop`. Takes as long as the file does: for a worker thread.
  static base::Result<std::unique_ptr<platform::AudioPlayer>> playerForFile(
      const std::string& path, const std::array<std::string, 3>& roots,
      std::shared_ptr<platform::RunLoop> loop);

  // The file a recorder writes into and the process's recording claim, while it records.
  struct Recording {
    FileDescriptor folder;  // the file's folder, opened inside the root
    FileDescriptor file;
    std::unique_ptr<RecordingClaim> claim;
  };

  std::string webPath_, documentsPath_, temporaryPath_;  // normalised roots
  std::unique_ptr<std::map<std::string, std::shared_ptr<PTAudioFile>>> soundCache_;
  std::shared_ptr<platform::AudioSession> avSession_;
  std::map<std::string, std::unique_ptr<SourceLoad>> loads_;  // by media id
  uint64_t lastSerial_ = 0;
  // Reads and decodes sounds, one at a time.
  std::unique_ptr<platform::OperationQueue> soundReaders_;  // made by the first sound to read
  std::map<const platform::AudioRecorder*, Recording> recordings_;
  // Ties each media object named by a document to that document, by key.
  std::map<std::string, container::DocumentTie> mediaTies_;
  platform::WeakFactory<PTSound> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::plugins
