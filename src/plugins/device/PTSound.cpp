#include "plugins/device/PTSound.h"

#include <sys/stat.h>

#include <cmath>

#include "base/Log.h"
#include "container/ContainerLog.h"
#include "container/ContainerResources.h"
#include "container/JavaScriptString.h"
#include "container/PageCallbackId.h"
#include "container/json/JSON.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/AudioSession.h"
#include "platform/net/URL.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "plugins/common/PageOptions.h"
#include "plugins/common/SandboxPaths.h"
#include "plugins/common/ScriptNumbers.h"
#include "plugins/device/CallerWatches.h"

namespace portico::plugins {
namespace {

using container::Answer;
using container::AnswerKind;
using container::CommandStatus;
using container::PluginResult;

constexpr const char* kStatusFunction = "Portico.Media.onStatus";
constexpr int kKindState = 1;
constexpr int kKindDuration = 2;
constexpr int kKindPosition = 3;
constexpr int kKindError = 9;
constexpr int kStateStarting = 1;
constexpr int kStateRunning = 2;
constexpr int kStatePaused = 3;
constexpr int kStateStopped = 4;
// The bytes of the header the recorder writes before the samples.
constexpr off_t kWavHeaderSize = 44;

void logLine(const std::string& line) { container::containerLog(line); }

// "Portico.Media.onStatus("<id>",<kind>,<value>);" for the media object `mediaKey`, with the id
// its document gave it escaped as string content.
std::string statusScript(const std::string& mediaKey, int kind, const std::string& value) {
  const std::string_view mediaId = container::readCallbackId(mediaKey).id;
  return std::string(kStatusFunction) + "(\"" + container::javaScriptStringContent(mediaId) +
         "\"," + std::to_string(kind) + "," + value + ");";
}

// Seconds rounded to milliseconds, half away from zero.
double toMilliseconds(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

}  // namespace

PTSound::PTSound(const container::PluginContext& context) : PTPlugin(context) {
  webPath_ = normalisedRoot(context.bundle().bundlePath() /
                            container::ContainerResources::wwwFolderName());
  documentsPath_ = normalisedRoot(context.sandbox().documentsDirectory());
  temporaryPath_ = normalisedRoot(context.sandbox().temporaryDirectory());
  registerAction("play", &PTSound::play);
  registerAction("prepare", &PTSound::prepare);
  registerAction("stop", &PTSound::stop);
  registerAction("pause", &PTSound::pause);
  registerAction("seekTo", &PTSound::seekTo);
  registerAction("release", &PTSound::release);
  registerAction("getCurrentPosition", &PTSound::getCurrentPosition);
  registerAction("startAudioRecord", &PTSound::startAudioRecord);
  registerAction("stopAudioRecord", &PTSound::stopAudioRecord);
}

PTSound::~PTSound() {
  mediaTies_.clear();
  loads_.clear();
  soundCache_.reset();
  recordings_.clear();
  avSession_.reset();
}

void PTSound::onMemoryWarning() {
  while (!loads_.empty()) abandonLoad(loads_.begin()->first);
  mediaTies_.clear();
  soundCache_.reset();
  recordings_.clear();
  avSession_.reset();
  PTPlugin::onMemoryWarning();
}

void PTSound::endWithDocument(const std::string& mediaId) {
  mediaTies_.erase(mediaId);
  // Dropped unanswered: a prepare waiting for its set-up belonged to the document that has gone.
  loads_.erase(mediaId);
  std::shared_ptr<PTAudioFile> record = audioFile(mediaId);
  if (!record) return;
  soundCache_->erase(mediaId);
  if (std::shared_ptr<platform::AudioPlayer> player = record->player()) {
    player->setDelegate({});
    if (player->isPlaying()) player->stop();
  }
  if (std::shared_ptr<platform::AudioRecorder> recorder = record->recorder()) {
    logLine("Ended recording audio sample '" + base::logField(record->resourcePath()) +
            "': its document has gone");
    // A recorder that goes completes its file with what it holds and reports nothing; its file
    // and the claim are given back only once the file is complete.
    recorder->setDelegate({});
    auto recording = recordings_.extract(recorder.get());
    record->setRecorder(nullptr);
    recorder.reset();
  }
  record.reset();
  // Another document's sound may still play or record; otherwise the session is let go.
  if (avSession_ && loads_.empty() && recordings_.empty() && !anythingPlays()) {
    (void)avSession_->setActive(false);  // nothing plays or records, whatever the session says
    avSession_.reset();
  }
}

void PTSound::forget(const std::string& mediaId) {
  if (soundCache_) soundCache_->erase(mediaId);
  mediaTies_.erase(mediaId);
}

bool PTSound::anythingPlays() const {
  if (!soundCache_) return false;
  for (const auto& [mediaId, record] : *soundCache_) {
    if (record->player() && record->player()->isPlaying()) return true;
  }
  return false;
}

bool PTSound::hasAudioSession() {
  if (!avSession_) avSession_ = context().platform.audioSession;
  return true;
}

std::string PTSound::createMediaErrorWithCode(unsigned code, std::string_view message) {
  base::DictionaryRef error = base::Dictionary::make();
  error->set("code", code);
  error->set("message", std::string(message));
  base::Result<std::string> json = container::json::JSONString(base::Value(error));
  return json.ok() ? *json : std::string("{\"code\":") + std::to_string(code) + "}";
}

std::string PTSound::mediaKey(const container::Caller& caller, std::string_view mediaId) {
  // The key is the media id bound as a callback id is: callerOf() finds its document in it, and
  // statusScript() the page's own id.
  return caller.isContainer() ? std::string(mediaId)
                              : container::bindCallbackId(caller.document(), mediaId);
}

container::Caller PTSound::callerOf(const std::string& mediaKey) const {
  const std::optional<uint64_t> document = container::readCallbackId(mediaKey).document;
  if (!document) return {};
  const std::shared_ptr<container::PageDocuments>& documents = context().documents;
  return container::Caller(*document, documents ? documents->find(*document) : nullptr);
}

void PTSound::writeState(const std::string& mediaId, int state) {
  writeJavascriptFor(callerOf(mediaId), statusScript(mediaId, kKindState, std::to_string(state)));
}

void PTSound::writeError(const std::string& mediaId, unsigned code, std::string_view message) {
  writeJavascriptFor(callerOf(mediaId),
                     statusScript(mediaId, kKindError, createMediaErrorWithCode(code, message)));
}

std::shared_ptr<PTAudioFile> PTSound::audioFile(const std::string& mediaId) const {
  if (!soundCache_) return nullptr;
  auto found = soundCache_->find(mediaId);
  return found == soundCache_->end() ? nullptr : found->second;
}

std::optional<std::string> PTSound::urlForResource(std::string_view source) {
  const std::string text(source);
  // A file is read only inside the web, Documents and temporary folders, whatever links or ".."
  // its path holds; the path is kept as given, so a recording can refuse a link at its end.
  auto readable = [this](const std::string& path) {
    return resolveInsideRoots(path, {webPath_, documentsPath_, temporaryPath_}).has_value();
  };
  if (std::optional<std::filesystem::path> web = context().resources()->pathForResource(text)) {
    if (!readable(web->string())) {
      logLine("Unknown resource '" + base::logField(text) + "'");
      return std::nullopt;
    }
    logLine("Found resource '" + base::logField(text) + "' in the web folder.");
    return platform::net::URL::fileURLWithPath(web->string()).absoluteString();
  }
  if (text.rfind("http://", 0) == 0) {
    logLine("Will use resource '" + base::logURL(text) + "' from the Internet.");
    if (!platform::net::URL::parse(text)) return std::nullopt;
    return text;
  }
  if (text.rfind("documents://", 0) == 0) {
    logLine("Will use resource '" + base::logURL(text) + "' from the documents folder.");
    std::optional<std::filesystem::path> documents =
        context().resources()->applicationDocumentsDirectory();
    // The name is read as a file URI's path is, by the same reader: decoded once, so an escaped
    // '#' or '?' stays in it, and refused when it could name two files.
    std::optional<std::string> decoded = platform::net::URL::fileSystemPath(
        "file:///" + text.substr(std::string_view("documents://").size()));
    const std::string name = decoded ? decoded->substr(1) : std::string();
    // The name is one file of the Documents folder: a name that is empty, a dot folder or holds a
    // slash would name a folder or leave Documents.
    if (!documents || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
      logLine("Unknown resource '" + base::logField(text) + "'");
      return std::nullopt;
    }
    const std::string path = documents->string() + "/" + name;
    logLine("recordingPath = " + base::logField(path));
    if (!readable(path)) {
      logLine("Unknown resource '" + base::logField(text) + "'");
      return std::nullopt;
    }
    return platform::net::URL::fileURLWithPath(path).absoluteString();
  }
  std::error_code ec;
  if (readable(text) && std::filesystem::exists(text, ec)) {
    return platform::net::URL::fileURLWithPath(text).absoluteString();
  }
  logLine("Unknown resource '" + base::logField(text) + "'");
  return std::nullopt;
}

std::shared_ptr<PTAudioFile> PTSound::audioFileForResource(const base::Value* source,
                                                           const std::string& mediaId) {
  if (!soundCache_)
    soundCache_ = std::make_unique<std::map<std::string, std::shared_ptr<PTAudioFile>>>();
  if (std::shared_ptr<PTAudioFile> cached = audioFile(mediaId)) return cached;
  // A document that has ended names nothing any more, and hears nothing.
  if (callerEnded()) return nullptr;
  std::optional<std::string_view> text;
  if (source) text = source->asString();
  if (!text || text->empty()) {
    writeError(mediaId, 1, "invalid media src argument");
    return nullptr;
  }
  std::optional<std::string> url = urlForResource(*text);
  if (!url) {
    writeError(mediaId, 1, "Cannot use audio file from resource '" + std::string(*text) + "'");
    return nullptr;
  }
  auto record = std::make_shared<PTAudioFile>();
  record->setResourcePath(std::string(*text));
  record->setResourceURL(*url);
  (*soundCache_)[mediaId] = record;
  // The media object goes with the document that named it.
  container::DocumentTie tie = tieToCaller([this, mediaId] { endWithDocument(mediaId); });
  if (tie) mediaTies_[mediaId] = std::move(tie);
  return record;
}

bool PTSound::activatePlayback() {
  hasAudioSession();
  // The category is advisory here; only a failed activation stops playing.
  (void)avSession_->setCategory(platform::kAudioSessionCategoryPlayback);
  base::Status active = avSession_->setActive(true);
  if (active.ok()) return true;
  logLine("Unable to play audio: " + active.error().localizedDescription());
  return false;
}

bool PTSound::setUpPlayer(PTAudioFile& audioFile, const std::string& mediaId,
                          base::Result<std::unique_ptr<platform::AudioPlayer>> made) {
  if (!made.ok()) {
    logLine("Failed to initialize AVAudioPlayer: " + made.error().localizedDescription() + "\n");
    audioFile.setPlayer(nullptr);
    // Deactivating after a failed set-up may fail too; nothing more can be done about it.
    if (avSession_) (void)avSession_->setActive(false);
    return true;
  }
  std::shared_ptr<platform::AudioPlayer> player = std::move(made).value();
  player->setMediaId(mediaId);
  player->setDelegate(
      {[this](platform::AudioPlayer& p, bool ok) { audioPlayerDidFinishPlaying(p, ok); }});
  audioFile.setPlayer(player);
  return !player->prepareToPlay();
}

PTSound::SourceLoad::~SourceLoad() {
  // A read not begun never runs; the result of one under way no longer finds its set-up and is
  // dropped.
  if (read) read->cancel();
}

PTSound::SourceLoad* PTSound::prepareToPlay(const std::shared_ptr<PTAudioFile>& record,
                                            const std::string& mediaId) {
  if (!activatePlayback()) return nullptr;
  std::optional<platform::net::URL> url = platform::net::URL::parse(record->resourceURL());
  // A file's path is read by the one reader of file URIs, which every plug-in uses: a file URL it
  // refuses names no one file, and is refused as such rather than as a file outside the folders.
  std::optional<std::string> path = url && url->isFileURL()
                                        ? platform::net::URL::fileSystemPath(record->resourceURL())
                                        : std::nullopt;
  if (!url || (url->isFileURL() && !path)) {
    // Fails by construction: it only logs the failure and lets the session go.
    (void)setUpPlayer(
        *record, mediaId,
        base::Error::withDescription(platform::kAudioPlayerErrorDomain, 1,
                                     url ? "The sound file's address is badly encoded: it names "
                                           "no one file."
                                         : "The sound source is no address."));
    return nullptr;
  }
  auto load = std::make_unique<SourceLoad>();
  load->serial = ++lastSerial_;
  load->record = record;
  SourceLoad& started = *(loads_[mediaId] = std::move(load));
  if (path) {
    setUpOnWorker(
        started, mediaId,
        [path = *path, roots = std::array{webPath_, documentsPath_, temporaryPath_},
         loop = context().platform.mainRunLoop] { return playerForFile(path, roots, loop); });
  } else {
    startNetworkLoad(started, mediaId, *url);
  }
  return &started;
}

void PTSound::setUpOnWorker(
    SourceLoad& load, const std::string& mediaId,
    std::function<base::Result<std::unique_ptr<platform::AudioPlayer>>()> makePlayer) {
  if (!soundReaders_) {
    // One sound at a time: a page asking for many holds one sound's bytes in memory, not all.
    soundReaders_ = std::make_unique<platform::OperationQueue>("PTSound sound readers");
    soundReaders_->setMaxConcurrentOperationCount(1);
  }
  // A file is opened, read and decoded there, and so is what a server sent, so a big file, a slow
  // disk or a costly format never holds the main loop. The player made there is handed to the
  // main loop before anything touches it. The result comes back while the plug-in lives, and
  // counts only for the set-up that asked for it.
  using Made = base::Result<std::unique_ptr<platform::AudioPlayer>>;
  auto ended = alive_.bind([mediaId, serial = load.serial](PTSound& self, Made made) {
    self.loadEnded(mediaId, serial, std::move(made));
  });
  platform::RunLoop* loop = &context().mainRunLoop();
  load.read = platform::Operation::block([makePlayer = std::move(makePlayer), loop, ended] {
    // Shared, so the posted call can be copied; it holds the only reference.
    auto made = std::make_shared<Made>(makePlayer());
    loop->post([ended, made]() mutable { ended(std::move(*made)); });
  });
  soundReaders_->addOperation(load.read);
}

base::Result<std::unique_ptr<platform::AudioPlayer>> PTSound::playerForFile(
    const std::string& path, const std::array<std::string, 3>& roots,
    std::shared_ptr<platform::RunLoop> loop) {
  auto refused = [](std::string_view reason) {
    return base::Error::withDescription(platform::kAudioPlayerErrorDomain, 2, reason);
  };
  std::optional<std::string> resolved = resolveInsideRoots(path, {roots[0], roots[1], roots[2]});
  if (!resolved) return refused("The sound file is outside the application's folders.");
  ConfinedFile file =
      openConfined(*resolved, {roots[0], roots[1], roots[2]}, ConfinedAccess::kReadFile);
  switch (file.failure) {
    case ConfinedFailure::kNone:
      break;
    case ConfinedFailure::kNotFound:
      return refused("The sound file does not exist.");
    case ConfinedFailure::kWrongKind:
      return refused("The sound source is not a regular file.");
    case ConfinedFailure::kOutside:
      return refused("The sound file is reached through a link.");
    default:
      return refused("The sound file cannot be opened.");
  }
  ConfinedFailure failure = ConfinedFailure::kNone;
  std::optional<base::Bytes> bytes = readAllBounded(file.fd.get(), kSoundFileLimit, &failure);
  if (!bytes) {
    return refused(failure == ConfinedFailure::kTooLarge ? "The sound file is too large."
                                                         : "The sound file cannot be read.");
  }
  return platform::AudioPlayer::createWithData(*bytes, std::move(loop));
}

void PTSound::startNetworkLoad(SourceLoad& load, const std::string& mediaId,
                               const platform::net::URL& url) {
  platform::net::URLConnectionDelegate delegate;
  SourceLoad* raw = &load;
  // The load belongs to the plug-in: destroying it (release, memory warning, the plug-in going)
  // cancels it, so no callback outlives `raw` or the plug-in.
  delegate.didReceiveResponse = [raw](const platform::net::URLResponse& response) {
    raw->statusCode = response.statusCode();
    raw->data.clear();
  };
  delegate.didReceiveData = [this, raw, mediaId](std::span<const uint8_t> data) {
    // A sound is no larger from a server than from a file: the load ends past the limit.
    if (data.size() > kSoundFileLimit - raw->data.size()) {
      networkLoadEnded(mediaId, base::Error::withDescription(platform::kAudioPlayerErrorDomain, 2,
                                                             "The sound is too large."));
      return;
    }
    raw->data.insert(raw->data.end(), data.begin(), data.end());
  };
  delegate.didFinishLoading = [this, mediaId] { networkLoadEnded(mediaId, std::nullopt); };
  delegate.didFailWithError = [this, mediaId](const base::Error& error) {
    networkLoadEnded(mediaId, error);
  };
  platform::net::URLRequest request(
      url, platform::net::URLRequestCachePolicy::kUseProtocolCachePolicy, kNetworkSourceTimeout);
  load.connection = context().platform.urlLoader->start(request, std::move(delegate));
}

void PTSound::networkLoadEnded(std::string mediaId, std::optional<base::Error> failure) {
  auto found = loads_.find(mediaId);
  if (found == loads_.end()) return;
  SourceLoad& load = *found->second;
  if (failure) {
    loadEnded(mediaId, load.serial, *failure);
  } else if (load.statusCode < 200 || load.statusCode > 299) {
    // An error page is no sound: a status outside 2xx fails the set-up.
    loadEnded(mediaId, load.serial,
              base::Error::withDescription(
                  platform::kAudioPlayerErrorDomain, 3,
                  "The server answered status " + std::to_string(load.statusCode) + "."));
  } else {
    // Decoded like a file, on the worker; the connection has ended and stays with the load.
    setUpOnWorker(load, mediaId,
                  [data = std::move(load.data), loop = context().platform.mainRunLoop] {
                    return platform::AudioPlayer::createWithData(data, loop);
                  });
  }
}

void PTSound::loadEnded(std::string mediaId, uint64_t serial,
                        base::Result<std::unique_ptr<platform::AudioPlayer>> made) {
  auto found = loads_.find(mediaId);
  if (found == loads_.end() || found->second->serial != serial) return;  // abandoned meanwhile
  // Taken out first: a network connection may be destroyed inside its own callback.
  std::unique_ptr<SourceLoad> load = std::move(found->second);
  loads_.erase(found);
  if (setUpPlayer(*load->record, mediaId, std::move(made))) {
    // A player that cannot prepare says why (its sound output); a sound that cannot be read
    // leaves the message empty.
    std::shared_ptr<platform::AudioPlayer> player = load->record->player();
    writeError(mediaId, 4, player ? player->failureReason() : std::string());
    return;
  }
  if (load->prepareCallback) {
    PluginResult result = PluginResult::resultWithStatus(CommandStatus::OK, base::Value());
    answerCall(*load->prepareCallback, result, AnswerKind::Success, Answer::Now,
               statusScript(mediaId, kKindState, std::to_string(kStateStarting)) + "\n");
  }
  if (load->playLoops) startPlaying(*load->record, mediaId, *load->playLoops);
}

void PTSound::abandonLoad(const std::string& mediaId) {
  auto found = loads_.find(mediaId);
  if (found == loads_.end()) return;
  // Its source stops loading, a read not begun never runs, and the result of one under way is
  // dropped when it arrives.
  std::unique_ptr<SourceLoad> load = std::move(found->second);
  loads_.erase(found);
  // The set-up never ends for a prepare waiting for it: it hears so, as from a failed one.
  if (load->prepareCallback) writeError(mediaId, 4);
}

void PTSound::startPlaying(PTAudioFile& record, const std::string& mediaId, int64_t loops) {
  logLine("Playing audio sample '" + base::logField(record.resourcePath()) + "'");
  std::shared_ptr<platform::AudioPlayer> player = record.player();
  player->setNumberOfLoops(loops);
  if (player->isPlaying()) {
    player->stop();
    player->setCurrentTime(0);
  }
  if (!player->play()) {
    // The sound output cannot be made now (the sound server does not answer): the page hears
    // why rather than a sound that never ends.
    writeError(mediaId, 4, player->failureReason());
    if (avSession_) (void)avSession_->setActive(false);  // nothing more can be done about it
    return;
  }
  writeJavascriptFor(
      callerOf(mediaId),
      statusScript(mediaId, kKindDuration, scriptFixed(toMilliseconds(player->duration()), 3)) +
          "\n" + statusScript(mediaId, kKindState, std::to_string(kStateRunning)));
}

void PTSound::play(base::Array& arguments, base::Dictionary& options) {
  const std::string mediaId = mediaKey(caller(), textArgument(arguments, 1));
  const base::Value* source = arguments.count() > 2 ? &arguments.at(2) : nullptr;
  std::shared_ptr<PTAudioFile> record = audioFileForResource(source, mediaId);
  if (!record) return;
  const base::Value* loops = options.find("numberOfLoops");
  const int64_t count = loops ? integerValue(*loops) - 1 : 0;
  if (!record->player()) {
    // Played once set up; a later play while it is set up sets the loop count.
    SourceLoad* load = isLoading(mediaId) ? loads_[mediaId].get() : prepareToPlay(record, mediaId);
    if (!load) {
      writeError(mediaId, 4);
      return;
    }
    load->playLoops = count;
    return;
  }
  startPlaying(*record, mediaId, count);
}

void PTSound::prepare(base::Array& arguments, base::Dictionary&) {
  const std::string callbackId = textArgument(arguments, 0);
  const std::string mediaId = mediaKey(caller(), textArgument(arguments, 1));
  int state = kStateStarting;
  if (std::shared_ptr<PTAudioFile> cached = audioFile(mediaId)) {
    state = cached->player() && cached->player()->isPlaying() ? kStateRunning : kStateStarting;
  } else {
    const base::Value* source = arguments.count() > 2 ? &arguments.at(2) : nullptr;
    std::shared_ptr<PTAudioFile> record = audioFileForResource(source, mediaId);
    // Answered once the player is set up.
    SourceLoad* load = record ? prepareToPlay(record, mediaId) : nullptr;
    if (!load) {
      writeError(mediaId, 4);
      return;
    }
    load->prepareCallback = callbackId;
    return;
  }
  PluginResult result = PluginResult::resultWithStatus(CommandStatus::OK, base::Value());
  answerCall(callbackId, result, AnswerKind::Success, Answer::Now,
             statusScript(mediaId, kKindState, std::to_string(state)) + "\n");
}

void PTSound::stop(base::Array& arguments, base::Dictionary&) {
  const std::string mediaId = mediaKey(caller(), textArgument(arguments, 1));
  // A player still being set up is not played once it is.
  if (auto load = loads_.find(mediaId); load != loads_.end()) load->second->playLoops.reset();
  std::shared_ptr<PTAudioFile> record = audioFile(mediaId);
  if (!record || !record->player()) return;
  logLine("Stopped playing audio sample '" + base::logField(record->resourcePath()) + "'");
  record->player()->stop();
  record->player()->setCurrentTime(0);
  writeState(mediaId, kStateStopped);
}

void PTSound::pause(base::Array& arguments, base::Dictionary&) {
  const std::string mediaId = mediaKey(caller(), textArgument(arguments, 1));
  if (auto load = loads_.find(mediaId); load != loads_.end()) load->second->playLoops.reset();
  std::shared_ptr<PTAudioFile> record = audioFile(mediaId);
  if (!record || !record->player()) return;
  logLine("Paused playing audio sample '" + base::logField(record->resourcePath()) + "'");
  record->player()->pause();
  writeState(mediaId, kStatePaused);
}

void PTSound::seekTo(base::Array& arguments, base::Dictionary&) {
  const std::string mediaId = mediaKey(caller(), textArgument(arguments, 1));
  const double milliseconds = arguments.count() > 3 ? numberValue(arguments.at(3)) : 0;
  std::shared_ptr<PTAudioFile> record = audioFile(mediaId);
  if (!record || !record->player() || milliseconds == 0) return;
  const double position = milliseconds / 1000;
  record->player()->setCurrentTime(position);
  writeJavascriptFor(callerOf(mediaId),
                     statusScript(mediaId, kKindPosition, scriptFixed(position, 6)));
}

void PTSound::getCurrentPosition(base::Array& arguments, base::Dictionary&) {
  const std::string callbackId = textArgument(arguments, 0);
  const std::string mediaId = mediaKey(caller(), textArgument(arguments, 1));
  double position = -1;
  std::shared_ptr<PTAudioFile> record = audioFile(mediaId);
  if (record && record->player() && record->player()->isPlaying()) {
    position = toMilliseconds(record->player()->currentTime());
  }
  PluginResult result = PluginResult::resultWithStatus(CommandStatus::OK, base::Value(position));
  answerCall(callbackId, result, AnswerKind::Success, Answer::Now,
             statusScript(mediaId, kKindPosition, scriptFixed(position, 3)) + "\n");
}

void PTSound::release(base::Array& arguments, base::Dictionary&) {
  std::optional<std::string_view> mediaId = stringArgument(arguments, 1);
  if (!mediaId) return;
  const std::string id = mediaKey(caller(), *mediaId);
  abandonLoad(id);
  std::shared_ptr<PTAudioFile> record = audioFile(id);
  if (!record) return;
  if (record->player() && record->player()->isPlaying()) record->player()->stop();
  if (record->recorder() && record->recorder()->isRecording()) record->recorder()->stop();
  // Gone with the record: no finish report comes for its recorder.
  if (record->recorder()) recordings_.erase(record->recorder().get());
  if (avSession_) {
    // Releasing goes on whether or not the session lets go of the device.
    (void)avSession_->setActive(false);
    avSession_.reset();
  }
  if (soundCache_) soundCache_->erase(id);
  mediaTies_.erase(id);
  logLine("Media with id " + std::string(*mediaId) + " released");
}

void PTSound::startAudioRecord(base::Array& arguments, base::Dictionary&) {
  const std::string mediaId = mediaKey(caller(), textArgument(arguments, 1));
  const base::Value* source = arguments.count() > 2 ? &arguments.at(2) : nullptr;
  const bool known = audioFile(mediaId) != nullptr;
  std::shared_ptr<PTAudioFile> record = audioFileForResource(source, mediaId);
  if (!record) return;
  // Only a file of the Documents or temporary folder is recorded into: a web file, a network
  // source or a link would let a page overwrite what it must not.
  std::optional<std::string> target = recordingPath(*record);
  if (!target) {
    logLine("Unknown resource '" + base::logField(record->resourcePath()) + "'");
    writeError(mediaId, 1, "Cannot use audio file from resource '" + record->resourcePath() + "'");
    if (!known) forget(mediaId);
    return;
  }
  if (std::shared_ptr<platform::AudioRecorder> running = record->recorder()) {
    record->setRecorder(nullptr);
    running->stop();
    recordings_.erase(running.get());
  }
  std::unique_ptr<RecordingClaim> claim = RecordingClaim::take();
  if (!claim) {
    writeError(mediaId, 1, std::string("Unable to record audio: ") + RecordingClaim::kBusyReason);
    return;
  }
  // Opened once, in its folder as checked: a file with one name, made when missing.
  ConfinedEntry folder = openConfinedParent(*target, {documentsPath_, temporaryPath_});
  ConfinedFile file =
      folder.ok() ? openConfinedAt(folder.folder.get(), folder.name, ConfinedAccess::kCreateFile)
                  : ConfinedFile{};
  if (!folder.ok() || !file.ok()) {
    logLine("Unknown resource '" + record->resourcePath() + "'");
    writeError(mediaId, 1, "Cannot use audio file from resource '" + record->resourcePath() + "'");
    if (!known) forget(mediaId);
    return;
  }
  hasAudioSession();
  base::Status ready = avSession_->setCategory(platform::kAudioSessionCategoryRecord);
  if (ready.ok()) ready = avSession_->setActive(true);
  if (!ready.ok()) {
    writeError(mediaId, 1, "Unable to record audio: " + ready.error().localizedDescription());
    return;
  }
  std::optional<std::filesystem::path> microphone;
  if (const std::shared_ptr<platform::DeviceProfile>& device = context().platform.deviceProfile) {
    microphone = device->pathValue("microphone");
  }
  // The recorder writes into the file opened and checked here, whatever is at its name by then.
  base::Result<std::unique_ptr<platform::AudioRecorder>> made =
      platform::AudioRecorder::createWithDescriptor(
          file.fd.get(), descriptorPath(folder.folder.get()) + "/" + folder.name, nullptr,
          context().platform.mainRunLoop, microphone);
  if (!made.ok()) {
    record->setRecorder(nullptr);
    (void)avSession_->setActive(false);  // the recording failed already
    writeError(
        mediaId, 1,
        "Failed to initialize AVAudioRecorder: " + made.error().localizedDescription() + "\n");
    return;
  }
  std::shared_ptr<platform::AudioRecorder> recorder = std::move(made).value();
  recorder->setMediaId(mediaId);
  recorder->setDelegate(
      {[this](platform::AudioRecorder& r, bool ok) { audioRecorderDidFinishRecording(r, ok); },
       {}});
  record->setRecorder(recorder);
  recordings_[recorder.get()] =
      Recording{std::move(folder.folder), std::move(file.fd), std::move(claim)};
  if (!recorder->record()) {
    recordings_.erase(recorder.get());
    record->setRecorder(nullptr);
    (void)avSession_->setActive(false);  // the recording failed already
    writeError(mediaId, 3, "Unable to record audio: " + recorder->failureReason());
    return;
  }
  logLine("Started recording audio sample '" + base::logField(record->resourcePath()) + "'");
  writeState(mediaId, kStateRunning);
}

std::optional<std::string> PTSound::recordingPath(const PTAudioFile& record) const {
  // The URL was made from the path (every byte that is no URI character escaped), so decoding it
  // once gives back those very bytes, UTF-8 or not.
  std::optional<std::string> path = platform::net::URL::fileSystemPath(record.resourceURL());
  if (!path) return std::nullopt;
  return writablePathInsideRoots(*path, {documentsPath_, temporaryPath_});
}

void PTSound::stopAudioRecord(base::Array& arguments, base::Dictionary&) {
  const std::string mediaId = mediaKey(caller(), textArgument(arguments, 1));
  std::shared_ptr<PTAudioFile> record = audioFile(mediaId);
  if (!record || !record->recorder()) return;
  logLine("Stopped recording audio sample '" + base::logField(record->resourcePath()) + "'");
  // Kept alive through its own finish report.
  std::shared_ptr<platform::AudioRecorder> recorder = record->recorder();
  recorder->stop();
}

void PTSound::finished(const std::string& mediaId, bool successfully, const char* what,
                       std::string_view reason) {
  if (std::shared_ptr<PTAudioFile> record = audioFile(mediaId)) {
    logLine(std::string("Finished ") + what + " audio sample '" +
            base::logField(record->resourcePath()) + "'");
  }
  if (successfully) {
    writeState(mediaId, kStateStopped);
  } else {
    writeError(mediaId, 3, reason);
  }
  // The session's outcome is of no use to anyone once the sound has ended.
  if (avSession_) (void)avSession_->setActive(false);
}

void PTSound::audioPlayerDidFinishPlaying(platform::AudioPlayer& player, bool successfully) {
  finished(player.mediaId(), successfully, "playing",
           successfully ? std::string() : player.failureReason());
}

void PTSound::audioRecorderDidFinishRecording(platform::AudioRecorder& recorder,
                                              bool successfully) {
  std::string reason = successfully ? std::string() : recorder.failureReason();
  auto found = recordings_.find(&recorder);
  if (found != recordings_.end()) {
    // A file holding no sound is no recording: a header is all the recorder writes without one.
    struct stat info {};
    if (successfully &&
        (::fstat(found->second.file.get(), &info) != 0 || info.st_size <= kWavHeaderSize)) {
      logLine("The recording of '" +
              base::logField(container::readCallbackId(recorder.mediaId()).id) +
              "' holds no sound.");
      successfully = false;
      reason = "the recording holds no sound";
    }
    recordings_.erase(found);
  }
  finished(recorder.mediaId(), successfully, "recording",
           successfully ? std::string() : "Unable to record audio: " + reason);
}

}  // namespace portico::plugins
