#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Result.h"
#include "base/Value.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {

// The domain of the audio player's errors.
inline constexpr const char* kAudioPlayerErrorDomain = "PorticoAudioPlayerErrorDomain";

// Keys of the settings dictionaries of players and recorders, with the platform's names.
inline constexpr const char* kAVFormatIDKey = "AVFormatIDKey";
inline constexpr const char* kAVSampleRateKey = "AVSampleRateKey";
inline constexpr const char* kAVNumberOfChannelsKey = "AVNumberOfChannelsKey";
inline constexpr const char* kAVLinearPCMBitDepthKey = "AVLinearPCMBitDepthKey";
inline constexpr const char* kAVEncoderBitRateKey = "AVEncoderBitRateKey";
// The format identifier of linear PCM (the four characters "lpcm"), the one recorded format.
inline constexpr int64_t kAudioFormatLinearPCM = 0x6C70636D;

class AudioPlayer;
namespace gst {
class AudioPipeline;
}

// What a player tells its owner. Optional: an empty member is not called.
struct AudioPlayerDelegate {
  // The last loop ended (true), or playing stopped because the sound could not be played (false).
  // Not called for stop() or pause(). The player may be destroyed inside the call.
  std::function<void(AudioPlayer& player, bool successfully)> audioPlayerDidFinishPlaying;
};

// Plays one sound, from a file or from bytes in memory, on the desktop's sound output (see
// gst::audioSinkDescription(): the default output, or a null sink at real speed where there is
// none). Position, pausing, seeking, loops and the finish report follow the pipeline. On a loop
// whose clock is virtual (tests) no device can keep pace, so playing is modelled on the loop's
// clock instead: the position moves as the loop's time passes and the finish report comes when
// the last loop has played. The first sound of the process does not wait for GStreamer and the
// sound devices to be found: what is asked before they are ready (preparing, playing, the
// position) is kept and carried out when they are. Main thread only (the loop's thread).
class AudioPlayer {
 public:
  // A player for the sound file at `path`, playing on `loop` (a player without a loop reads the
  // sound but cannot play). Fails (kAudioPlayerErrorDomain, with the reader's reason) when the
  // file is missing or is no sound file the platform reads (WAV, AIFF, AU, FLAC, Ogg and the other
  // formats of libsndfile).
  static base::Result<std::unique_ptr<AudioPlayer>> create(const std::filesystem::path& path,
                                                           std::shared_ptr<RunLoop> loop = nullptr);
  // The same for a sound held in `data` (copied).
  static base::Result<std::unique_ptr<AudioPlayer>> createWithData(
      std::span<const uint8_t> data, std::shared_ptr<RunLoop> loop = nullptr);
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // The sound's length in seconds: its frames divided by its sample rate.
  double duration() const { return duration_; }
  // The sound's format: kAVFormatIDKey (kAudioFormatLinearPCM for PCM and floating-point
  // samples, else 0), kAVSampleRateKey, kAVNumberOfChannelsKey and, for PCM and floating-point
  // samples, kAVLinearPCMBitDepthKey and kAVEncoderBitRateKey (sample rate × channels × bits, in
  // bits per second). Never null; immutable.
  const base::DictionaryRef& settings() const { return settings_; }

  // How often the sound repeats after its first play: 0 plays it once, n plays it n + 1 times, a
  // negative value repeats it until stop() or pause(). Takes effect from the next play().
  int64_t numberOfLoops() const { return numberOfLoops_; }
  void setNumberOfLoops(int64_t loops) { numberOfLoops_ = loops; }

  // Gets the player ready to play; false when it cannot play (no run loop).
  bool prepareToPlay();
  // Starts or resumes playing at currentTime(); false (nothing changes) when the player cannot
  // play. Playing while playing changes nothing.
  bool play();
  // Stops playing and keeps the position.
  void pause();
  // Stops playing and undoes prepareToPlay(); the position is kept (set it to 0 to rewind).
  void stop();
  bool isPlaying() const { return playing_; }

  // The position within the sound in seconds (from 0 to duration()).
  double currentTime() const;
  // Moves to `seconds` (clamped to the sound); while playing, playing goes on from there.
  void setCurrentTime(double seconds);

  // The receiver of the finish report (held by the owner of the player).
  void setDelegate(AudioPlayerDelegate delegate) { delegate_ = std::move(delegate); }

  // Why the latest play could not start or ended unsuccessfully (the sound output cannot be made,
  // the pipeline failed, the sound server does not answer); empty when it did not fail.
  const std::string& failureReason() const { return failureReason_; }

  // The page-given id of the media the player plays.
  const std::string& mediaId() const { return mediaId_; }
  void setMediaId(std::string id) { mediaId_ = std::move(id); }

  // Reads the format of a sound: implemented by the platform's sound-file reader.
  struct Format {
    double duration = 0;
    base::DictionaryRef settings;
  };

 private:
  AudioPlayer(Format format, std::shared_ptr<RunLoop> loop);
  static base::Result<std::unique_ptr<AudioPlayer>> fromFormat(base::Result<Format> format,
                                                               std::shared_ptr<RunLoop> loop);
  // True when the sound goes to the sound output; false when playing is modelled on the loop's
  // virtual clock.
  bool onDevice() const { return loop_ && !loop_->hasVirtualClock(); }
  // Builds the output pipeline (paused at the position) when there is none; false when it cannot.
  bool makePipeline();
  // Makes the pipeline once the sound output is ready (see gst::whenSoundReady()), and plays it
  // when playing was asked for meanwhile.
  void awaitSound();
  void soundBecameReady();
  void pipelinePrerolled();
  void pipelineEnded();
  // Seconds played since the start of the first loop.
  double elapsed() const;
  void scheduleEnd();
  void finish(bool successfully);

  double duration_ = 0;
  base::DictionaryRef settings_;
  std::shared_ptr<RunLoop> loop_;
  int64_t numberOfLoops_ = 0;
  int64_t playLoops_ = 0;  // numberOfLoops_ as it was when playing started
  bool prepared_ = false;
  bool playing_ = false;
  double playedBefore_ = 0;  // seconds played up to startedAt_ (or up to the pause)
  TimePoint startedAt_{};
  std::unique_ptr<Timer> endTimer_;
  // The sound output. The sound is read again from its file or bytes for each pipeline.
  std::filesystem::path path_;
  std::vector<uint8_t> data_;
  std::unique_ptr<gst::AudioPipeline> pipeline_;
  bool prerolled_ = false;
  std::optional<double> pendingSeek_;  // a position to move to once the pipeline has prerolled
  double position_ = 0;                // the position while there is no pipeline
  bool started_ = false;               // played since the last end or stop()
  bool awaitingSound_ = false;         // a pipeline is made when the sound output is ready
  AudioPlayerDelegate delegate_;
  std::string failureReason_;
  std::string mediaId_;
  WeakFactory<AudioPlayer> alive_{this};  // ends the sound-ready wait when the player goes
};

}  // namespace portico::platform
