/*
 * Plays one sound in one of two ways: through an output pipeline, or, when the loop's clock is
 * virtual, by arithmetic on the loop's time and a timer for the end. On a device, play() goes
 * through prepareToPlay() to makePipeline(), or to awaitSound() when the output is not known yet;
 * pipelinePrerolled() or soundBecameReady() then starts what was asked for. A position set before
 * the pipeline can seek waits in pendingSeek_, or in position_ while there is no pipeline. Both
 * ways end in finish(), which returns the player to the start before it reports.
 */
#include "platform/media/AudioPlayer.h"

#include <algorithm>
#include <cmath>

#include "base/Log.h"
#include "platform/media/gstreamer/AudioPipeline.h"
#include "platform/media/sndfile/SoundFile.h"

namespace portico::platform {

AudioPlayer::AudioPlayer(Format format, std::shared_ptr<RunLoop> loop)
    : duration_(format.duration), settings_(std::move(format.settings)), loop_(std::move(loop)) {}

AudioPlayer::~AudioPlayer() { alive_.invalidate(); }

base::Result<std::unique_ptr<AudioPlayer>> AudioPlayer::fromFormat(base::Result<Format> format,
                                                                   std::shared_ptr<RunLoop> loop) {
  if (!format.ok()) return format.error();
  // The constructor is private, so the player is made with new; std::make_unique could not reach
  // it.
  return std::unique_ptr<AudioPlayer>(new AudioPlayer(std::move(format).value(), std::move(loop)));
}

base::Result<std::unique_ptr<AudioPlayer>> AudioPlayer::create(const std::filesystem::path& path,
                                                               std::shared_ptr<RunLoop> loop) {
  // Reading the format now makes an unreadable sound fail at creation; the samples are read later,
  // through makePipeline().
  base::Result<std::unique_ptr<AudioPlayer>> player =
      fromFormat(soundfile::readFormat(path), std::move(loop));
  // path_ also tells makePipeline() which source to open: when it is empty, the bytes in data_ are
  // used.
  if (player.ok()) (*player)->path_ = path;
  return player;
}

base::Result<std::unique_ptr<AudioPlayer>> AudioPlayer::createWithData(
    std::span<const uint8_t> data, std::shared_ptr<RunLoop> loop) {
  base::Result<std::unique_ptr<AudioPlayer>> player =
      fromFormat(soundfile::readFormat(data), std::move(loop));
  if (player.ok()) (*player)->data_.assign(data.begin(), data.end());
  return player;
}

bool AudioPlayer::makePipeline() {
  if (pipeline_) return true;
  base::Result<std::unique_ptr<soundfile::SoundReader>> reader =
      path_.empty() ? soundfile::SoundReader::open(data_) : soundfile::SoundReader::open(path_);
  if (!reader.ok()) {
    failureReason_ = reader.error().localizedDescription();
    base::log("AudioPlayer: " + failureReason_);
    return false;
  }
  gst::PipelineEvents events;
  events.prerolled = [this] { pipelinePrerolled(); };
  events.ended = [this] { pipelineEnded(); };
  events.failed = [this](const std::string& reason) {
    base::log("AudioPlayer: " + reason);
    failureReason_ = reason;
    finish(false);
  };
  base::Result<std::unique_ptr<gst::AudioPipeline>> pipeline =
      gst::AudioPipeline::playback(std::move(reader).value(), loop_, std::move(events));
  if (!pipeline.ok()) {
    failureReason_ = pipeline.error().localizedDescription();
    // That no device starts was logged once, when it was found.
    if (pipeline.error().code() != gst::kAudioNoDeviceStarts) {
      base::log("AudioPlayer: " + failureReason_);
    }
    return false;
  }
  pipeline_ = std::move(pipeline).value();
  prerolled_ = false;
  // The new reader starts at the beginning of the sound, so a kept position becomes a seek. It is
  // set before pause(), so that the preroll report finds it.
  if (position_ > 0 && !pendingSeek_) pendingSeek_ = position_;
  pipeline_->pause();
  return true;
}

void AudioPlayer::pipelinePrerolled() {
  prerolled_ = true;
  if (pendingSeek_) {
    const double position = *pendingSeek_;
    // Cleared so that currentTime() asks the pipeline again instead of returning the target.
    pendingSeek_.reset();
    if (position > 0) pipeline_->seek(position);
  }
  // Playing waited for the seek, so that nothing before the position is heard.
  if (playing_) pipeline_->play();
}

void AudioPlayer::pipelineEnded() { finish(true); }

bool AudioPlayer::prepareToPlay() {
  if (!loop_) return false;
  PORTICO_ASSERT_ON_LOOP(loop_);
  // The last failure stays readable until a fresh start; a call on a player already prepared does
  // not wipe it.
  if (!prepared_ && !pipeline_) failureReason_.clear();
  if (onDevice()) {
    if (!gst::soundReady()) {
      // The pipeline is made once the sound output is known; the main thread does not wait.
      awaitSound();
    } else if (!makePipeline()) {
      return false;
    }
  }
  // Reached also while the sound output is still awaited; a failure found later is handled in
  // soundBecameReady(), not by this return value.
  prepared_ = true;
  return true;
}

void AudioPlayer::awaitSound() {
  // One wait is enough: stopping and playing again meanwhile only changes the flags that
  // soundBecameReady() reads when it runs.
  if (awaitingSound_) return;
  awaitingSound_ = true;
  gst::whenSoundReady(loop_, alive_.bind([](AudioPlayer& self) { self.soundBecameReady(); }));
}

void AudioPlayer::soundBecameReady() {
  awaitingSound_ = false;
  // Stopped while waiting: nothing to do.
  if (!prepared_ || pipeline_) return;
  if (!makePipeline()) {
    // play() has already returned true, so the failure goes to the delegate. A player that was
    // only prepared drops back to unprepared, without a report.
    if (playing_) {
      finish(false);
    } else {
      prepared_ = false;
    }
    return;
  }
  if (playing_) {
    pipeline_->setRepeats(playLoops_);
    // With a seek still pending, pipelinePrerolled() starts the sound after seeking.
    if (prerolled_ || !pendingSeek_) pipeline_->play();
  }
}

bool AudioPlayer::play() {
  if (!prepareToPlay()) return false;
  if (playing_) return true;
  if (onDevice()) {
    // A new loop count counts its loops from the current position.
    const bool newCount = !started_ || numberOfLoops_ != playLoops_;
    playLoops_ = numberOfLoops_;
    started_ = true;
    playing_ = true;
    // Without a pipeline yet, playing starts when the sound output is ready.
    if (!pipeline_) return true;
    if (newCount) pipeline_->setRepeats(numberOfLoops_);
    if (prerolled_ || !pendingSeek_) pipeline_->play();
    return true;
  }
  // Under a new count, whole loops already played are dropped and the place within the loop is
  // kept: with a 4 s sound, 10 s played become 2 s.
  if (numberOfLoops_ != playLoops_ && duration_ > 0) {
    playedBefore_ = std::fmod(playedBefore_, duration_);
  }
  playLoops_ = numberOfLoops_;
  playing_ = true;
  // Set before scheduleEnd(), which works out the time left from elapsed().
  startedAt_ = loop_->now();
  scheduleEnd();
  return true;
}

double AudioPlayer::elapsed() const {
  if (!playing_) return playedBefore_;
  std::chrono::duration<double> since = loop_->now() - startedAt_;
  return playedBefore_ + since.count();
}

void AudioPlayer::pause() {
  if (!playing_) return;
  if (onDevice() && !pipeline_) {
    playing_ = false;  // still waiting for the sound output
    return;
  }
  if (pipeline_) {
    // Kept for when the pipeline gives no position; currentTime() then falls back to it.
    position_ = currentTime();
    playing_ = false;
    pipeline_->pause();
    return;
  }
  // elapsed() adds the running time only while playing_ is set, so it is read before the flag is
  // cleared.
  playedBefore_ = elapsed();
  playing_ = false;
  endTimer_.reset();
}

void AudioPlayer::stop() {
  if (pipeline_) {
    // Read first, while the pending seek or the pipeline can still tell the position. The next
    // makePipeline() seeks back to it.
    position_ = currentTime();
    pendingSeek_.reset();
    pipeline_.reset();
    prerolled_ = false;
    playing_ = false;
  }
  // Returns at once after the branch above, which cleared playing_. Without a pipeline it ends the
  // wait for the output or the playing on the virtual clock.
  pause();
  prepared_ = false;
}

double AudioPlayer::currentTime() const {
  if (duration_ <= 0) return 0;
  if (onDevice()) {
    // A pending target already counts as the position, so a caller reads back what it set.
    if (pendingSeek_) return *pendingSeek_;
    std::optional<double> played = pipeline_ ? pipeline_->position() : std::nullopt;
    if (!played) return std::clamp(position_, 0.0, duration_);
    // The stream counts on through the repeats.
    return std::fmod(std::max(0.0, *played), duration_);
  }
  const double played = elapsed();
  // Within the last loop the position stops at the end; before it, it wraps to the next loop.
  if (playLoops_ >= 0 && played >= duration_ * static_cast<double>(playLoops_ + 1)) {
    // A 4 s sound with playLoops_ 1 reads 1 after 5 s, and 4 rather than 0 from 8 s on.
    return duration_;
  }
  return std::fmod(played, duration_);
}

void AudioPlayer::setCurrentTime(double seconds) {
  // NaN is replaced first, since std::clamp would let it through.
  const double position = std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, duration_);
  if (onDevice()) {
    position_ = position;
    if (pipeline_ && prerolled_) {
      pipeline_->seek(position);
      pendingSeek_.reset();
    } else if (pipeline_) {
      pendingSeek_ = position;
    }
    return;
  }
  // The loops already played stay played.
  const double loopsPlayed = duration_ > 0 ? std::floor(elapsed() / duration_) : 0;
  // Exactly at the end, one loop too many would be counted: a 4 s sound with playLoops_ 2 has 3
  // loops behind it at 12 s. Limiting that to 2 puts position 1 at 9 s, inside the last loop.
  const double lastLoop = playLoops_ >= 0 ? static_cast<double>(playLoops_) : loopsPlayed;
  playedBefore_ = std::min(loopsPlayed, lastLoop) * duration_ + position;
  if (playing_) {
    startedAt_ = loop_->now();
    scheduleEnd();
  }
}

void AudioPlayer::scheduleEnd() {
  endTimer_.reset();
  if (playLoops_ < 0 && duration_ > 0) return;  // repeats until stopped
  // A 4 s sound with playLoops_ 2 lasts 12 s, so after 5 s the timer gets 7. A sound of length 0
  // gets a delay of 0, even with a negative count.
  const double total = duration_ * static_cast<double>(std::max<int64_t>(playLoops_, 0) + 1);
  const double left = std::max(0.0, total - elapsed());
  endTimer_ = loop_->postDelayed(seconds(left), [this] { finish(true); });
}

// The state is reset before the report, so the delegate can call play() inside it and start from
// the beginning. The report is called through a copy, which outlives the player if the delegate
// destroys it.
void AudioPlayer::finish(bool successfully) {
  endTimer_.reset();
  // Called from the pipeline's own report, which may end the pipeline.
  pipeline_.reset();
  prerolled_ = false;
  pendingSeek_.reset();
  position_ = 0;
  started_ = false;
  playing_ = false;
  prepared_ = false;
  playedBefore_ = 0;
  // The delegate may destroy the player: nothing of it is touched after the call.
  if (auto report = delegate_.audioPlayerDidFinishPlaying) report(*this, successfully);
}

}  // namespace portico::platform
