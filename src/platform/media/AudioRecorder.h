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

// The domain of the audio recorder's errors.
inline constexpr const char* kAudioRecorderErrorDomain = "PorticoAudioRecorderErrorDomain";

namespace soundfile {
class WavWriter;
}
namespace gst {
class AudioPipeline;
}

class AudioRecorder;

// What a recorder tells its owner. Optional: an empty member is not called. The recorder may be
// destroyed inside either call.
struct AudioRecorderDelegate {
  // Recording ended: by stop() or at the end of recordForDuration() (true), or because the file
  // could not be completed (false).
  std::function<void(AudioRecorder& recorder, bool successfully)> audioRecorderDidFinishRecording;
  // Writing samples failed while recording; recording has stopped and no finish report follows.
  std::function<void(AudioRecorder& recorder, const base::Error& error)>
      audioRecorderEncodeErrorDidOccur;
};

// Records sound into a WAV file, from the desktop's sound input (see gst::audioSourceDescription():
// the default input, or silence at real speed where there is none) or, when a microphone sound
// file is given (the device profile's "microphone"), from that sound played in a loop. Samples are
// written as the pipeline delivers them. On a loop whose clock is virtual (tests) no device can
// keep pace, so recording is modelled on the loop's clock instead: the microphone file (silence
// without one) is written as the clock advances, so a recording holds exactly as much sound as the
// loop's time that passed while it ran. Main thread only (the loop's thread).
class AudioRecorder {
 public:
  // The default format: linear PCM, 16 bits, one channel, 44.1 kHz.
  static constexpr int kDefaultSampleRate = 44100;
  static constexpr int kDefaultChannels = 1;
  static constexpr int kDefaultBitDepth = 16;
  // On a virtual clock, the microphone's sound is read up to this length and then looped.
  static constexpr double kMaxMicrophoneSeconds = 60;

  // A recorder for the file at `path`, recording on `loop` from `microphone` (a sound file; none
  // records silence). `settings` (null for the defaults) may set kAVFormatIDKey (only
  // kAudioFormatLinearPCM), kAVSampleRateKey, kAVNumberOfChannelsKey (1 or 2) and
  // kAVLinearPCMBitDepthKey (8, 16, 24 or 32). Fails (kAudioRecorderErrorDomain) for a path that
  // is empty or a folder, a folder that does not exist, or settings it cannot record. The file is
  // made by prepareToRecord().
  static base::Result<std::unique_ptr<AudioRecorder>> create(
      const std::filesystem::path& path, base::DictionaryRef settings,
      std::shared_ptr<RunLoop> loop, std::optional<std::filesystem::path> microphone = {});
  // A recorder for the file open at `fd` (a regular file, open for reading and writing), which
  // `path` names: the recording goes into that file whatever is at its name by then. The recorder
  // keeps a duplicate of `fd`; the caller keeps `fd`. Fails as create() for settings, and for a
  // descriptor that is no regular file.
  static base::Result<std::unique_ptr<AudioRecorder>> createWithDescriptor(
      int fd, const std::filesystem::path& path, base::DictionaryRef settings,
      std::shared_ptr<RunLoop> loop, std::optional<std::filesystem::path> microphone = {});
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // The file recorded into.
  const std::filesystem::path& path() const { return path_; }
  // The settings recorded with (the defaults filled in). Never null; immutable.
  const base::DictionaryRef& settings() const { return settings_; }

  // Creates (or empties) the file and writes its header; false when the file cannot be written.
  // A recording already prepared is kept.
  bool prepareToRecord();
  // Starts recording (preparing first when needed); false when the file cannot be written. While
  // recording, changes nothing.
  bool record();
  // Records `seconds` of sound, then stops by itself with a finish report; false as record().
  bool recordForDuration(double seconds);
  // Ends the recording: writes the samples up to now, completes the file and sends the finish
  // report. Nothing happens when not recording. From the sound input, the samples still on their
  // way through the pipeline are part of the recording: the input is ended, and the recording
  // goes on (isRecording() stays true) until they have been written, at most kStopLimit seconds;
  // the main thread does not wait for them. A recorder destroyed meanwhile completes the file
  // with what it holds, without a report.
  void stop();
  bool isRecording() const { return recording_; }
  // Seconds recorded so far; 0 when not recording.
  double currentTime() const;

  void setDelegate(AudioRecorderDelegate delegate) { delegate_ = std::move(delegate); }

  // The page-given id of the media recorded.
  // Why the latest recording could not start or ended unsuccessfully (the sound input's error, a
  // file that could not be completed); empty when it did not fail.
  const std::string& failureReason() const { return failureReason_; }
  const std::string& mediaId() const { return mediaId_; }
  void setMediaId(std::string id) { mediaId_ = std::move(id); }

  // How often samples are written while recording on a virtual clock.
  static constexpr double kWriteInterval = 0.1;
  // How long a stopped recording waits for the samples still in the pipeline.
  static constexpr double kStopLimit = 2.0;

 private:
  AudioRecorder() = default;
  // A recorder for `path` with `settings` read, or why they cannot be recorded.
  static base::Result<std::unique_ptr<AudioRecorder>> make(
      const std::filesystem::path& path, const base::DictionaryRef& settings,
      std::shared_ptr<RunLoop> loop, std::optional<std::filesystem::path> microphone);
  bool startRecording(std::optional<double> limit);
  // Writes the samples due up to `frames` frames since the start; false (after the encoding-error
  // report) when writing failed.
  bool writeUpTo(int64_t frames);
  // Writes `samples` (interleaved); false (after the encoding-error report) when writing failed.
  bool writeSamples(std::span<const int16_t> samples);
  void tick();
  // True when sound comes from the sound input (or the microphone file) through a pipeline; false
  // when recording is modelled on the loop's virtual clock.
  bool onDevice() const { return !loop_->hasVirtualClock(); }
  bool startPipeline();
  void captured(std::span<const int16_t> samples);
  void finish(std::optional<int64_t> frames, bool sourceOk = true);

  std::filesystem::path path_;
  // The file recorded into when the recorder was given one open; -1 when it opens path_.
  int descriptor_ = -1;
  base::DictionaryRef settings_;
  std::shared_ptr<RunLoop> loop_;
  std::optional<std::filesystem::path> microphone_;
  std::vector<int16_t> input_;  // the microphone's samples, mono; empty for silence
  size_t inputPosition_ = 0;
  int sampleRate_ = kDefaultSampleRate;
  int channels_ = kDefaultChannels;
  int bitDepth_ = kDefaultBitDepth;
  std::unique_ptr<soundfile::WavWriter> writer_;
  bool recording_ = false;
  TimePoint startedAt_{};
  int64_t framesWritten_ = 0;
  std::optional<double> limit_;
  std::unique_ptr<Timer> writeTimer_;
  std::unique_ptr<Timer> limitTimer_;
  bool ending_ = false;  // stopped, waiting for the pipeline's last samples
  std::unique_ptr<Timer> endLimit_;
  std::unique_ptr<gst::AudioPipeline> pipeline_;
  AudioRecorderDelegate delegate_;
  std::string mediaId_;
  std::string failureReason_;
  WeakFactory<AudioRecorder> alive_{this};  // ends the sound-ready wait when the recorder goes
};

}  // namespace portico::platform
