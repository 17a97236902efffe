#include "platform/media/AudioPlayer.h"

#include <algorithm>
#include <cmath>

#include "platform/media/sndfile/SoundFile.h"

namespace portico::platform {

AudioPlayer::AudioPlayer(Format format, std::shared_ptr<RunLoop> loop)
    : duration_(format.duration), settings_(std::move(format.settings)), loop_(std::move(loop)) {}

AudioPlayer::~AudioPlayer() = default;

base::Result<std::unique_ptr<AudioPlayer>> AudioPlayer::fromFormat(base::Result<Format> format,
                                                                   std::shared_ptr<RunLoop> loop) {
  if (!format.ok()) return format.error();
  return std::unique_ptr<AudioPlayer>(new AudioPlayer(std::move(format).value(), std::move(loop)));
}

base::Result<std::unique_ptr<AudioPlayer>> AudioPlayer::create(const std::filesystem::path& path,
                                                               std::shared_ptr<RunLoop> loop) {
  return fromFormat(soundfile::readFormat(path), std::move(loop));
}

base::Result<std::unique_ptr<AudioPlayer>> AudioPlayer::createWithData(
    std::span<const uint8_t> data, std::shared_ptr<RunLoop> loop) {
  return fromFormat(soundfile::readFormat(data), std::move(loop));
}

bool AudioPlayer::prepareToPlay() {
  if (!loop_) return false;
  PORTICO_ASSERT_ON_LOOP(loop_);
  prepared_ = true;
  return true;
}

bool AudioPlayer::play() {
  if (!prepareToPlay()) return false;
  if (playing_) return true;
  // A new loop count counts its loops from the current position.
  if (numberOfLoops_ != playLoops_ && duration_ > 0) {
    playedBefore_ = std::fmod(playedBefore_, duration_);
  }
  playLoops_ = numberOfLoops_;
  playing_ = true;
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
  playedBefore_ = elapsed();
  playing_ = false;
  endTimer_.reset();
}

void AudioPlayer::stop() {
  pause();
  prepared_ = false;
}

double AudioPlayer::currentTime() const {
  if (duration_ <= 0) return 0;
  const double played = elapsed();
  // Within the last loop the position stops at the end; before it, it wraps to the next loop.
  if (playLoops_ >= 0 && played >= duration_ * static_cast<double>(playLoops_ + 1)) {
    return duration_;
  }
  return std::fmod(played, duration_);
}

void AudioPlayer::setCurrentTime(double seconds) {
  const double position = std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, duration_);
  // The loops already played stay played.
  const double loopsPlayed = duration_ > 0 ? std::floor(elapsed() / duration_) : 0;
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
  const double total = duration_ * static_cast<double>(std::max<int64_t>(playLoops_, 0) + 1);
  const double left = std::max(0.0, total - elapsed());
  endTimer_ = loop_->postDelayed(seconds(left), [this] { finish(); });
}

void AudioPlayer::finish() {
  endTimer_.reset();
  playing_ = false;
  prepared_ = false;
  playedBefore_ = 0;
  // The delegate may destroy the player: nothing of it is touched after the call.
  if (auto report = delegate_.audioPlayerDidFinishPlaying) report(*this, true);
}

}  // namespace portico::platform
