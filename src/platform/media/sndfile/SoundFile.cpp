// Sound files over libsndfile (and GStreamer for what it cannot read): the format of a sound for
// the player, the microphone's samples and the recorder's WAV files.
#include "platform/media/sndfile/SoundFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/FileStream.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/gstreamer/SoundDecoder.h"
#include "platform/media/sndfile/SndfileLibrary.h"

namespace portico::platform::soundfile {
namespace {

// A sound held in memory, read through libsndfile's virtual I/O.
struct MemoryFile {
  std::span<const uint8_t> data;
  sf_count_t position = 0;
};

sf_count_t memoryLength(void* user) noexcept {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->data.size());
}

sf_count_t memorySeek(sf_count_t offset, int whence, void* user) noexcept {
  auto* file = static_cast<MemoryFile*>(user);
  sf_count_t base = whence == SEEK_CUR   ? file->position
                    : whence == SEEK_END ? static_cast<sf_count_t>(file->data.size())
                                         : 0;
  sf_count_t target = base + offset;
  if (target < 0 || target > static_cast<sf_count_t>(file->data.size())) return -1;
  file->position = target;
  return target;
}

sf_count_t memoryRead(void* out, sf_count_t count, void* user) noexcept {
  auto* file = static_cast<MemoryFile*>(user);
  sf_count_t left = static_cast<sf_count_t>(file->data.size()) - file->position;
  sf_count_t n = std::clamp<sf_count_t>(count, 0, left);
  if (n > 0) std::memcpy(out, file->data.data() + file->position, static_cast<size_t>(n));
  file->position += n;
  return n;
}

sf_count_t memoryWrite(const void*, sf_count_t, void*) noexcept { return 0; }

sf_count_t memoryTell(void* user) noexcept { return static_cast<MemoryFile*>(user)->position; }

// Opens the sound file at `path` for reading as sf_open() does, on a descriptor closed on exec: a
// program started while the sound plays would otherwise hold the file. When the file cannot be
// opened, sf_open() fails the same way and leaves its description of why for sf_strerror().
SNDFILE* openForReading(const std::filesystem::path& path, SF_INFO* info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sndfileLibrary().open(path.c_str(), SFM_READ, info);
  // libsndfile closes the descriptor with the file, or at once when it cannot read it.
  return sndfileLibrary().open_fd(fd, SFM_READ, info, SF_TRUE);
}

// The bits of one sample of a libsndfile subformat; 0 for compressed formats.
int bitsOf(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 32;
    case SF_FORMAT_DOUBLE:
      return 64;
    default:
      return 0;
  }
}

base::Result<AudioPlayer::Format> formatOf(SNDFILE* file, const SF_INFO& info,
                                           const std::string& what) {
  if (file == nullptr) {
    // sf_strerror(nullptr) describes the failed open.
    return base::Error::withDescription(
        kAudioPlayerErrorDomain, 1,
        what + " cannot be read: " + sndfileLibrary().strerror(nullptr));
  }
  sndfileLibrary().close(file);
  if (info.samplerate <= 0 || info.channels <= 0) {
    return base::Error::withDescription(kAudioPlayerErrorDomain, 2, what + " has no sample rate.");
  }
  AudioPlayer::Format format;
  format.duration = static_cast<double>(info.frames) / static_cast<double>(info.samplerate);
  base::DictionaryRef settings = base::Dictionary::make();
  const int bits = bitsOf(info.format);
  settings->set(kAVFormatIDKey, bits > 0 ? kAudioFormatLinearPCM : int64_t{0});
  settings->set(kAVSampleRateKey, static_cast<double>(info.samplerate));
  settings->set(kAVNumberOfChannelsKey, int64_t{info.channels});
  if (bits > 0) {
    settings->set(kAVLinearPCMBitDepthKey, int64_t{bits});
    settings->set(kAVEncoderBitRateKey, int64_t{info.samplerate} * info.channels * bits);
  }
  format.settings = settings->copy(base::Mutability::Immutable);
  return format;
}

// Whether `head` (the first bytes of a file) begins an MP4 or QuickTime container, as an M4A file
// does: a box of one of the types such a file starts with. Only these are handed to GStreamer
// when libsndfile cannot read them, so that no decoding pipeline is set up for missing files and
// files that are no sound at all.
bool startsMp4Container(std::span<const uint8_t> head) {
  if (head.size() < 8) return false;
  const std::string_view type(reinterpret_cast<const char*>(head.data() + 4), 4);
  for (std::string_view known : {"ftyp", "moov", "mdat", "free", "skip", "wide"}) {
    if (type == known) return true;
  }
  return false;
}

bool startsMp4Container(const std::filesystem::path& path) {
  InputFileStream in(path);
  uint8_t head[8] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  return in.gcount() == sizeof head && startsMp4Container(std::span<const uint8_t>(head));
}

// The format of a sound GStreamer decoded: compressed, so without a bit depth.
base::Result<AudioPlayer::Format> formatOfDecoded(base::Result<gst::DecodedSound> decoded) {
  if (!decoded.ok()) return decoded.error();
  AudioPlayer::Format format;
  const auto frames = static_cast<int64_t>(decoded->samples.size()) / decoded->channels;
  format.duration = static_cast<double>(frames) / static_cast<double>(decoded->sampleRate);
  base::DictionaryRef settings = base::Dictionary::make();
  settings->set(kAVFormatIDKey, int64_t{0});
  settings->set(kAVSampleRateKey, static_cast<double>(decoded->sampleRate));
  settings->set(kAVNumberOfChannelsKey, int64_t{decoded->channels});
  format.settings = settings->copy(base::Mutability::Immutable);
  return format;
}

base::Error recorderError(int code, const std::string& reason) {
  return base::Error::withDescription(kAudioRecorderErrorDomain, code, reason);
}

}  // namespace

// The bytes of a sound the reader holds and its place in them.
struct MemorySound {
  std::vector<uint8_t> bytes;
  MemoryFile file;
};

base::Result<std::unique_ptr<SoundReader>> SoundReader::open(const std::filesystem::path& path) {
  std::unique_ptr<SoundReader> reader(new SoundReader());
  SF_INFO info{};
  SNDFILE* file = openForReading(path, &info);
  const std::string what = "The sound file " + path.string();
  if (file == nullptr && startsMp4Container(path)) {
    return fromDecoded(gst::decodeSound(path, kMaxDecodedSoundBytes, what));
  }
  return finishOpen(std::move(reader), file, what);
}

base::Result<std::unique_ptr<SoundReader>> SoundReader::open(std::vector<uint8_t> data) {
  std::unique_ptr<SoundReader> reader(new SoundReader());
  reader->memory_ = std::make_unique<MemorySound>();
  reader->memory_->bytes = std::move(data);
  reader->memory_->file = MemoryFile{reader->memory_->bytes, 0};
  SF_VIRTUAL_IO io{memoryLength, memorySeek, memoryRead, memoryWrite, memoryTell};
  SF_INFO info{};
  SNDFILE* file = sndfileLibrary().open_virtual(&io, SFM_READ, &info, &reader->memory_->file);
  if (file == nullptr && startsMp4Container(reader->memory_->bytes)) {
    return fromDecoded(
        gst::decodeSound(reader->memory_->bytes, kMaxDecodedSoundBytes, "The sound data"));
  }
  return finishOpen(std::move(reader), file, "The sound data");
}

template <typename Decoded>
base::Result<std::unique_ptr<SoundReader>> SoundReader::fromDecoded(Decoded decoded) {
  if (!decoded.ok()) return decoded.error();
  std::unique_ptr<SoundReader> reader(new SoundReader());
  reader->sampleRate_ = decoded->sampleRate;
  reader->channels_ = decoded->channels;
  reader->decoded_ = std::move(decoded->samples);
  reader->frames_ = static_cast<int64_t>(reader->decoded_.size()) / reader->channels_;
  reader->sampleBits_ = 16;
  return reader;
}

base::Result<std::unique_ptr<SoundReader>> SoundReader::finishOpen(
    std::unique_ptr<SoundReader> reader, void* opened, const std::string& what) {
  auto* file = static_cast<SNDFILE*>(opened);
  if (file == nullptr) {
    return base::Error::withDescription(
        kAudioPlayerErrorDomain, 1,
        what + " cannot be read: " + sndfileLibrary().strerror(nullptr));
  }
  reader->file_ = file;
  SF_INFO info{};
  sndfileLibrary().command(file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
  if (info.samplerate <= 0 || info.channels <= 0) {
    return base::Error::withDescription(kAudioPlayerErrorDomain, 2, what + " has no sample rate.");
  }
  reader->sampleRate_ = info.samplerate;
  reader->channels_ = info.channels;
  reader->frames_ = info.frames;
  const int bits = bitsOf(info.format);
  reader->sampleBits_ = bits > 0 && bits <= 16 ? 16 : 32;
  return reader;
}

SoundReader::~SoundReader() {
  if (file_ != nullptr) sndfileLibrary().close(static_cast<SNDFILE*>(file_));
}

int64_t SoundReader::read(void* out, int64_t frames) {
  if (file_ == nullptr) {
    const int64_t count = std::clamp<int64_t>(frames, 0, frames_ - decodedFrame_);
    if (count > 0) {
      std::memcpy(out, decoded_.data() + decodedFrame_ * channels_,
                  static_cast<size_t>(count * channels_) * sizeof(int16_t));
    }
    decodedFrame_ += count;
    return count;
  }
  auto* file = static_cast<SNDFILE*>(file_);
  const sf_count_t read = sampleBits_ == 16
                              ? sndfileLibrary().readf_short(file, static_cast<short*>(out), frames)
                              : sndfileLibrary().readf_int(file, static_cast<int*>(out), frames);
  return std::max<sf_count_t>(read, 0);
}

bool SoundReader::seek(int64_t frame) {
  if (file_ == nullptr) {
    decodedFrame_ = std::clamp<int64_t>(frame, 0, frames_);
    return true;
  }
  return sndfileLibrary().seek(static_cast<SNDFILE*>(file_), std::clamp<int64_t>(frame, 0, frames_),
                               SEEK_SET) >= 0;
}

base::Result<AudioPlayer::Format> readFormat(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = openForReading(path, &info);
  const std::string what = "The sound file " + path.string();
  if (file == nullptr && startsMp4Container(path)) {
    return formatOfDecoded(gst::decodeSound(path, kMaxDecodedSoundBytes, what));
  }
  return formatOf(file, info, what);
}

base::Result<AudioPlayer::Format> readFormat(std::span<const uint8_t> data) {
  SF_VIRTUAL_IO io{memoryLength, memorySeek, memoryRead, memoryWrite, memoryTell};
  MemoryFile memory{data, 0};
  SF_INFO info{};
  SNDFILE* file = sndfileLibrary().open_virtual(&io, SFM_READ, &info, &memory);
  if (file == nullptr && startsMp4Container(data)) {
    return formatOfDecoded(gst::decodeSound(data, kMaxDecodedSoundBytes, "The sound data"));
  }
  return formatOf(file, info, "The sound data");
}

base::Result<std::vector<int16_t>> readMono16(const std::filesystem::path& path, int sampleRate,
                                              size_t maxFrames) {
  SF_INFO info{};
  SNDFILE* file = openForReading(path, &info);
  if (file == nullptr) {
    return recorderError(3, "The sound file " + path.string() +
                                " cannot be read: " + sndfileLibrary().strerror(nullptr));
  }
  std::vector<int16_t> mono;
  if (info.samplerate > 0 && info.channels > 0 && sampleRate > 0) {
    // Only as many source frames as give maxFrames at the target rate.
    const double step = static_cast<double>(info.samplerate) / sampleRate;
    const auto wanted = static_cast<sf_count_t>(static_cast<double>(maxFrames) * step) + 1;
    const sf_count_t frames = std::min(info.frames, wanted);
    std::vector<int16_t> interleaved(static_cast<size_t>(frames) * info.channels);
    const sf_count_t read = sndfileLibrary().readf_short(file, interleaved.data(), frames);
    std::vector<int16_t> source(static_cast<size_t>(std::max<sf_count_t>(read, 0)));
    for (size_t i = 0; i < source.size(); ++i) {
      int sum = 0;
      for (int c = 0; c < info.channels; ++c) sum += interleaved[i * info.channels + c];
      source[i] = static_cast<int16_t>(sum / info.channels);
    }
    const auto count =
        std::min(maxFrames, static_cast<size_t>(static_cast<double>(source.size()) / step));
    mono.resize(count);
    for (size_t i = 0; i < count; ++i) {
      mono[i] = source[std::min(source.size() - 1, static_cast<size_t>(i * step))];
    }
  }
  sndfileLibrary().close(file);
  return mono;
}

base::Result<std::unique_ptr<WavWriter>> WavWriter::create(const std::filesystem::path& path,
                                                           int sampleRate, int channels,
                                                           int bitsPerSample) {
  // A symbolic link at the file's own name is never followed: a recording replaces the file it
  // names and nothing a link placed there points to.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return recorderError(
        2, "The file " + path.string() + " cannot be written: " + std::strerror(errno));
  }
  return create(fd, path.string(), sampleRate, channels, bitsPerSample);
}

base::Result<std::unique_ptr<WavWriter>> WavWriter::create(int fd, const std::string& name,
                                                           int sampleRate, int channels,
                                                           int bitsPerSample) {
  int subformat = 0;
  switch (bitsPerSample) {
    case 8:
      subformat = SF_FORMAT_PCM_U8;
      break;
    case 16:
      subformat = SF_FORMAT_PCM_16;
      break;
    case 24:
      subformat = SF_FORMAT_PCM_24;
      break;
    case 32:
      subformat = SF_FORMAT_PCM_32;
      break;
    default:
      ::close(fd);
      return recorderError(1, "The recording format is not supported.");
  }
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subformat;
  if (sampleRate <= 0 || channels <= 0 || !sndfileLibrary().format_check(&info)) {
    ::close(fd);
    return recorderError(1, "The recording format is not supported.");
  }
  // libsndfile writes from the descriptor's offset on: the file starts afresh at its beginning.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    const int error = errno;
    ::close(fd);
    return recorderError(2, "The file " + name + " cannot be written: " + std::strerror(error));
  }
  // libsndfile owns the descriptor from here on, closing it also when opening fails.
  SNDFILE* file = sndfileLibrary().open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (file == nullptr) {
    return recorderError(
        2, "The file " + name + " cannot be written: " + sndfileLibrary().strerror(nullptr));
  }
  return std::unique_ptr<WavWriter>(new WavWriter(file, channels));
}

WavWriter::~WavWriter() {
  // The outcome of a close on destruction has no one to go to.
  (void)close();
}

base::Status WavWriter::write(std::span<const int16_t> samples) {
  if (file_ == nullptr) return recorderError(4, "The recording file is closed.");
  auto* file = static_cast<SNDFILE*>(file_);
  const auto frames = static_cast<sf_count_t>(samples.size() / channels_);
  if (sndfileLibrary().writef_short(file, samples.data(), frames) != frames) {
    return recorderError(
        4, std::string("The recording cannot be written: ") + sndfileLibrary().strerror(file));
  }
  return {};
}

base::Status WavWriter::close() {
  if (file_ == nullptr) return {};
  auto* file = static_cast<SNDFILE*>(file_);
  file_ = nullptr;
  sndfileLibrary().write_sync(file);
  if (sndfileLibrary().close(file) != 0)
    return recorderError(4, "The recording file cannot be completed.");
  return {};
}

}  // namespace portico::platform::soundfile
