/*
 * Records sound into a WAV file, either from a capture pipeline or, when the loop's clock is
 * virtual, from a repeating timer that writes as many frames as the loop's time calls for. The
 * factories check the target and the settings; the file is opened by prepareToRecord(), which
 * startRecording() calls before any source starts. Samples from captured() or writeUpTo() go
 * through writeSamples(), which counts them in framesWritten_. A recording ends in finish(), which
 * closes the file and reports, or in writeSamples() itself when a write fails.
 */
#include "platform/media/AudioRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/Log.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/gstreamer/AudioPipeline.h"
#include "platform/media/sndfile/SoundFile.h"

namespace portico::platform {
namespace {

base::Error recorderError(int code, const std::string& reason) {
  return base::Error::withDescription(kAudioRecorderErrorDomain, code, reason);
}

// The integer under `key` of `settings`, or `fallback` when absent or not a number.
int64_t integerSetting(const base::DictionaryRef& settings, const char* key, int64_t fallback) {
  // A null dictionary is allowed and gives the fallback for each key asked for.
  const base::Value* value = settings ? settings->find(key) : nullptr;
  if (value == nullptr || !value->isNumber()) return fallback;
  // Rounded to the nearest integer, so 44099.6 counts as 44100.
  return static_cast<int64_t>(std::llround(value->doubleValue()));
}

// How long after its time a timed recording ends even when the sound input has stopped delivering.
constexpr double kLateSourceGrace = 2.0;

}  // namespace

base::Result<std::unique_ptr<AudioRecorder>> AudioRecorder::create(
    const std::filesystem::path& path, base::DictionaryRef settings, std::shared_ptr<RunLoop> loop,
    std::optional<std::filesystem::path> microphone) {
  std::error_code ec;
  // The error code overload keeps a path that does not exist from throwing; such a path is fine
  // here, as the file is opened only when recording is prepared.
  if (path.empty() || !path.has_filename() || std::filesystem::is_directory(path, ec)) {
    return recorderError(1, "The recording path " + path.string() + " names no file.");
  }
  // A bare file name has no parent path, so the current folder is checked for it.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  if (!std::filesystem::is_directory(folder, ec)) {
    return recorderError(2, "The folder " + folder.string() + " does not exist.");
  }
  return make(path, settings, std::move(loop), std::move(microphone));
}

base::Result<std::unique_ptr<AudioRecorder>> AudioRecorder::createWithDescriptor(
    int fd, const std::filesystem::path& path, base::DictionaryRef settings,
    std::shared_ptr<RunLoop> loop, std::optional<std::filesystem::path> microphone) {
  struct stat info {};
  // The descriptor must be open on a regular file; a pipe, socket or device is refused here.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return recorderError(1, "The recording file " + path.string() + " is no regular file.");
  }
  base::Result<std::unique_ptr<AudioRecorder>> made =
      make(path, settings, std::move(loop), std::move(microphone));
  if (!made.ok()) return made;
  std::unique_ptr<AudioRecorder> recorder = std::move(made).value();
  // The recorder keeps a duplicate of its own, closed in the destructor, so the caller still owns
  // fd and may close it. The duplicate is not inherited across exec.
  recorder->descriptor_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (recorder->descriptor_ < 0) {
    return recorderError(
        2, "The recording file " + path.string() + " cannot be kept open: " + std::strerror(errno));
  }
  return recorder;
}

base::Result<std::unique_ptr<AudioRecorder>> AudioRecorder::make(
    const std::filesystem::path& path, const base::DictionaryRef& settings,
    std::shared_ptr<RunLoop> loop, std::optional<std::filesystem::path> microphone) {
  if (!loop) return recorderError(1, "A recorder needs a run loop.");
  std::unique_ptr<AudioRecorder> recorder(new AudioRecorder());
  // Clamped before the narrowing to int: a rate above 384000 becomes 384000, and a negative one
  // becomes 0, which the check below refuses.
  recorder->sampleRate_ = static_cast<int>(std::clamp<int64_t>(
      integerSetting(settings, kAVSampleRateKey, kDefaultSampleRate), 0, 384000));
  recorder->channels_ =
      static_cast<int>(integerSetting(settings, kAVNumberOfChannelsKey, kDefaultChannels));
  recorder->bitDepth_ =
      static_cast<int>(integerSetting(settings, kAVLinearPCMBitDepthKey, kDefaultBitDepth));
  const int64_t formatId = integerSetting(settings, kAVFormatIDKey, kAudioFormatLinearPCM);
  const int bits = recorder->bitDepth_;
  if (formatId != kAudioFormatLinearPCM || recorder->sampleRate_ < 1000 ||
      recorder->channels_ < 1 || recorder->channels_ > 2 ||
      (bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
    return recorderError(3, "The recording settings are not supported.");
  }
  // settings_ tells what is really recorded, with defaults filled in and the rate clamped, not
  // what the caller passed. At 44100 Hz, 2 channels and 16 bits the bit rate is 1411200.
  base::DictionaryRef filled = base::Dictionary::make();
  filled->set(kAVFormatIDKey, kAudioFormatLinearPCM);
  filled->set(kAVSampleRateKey, static_cast<double>(recorder->sampleRate_));
  filled->set(kAVNumberOfChannelsKey, int64_t{recorder->channels_});
  filled->set(kAVLinearPCMBitDepthKey, int64_t{bits});
  filled->set(kAVEncoderBitRateKey, int64_t{recorder->sampleRate_} * recorder->channels_ * bits);
  recorder->settings_ = filled->copy(base::Mutability::Immutable);
  recorder->path_ = path;
  recorder->loop_ = std::move(loop);
  recorder->microphone_ = std::move(microphone);
  return recorder;
}

AudioRecorder::~AudioRecorder() {
  // The file is completed before the descriptor it was written through goes.
  pipeline_.reset();
  writer_.reset();
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool AudioRecorder::prepareToRecord() {
  PORTICO_ASSERT_ON_LOOP(loop_);
  // An open writer is kept, so preparing first and recording later use the same file. finish()
  // drops the writer, and the next recording opens a new one.
  if (writer_) return true;
  base::Result<std::unique_ptr<soundfile::WavWriter>> writer =
      descriptor_ < 0
          ? soundfile::WavWriter::create(path_, sampleRate_, channels_, bitDepth_)
          // The writer takes a descriptor of its own, so the file can be recorded into again.
          : soundfile::WavWriter::create(::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0), path_.string(),
                                         sampleRate_, channels_, bitDepth_);
  if (!writer.ok()) {
    base::log("AudioRecorder: " + writer.error().localizedDescription());
    return false;
  }
  writer_ = std::move(writer).value();
  // Only the virtual clock needs the microphone file in memory; on a device startPipeline() opens
  // it as a stream. The samples are kept for later recordings. If they cannot be read, input_
  // stays empty and silence is recorded.
  if (!onDevice() && microphone_ && input_.empty()) {
    const auto maxFrames = static_cast<size_t>(kMaxMicrophoneSeconds * sampleRate_);
    base::Result<std::vector<int16_t>> samples =
        soundfile::readMono16(*microphone_, sampleRate_, maxFrames);
    if (samples.ok()) {
      input_ = std::move(samples).value();
    } else {
      base::log("AudioRecorder: the microphone is silent: " +
                samples.error().localizedDescription());
    }
  }
  return true;
}

bool AudioRecorder::record() { return startRecording(std::nullopt); }

bool AudioRecorder::recordForDuration(double seconds) {
  // With 0.0 as the first argument, std::max turns NaN into 0 as well as negative values.
  return startRecording(std::max(0.0, seconds));
}

bool AudioRecorder::startRecording(std::optional<double> limit) {
  // A recording under way goes on unchanged, and a limit passed with this call is ignored.
  if (recording_) return true;
  failureReason_.clear();
  if (!prepareToRecord()) {
    failureReason_ = "the file cannot be written";
    return false;
  }
  framesWritten_ = 0;
  limit_ = limit;
  if (onDevice()) {
    if (gst::soundReady()) {
      if (!startPipeline()) return false;
    } else {
      // The pipeline starts once the sound input is known; the main thread does not wait.
      gst::whenSoundReady(loop_, alive_.bind([](AudioRecorder& self) {
        // Stopping and recording again during the wait leaves more than one callback pending; the
        // pipeline_ check lets just one of them start a pipeline.
        if (!self.recording_ || self.pipeline_) return;
        // record() has already returned true, so the failure is told through the finish report.
        if (!self.startPipeline()) self.finish(std::nullopt, false);
      }));
    }
    recording_ = true;
    // A limit of 5 s sets this timer to 7 s, while captured() normally ends the recording at the 5
    // s worth of frames.
    if (limit_) {
      // The samples end a timed recording; this ends it when the input stops delivering them.
      limitTimer_ =
          loop_->postDelayed(seconds(*limit_ + kLateSourceGrace), [this] { finish(std::nullopt); });
    }
    return true;
  }
  recording_ = true;
  // The start from which currentTime() measures, and so how many frames tick() has to write.
  startedAt_ = loop_->now();
  inputPosition_ = 0;
  writeTimer_ = loop_->repeating(seconds(kWriteInterval), [this] { tick(); });
  if (limit_) {
    limitTimer_ = loop_->postDelayed(seconds(*limit_), [this] {
      // The length comes from the limit, not from the moment the timer fires: 1.5 s at 44100 Hz
      // gives 66150 frames.
      finish(static_cast<int64_t>(std::llround(*limit_ * sampleRate_)));
    });
  }
  return true;
}

bool AudioRecorder::startPipeline() {
  std::unique_ptr<soundfile::SoundReader> microphone;
  // An unreadable microphone file does not stop the recording: microphone stays null and the
  // pipeline captures the sound input.
  if (microphone_) {
    base::Result<std::unique_ptr<soundfile::SoundReader>> reader =
        soundfile::SoundReader::open(*microphone_);
    if (reader.ok()) {
      microphone = std::move(reader).value();
    } else {
      base::log("AudioRecorder: recording the sound input, the microphone file is unreadable: " +
                reader.error().localizedDescription());
    }
  }
  gst::PipelineEvents events;
  events.captured = [this](std::vector<int16_t> samples) { captured(samples); };
  // The end of the stream finishes the recording only after stop() has asked for it.
  events.ended = [this] {
    if (ending_) finish(std::nullopt);
  };
  events.failed = [this](const std::string& reason) {
    base::log("AudioRecorder: " + reason);
    failureReason_ = reason;
    finish(std::nullopt, false);
  };
  base::Result<std::unique_ptr<gst::AudioPipeline>> pipeline = gst::AudioPipeline::capture(
      sampleRate_, channels_, std::move(microphone), loop_, std::move(events));
  if (!pipeline.ok()) {
    // That no device starts was logged once, when it was found.
    if (pipeline.error().code() != gst::kAudioNoDeviceStarts) {
      base::log("AudioRecorder: " + pipeline.error().localizedDescription());
    }
    failureReason_ = pipeline.error().localizedDescription();
    return false;
  }
  pipeline_ = std::move(pipeline).value();
  // The writer must be open by now, since captured() writes to it.
  pipeline_->play();
  return true;
}

void AudioRecorder::captured(std::span<const int16_t> samples) {
  if (!recording_) return;
  auto frames = static_cast<int64_t>(samples.size()) / channels_;
  std::optional<int64_t> limitFrames;
  if (limit_) {
    limitFrames = static_cast<int64_t>(std::llround(*limit_ * sampleRate_));
    // Cuts the block at the limit: with 8000 frames allowed and 7900 written, a block of 480 gives
    // 100, and the recording then finishes.
    frames = std::clamp<int64_t>(*limitFrames - framesWritten_, 0, frames);
  }
  // After a failed write the recorder may already be destroyed, so nothing more is read from it.
  if (frames > 0 && !writeSamples(samples.first(static_cast<size_t>(frames * channels_)))) return;
  if (limitFrames && framesWritten_ >= *limitFrames) finish(framesWritten_);
}

double AudioRecorder::currentTime() const {
  if (!recording_) return 0;
  // On a device the time follows the frames written, not the clock: 22050 frames at 44100 Hz are
  // 0.5 s.
  if (onDevice()) return static_cast<double>(framesWritten_) / sampleRate_;
  std::chrono::duration<double> since = loop_->now() - startedAt_;
  return since.count();
}

void AudioRecorder::tick() {
  const auto due = static_cast<int64_t>(currentTime() * sampleRate_);
  // The limit is applied here too, so a tick that runs late cannot write past it. The result is
  // not needed, as nothing follows the call.
  writeUpTo(limit_ ? std::min(due, static_cast<int64_t>(std::llround(*limit_ * sampleRate_)))
                   : due);
}

bool AudioRecorder::writeUpTo(int64_t frames) {
  // frames is the total the file should reach, not an amount to add, so a late tick catches up and
  // a repeated one writes nothing.
  if (!writer_ || frames <= framesWritten_) return true;
  // Bounds the buffer however much is due: 10000 frames go out as 4096, 4096 and 1808.
  constexpr int64_t kChunkFrames = 4096;
  std::vector<int16_t> chunk;
  while (framesWritten_ < frames) {
    const int64_t count = std::min(kChunkFrames, frames - framesWritten_);
    chunk.assign(static_cast<size_t>(count * channels_), 0);
    if (!input_.empty()) {
      for (int64_t i = 0; i < count; ++i) {
        const int16_t sample = input_[inputPosition_];
        // The input starts over at its end, and the position carries on from chunk to chunk. Its
        // one channel is copied to each channel of the file.
        inputPosition_ = (inputPosition_ + 1) % input_.size();
        for (int c = 0; c < channels_; ++c) chunk[static_cast<size_t>(i * channels_ + c)] = sample;
      }
    }
    if (!writeSamples(chunk)) return false;
  }
  return true;
}

// Appends interleaved samples and counts their frames. On failure it tears the recording down
// itself and reports the encoding error in place of the finish report. Callers must return at once
// on false.
bool AudioRecorder::writeSamples(std::span<const int16_t> samples) {
  base::Status written = writer_->write(samples);
  if (!written.ok()) {
    recording_ = false;
    ending_ = false;
    writeTimer_.reset();
    limitTimer_.reset();
    endLimit_.reset();
    pipeline_.reset();
    writer_.reset();
    // The delegate may destroy the recorder: nothing of it is touched after the call.
    if (auto report = delegate_.audioRecorderEncodeErrorDidOccur) report(*this, written.error());
    return false;
  }
  framesWritten_ += static_cast<int64_t>(samples.size()) / channels_;
  return true;
}

void AudioRecorder::stop() {
  if (!recording_ || ending_) return;
  // There is no pipeline on the virtual clock or while the sound input is still awaited, so there
  // is no stream to run out.
  if (!pipeline_) {
    finish(std::nullopt);
    return;
  }
  // The input ends; what it gave before is still written, up to the end of the stream.
  ending_ = true;
  limitTimer_.reset();
  // Finishes the recording if the stream's end is never reported. recording_ stays set until then,
  // so captured() still accepts the last samples.
  endLimit_ = loop_->postDelayed(seconds(kStopLimit), [this] { finish(std::nullopt); });
  // Called last, with ending_ already set, because the ended handler ignores an end that was not
  // asked for.
  pipeline_->endStream();
}

// frames is the exact total to reach on the virtual clock, or the time passed so far when absent;
// on a device it is not used. sourceOk false makes the report unsuccessful even if the file closes
// well.
void AudioRecorder::finish(std::optional<int64_t> frames, bool sourceOk) {
  writeTimer_.reset();
  limitTimer_.reset();
  endLimit_.reset();
  ending_ = false;
  if (onDevice()) {
    // What the input delivered is written; this may be the pipeline's own report.
    pipeline_.reset();
  } else {
    const auto due =
        frames ? *frames : static_cast<int64_t>(std::llround(currentTime() * sampleRate_));
    if (!writeUpTo(due)) return;  // the encoding error was reported
  }
  // Cleared only now, because currentTime() above gives 0 once recording_ is false and the last
  // frames would not be written.
  recording_ = false;
  base::Status closed = writer_ ? writer_->close() : base::Status();
  writer_.reset();
  if (!closed.ok()) {
    base::log("AudioRecorder: " + closed.error().localizedDescription());
    // An earlier reason, such as a pipeline failure, is kept as the first cause.
    if (failureReason_.empty()) failureReason_ = closed.error().localizedDescription();
  }
  // The report is a copy and comes last, so the delegate may destroy the recorder or record again
  // inside it.
  if (auto report = delegate_.audioRecorderDidFinishRecording)
    report(*this, closed.ok() && sourceOk);
}

}  // namespace portico::platform
