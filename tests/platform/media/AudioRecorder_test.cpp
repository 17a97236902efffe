/*
 * Drives recorders on a fake run loop whose clock moves only when a test calls advance, so seconds
 * of recording pass without real waiting. A test creates a recorder, starts it, advances the loop
 * and stops it, then reads the finished file back through AudioPlayer or as raw samples to check
 * length and content. Delegate callbacks append to two lists in the fixture, which show whether a
 * recording finished, failed or did neither. Other tests cover refused paths, settings and
 * descriptors, a write that fails midway, and the audio session with its scriptable fake.
 */
#include "platform/media/AudioRecorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/media/AudioPlayer.h"
#include "platform/media/AudioSession.h"
#include "platform/media/fake/FakeAudioSession.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/TempDir.h"
#include "tests/support/WavFile.h"

namespace portico::platform {
namespace {

class AudioRecorderTest : public ::testing::Test {
 protected:
  // Returns null after a failed creation, having already marked the test as failed. Every recorder
  // made here reports into the same two lists, so a test that makes several sees their results
  // mixed in call order.
  std::unique_ptr<AudioRecorder> recorderFor(const std::filesystem::path& path,
                                             std::optional<std::filesystem::path> mic = {}) {
    base::Result<std::unique_ptr<AudioRecorder>> made =
        AudioRecorder::create(path, nullptr, loop, std::move(mic));
    // EXPECT rather than ASSERT: the ASSERT macros return void from the enclosing function, which
    // cannot compile in one that returns a pointer.
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return nullptr;
    std::unique_ptr<AudioRecorder> recorder = std::move(made).value();
    // Both callbacks capture the fixture, so a recorder must not outlive it; the tests keep theirs
    // in local variables.
    recorder->setDelegate({[this](AudioRecorder&, bool ok) { finishes.push_back(ok); },
                           [this](AudioRecorder&, const base::Error& e) { errors.push_back(e); }});
    return recorder;
  }

  portico::testing::TempDir dir;
  std::shared_ptr<FakeRunLoop> loop = std::make_shared<FakeRunLoop>();
  std::vector<bool> finishes;
  std::vector<base::Error> errors;
};

TEST_F(AudioRecorderTest, RecordsTheDefaultWavAsLongAsTheClockRan) {
  std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "r.wav");
  // Null settings give the defaults, and the bit rate follows from them: 44100 samples × 1 channel
  // × 16 bits = 705600.
  EXPECT_EQ(recorder->settings()->get(kAVEncoderBitRateKey).asInt64(), 44100 * 16);
  EXPECT_FALSE(std::filesystem::exists(dir / "r.wav"));  // made when prepared
  ASSERT_TRUE(recorder->prepareToRecord());
  ASSERT_TRUE(recorder->record());
  EXPECT_TRUE(recorder->isRecording());
  loop->advance(seconds(1.25));
  EXPECT_DOUBLE_EQ(recorder->currentTime(), 1.25);
  loop->advance(seconds(1.0));
  recorder->stop();
  EXPECT_FALSE(recorder->isRecording());
  // Stopping puts the time back to zero, so a recording's length has to be read before stop or
  // from the file.
  EXPECT_EQ(recorder->currentTime(), 0);
  EXPECT_EQ(finishes, std::vector<bool>{true});

  base::Result<std::unique_ptr<AudioPlayer>> played = AudioPlayer::create(dir / "r.wav");
  ASSERT_TRUE(played.ok());
  // 1.25 s + 1.0 s = 2.25 s, which is 99225 whole samples at 44.1 kHz, so no rounding blurs the
  // comparison.
  EXPECT_DOUBLE_EQ((*played)->duration(), 2.25);
  const base::DictionaryRef& format = (*played)->settings();
  EXPECT_EQ(format->get(kAVSampleRateKey).doubleValue(), 44100.0);
  EXPECT_EQ(format->get(kAVNumberOfChannelsKey).asInt64(), 1);
  EXPECT_EQ(format->get(kAVLinearPCMBitDepthKey).asInt64(), 16);
  // No microphone: silence.
  for (int16_t sample : portico::testing::readWavSamples(dir / "r.wav")) ASSERT_EQ(sample, 0);

  // Recording again replaces the file.
  ASSERT_TRUE(recorder->record());
  loop->advance(seconds(0.5));
  recorder->stop();
  played = AudioPlayer::create(dir / "r.wav");
  ASSERT_TRUE(played.ok());
  // Appending to the first recording would give 2.75 s here.
  EXPECT_DOUBLE_EQ((*played)->duration(), 0.5);
}

TEST_F(AudioRecorderTest, RecordForDurationStopsByItselfAtTheLimit) {
  std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "t.wav");
  // Started without prepareToRecord: recording prepares the file itself when that has not been
  // done.
  ASSERT_TRUE(recorder->recordForDuration(10));
  loop->advance(seconds(9.99));
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_TRUE(finishes.empty());
  // Takes the clock to 10.01 s, just past the limit, so the stop must come from the recorder's own
  // timing on the loop.
  loop->advance(seconds(0.02));
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(finishes, std::vector<bool>{true});
  // More time after the automatic stop must not report a second finish.
  loop->advance(seconds(5));
  EXPECT_EQ(finishes.size(), 1u);
  base::Result<std::unique_ptr<AudioPlayer>> played = AudioPlayer::create(dir / "t.wav");
  ASSERT_TRUE(played.ok());
  // Exactly the limit, although the clock had reached 10.01 s before the stop was seen: the
  // surplus is cut off.
  EXPECT_DOUBLE_EQ((*played)->duration(), 10.0);
}

TEST_F(AudioRecorderTest, TheMicrophoneFileIsLoopedIntoTheRecording) {
  // A 4-sample stereo microphone at 44.1 kHz, written by hand: 100, 200, 300, 400 (both channels).
  std::string wav = "RIFF";
  // WAV numbers are little-endian, so the lowest byte goes first: 52 is written as 34 00 00 00 in
  // hex.
  auto u32 = [&wav](uint32_t v) {
    for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&wav](uint16_t v) {
    wav += static_cast<char>(v & 0xFF);
    wav += static_cast<char>(v >> 8);
  };
  // The RIFF size counts what follows this field: 36 bytes of headers and 16 bytes of samples.
  u32(36 + 16);
  wav += "WAVEfmt ";
  u32(16);
  // The format fields in order: PCM, two channels, sample rate, bytes per second, bytes per frame
  // (2 channels × 2 bytes = 4) and bits per sample.
  u16(1);
  u16(2);
  u32(44100);
  u32(44100 * 4);
  u16(4);
  u16(16);
  wav += "data";
  // 4 frames × 2 channels × 2 bytes.
  u32(16);
  for (uint16_t v : {100, 100, 200, 200, 300, 300, 400, 400}) u16(v);
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // recorder opens it.
  std::ofstream(dir / "mic.wav", std::ios::binary) << wav;

  std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "m.wav", dir / "mic.wav");
  ASSERT_TRUE(recorder->record());
  loop->advance(seconds(0.5));
  recorder->stop();
  std::vector<int16_t> samples = portico::testing::readWavSamples(dir / "m.wav");
  // Half a second at 44100 Hz in mono; the two microphone channels have become one.
  ASSERT_EQ(samples.size(), 22050u);
  // The four values repeat: sample 3 is 400 and sample 4 is 100 again. Both channels carry equal
  // values, so the result is the same whether they are averaged or one is picked.
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], 100 * (1 + i % 4)) << i;

  // An unreadable microphone records silence.
  std::ofstream(dir / "bad.wav") << "no sound";
  recorder = recorderFor(dir / "s.wav", dir / "bad.wav");
  ASSERT_TRUE(recorder->record());
  loop->advance(seconds(0.2));
  recorder->stop();
  samples = portico::testing::readWavSamples(dir / "s.wav");
  ASSERT_EQ(samples.size(), 8820u);
  for (int16_t sample : samples) ASSERT_EQ(sample, 0);
}

TEST_F(AudioRecorderTest, CreationFailsForBadPathsAndSettings) {
  std::filesystem::create_directory(dir / "folder");
  // An empty path, a path that is itself a folder, and a file in a folder that does not exist.
  for (const std::filesystem::path& path :
       {std::filesystem::path(), dir / "folder", dir / "missing" / "r.wav"}) {
    base::Result<std::unique_ptr<AudioRecorder>> made = AudioRecorder::create(path, nullptr, loop);
    ASSERT_FALSE(made.ok()) << path;
    EXPECT_EQ(made.error().domain(), kAudioRecorderErrorDomain);
  }
  // Each dictionary sets one key only, so that key alone must cause the refusal; the path used
  // with them is a good one.
  const base::DictionaryRef bad[] = {
      base::Dictionary::make({{kAVFormatIDKey, base::Value(int64_t{0x61616320})}}),  // "aac "
      base::Dictionary::make({{kAVNumberOfChannelsKey, base::Value(3)}}),
      base::Dictionary::make({{kAVLinearPCMBitDepthKey, base::Value(12)}}),
  };
  for (const base::DictionaryRef& settings : bad) {
    EXPECT_FALSE(AudioRecorder::create(dir / "x.wav", settings, loop).ok());
  }
  base::Result<std::unique_ptr<AudioRecorder>> stereo =
      AudioRecorder::create(dir / "st.wav",
                            base::Dictionary::make({{kAVNumberOfChannelsKey, base::Value(2)},
                                                    {kAVSampleRateKey, base::Value(8000.0)}}),
                            loop);
  ASSERT_TRUE(stereo.ok());
  // The bit depth was left out and stays 16, giving 8000 × 2 × 16 = 256000.
  EXPECT_EQ((*stereo)->settings()->get(kAVEncoderBitRateKey).asInt64(), 8000 * 2 * 16);
}

TEST_F(AudioRecorderTest, ALinkAtTheFilesNameIsNeverFollowed) {
  std::ofstream(dir / "target.txt") << "keep";
  std::filesystem::create_symlink(dir / "target.txt", dir / "link.wav");
  // A link to nothing is the subtler case: opening it for creation in the ordinary way would make
  // absent.wav.
  std::filesystem::create_symlink(dir / "absent.wav", dir / "dangling.wav");
  for (const char* name : {"link.wav", "dangling.wav"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / name);
    // Creation succeeds even with a link in place, because the file is opened only when recording
    // is prepared.
    ASSERT_TRUE(recorder);
    EXPECT_FALSE(recorder->prepareToRecord());
    EXPECT_FALSE(recorder->record());
  }
  std::ifstream in(dir / "target.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.wav"));
}

// A recorder given an open file records into that file, whatever is put at its name after it
// was opened (here a second name of a file outside, planted in its place): the file outside
// keeps its bytes. A descriptor of anything but a regular file is refused.
TEST_F(AudioRecorderTest, ARecorderGivenAnOpenFileRecordsIntoItAlone) {
  std::ofstream(dir / "victim.txt") << "keep";
  std::ofstream(dir / "r.wav") << "old";
  // A second name for the same file, through which the recording can still be read once r.wav is
  // removed.
  std::filesystem::create_hard_link(dir / "r.wav", dir / "kept.wav");
  const int fd = ::open((dir / "r.wav").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  base::Result<std::unique_ptr<AudioRecorder>> made =
      AudioRecorder::createWithDescriptor(fd, dir / "r.wav", nullptr, loop);
  ::close(fd);  // the recorder keeps its own
  ASSERT_TRUE(made.ok());
  std::unique_ptr<AudioRecorder> recorder = std::move(made).value();
  recorder->setDelegate({[this](AudioRecorder&, bool ok) { finishes.push_back(ok); }, {}});
  std::filesystem::remove(dir / "r.wav");
  // From here r.wav names the victim's file, so a recorder that opened its path again would
  // overwrite "keep".
  std::filesystem::create_hard_link(dir / "victim.txt", dir / "r.wav");
  // The second length is the shorter one, so samples left over from the first recording would show
  // as a longer duration.
  for (double length : {0.75, 0.25}) {  // recording again replaces what the file held
    ASSERT_TRUE(recorder->record());
    loop->advance(seconds(length));
    recorder->stop();
    base::Result<std::unique_ptr<AudioPlayer>> played = AudioPlayer::create(dir / "kept.wav");
    ASSERT_TRUE(played.ok());
    EXPECT_DOUBLE_EQ((*played)->duration(), length);
  }
  EXPECT_EQ(finishes, (std::vector<bool>{true, true}));
  std::ifstream in(dir / "victim.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::filesystem::path& path : {dir.path(), dir / "fifo"}) {
    SCOPED_TRACE(path);
    // Read-only because a folder cannot be opened for writing, and non-blocking because opening a
    // FIFO for reading otherwise waits for a writer.
    const int other = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(AudioRecorder::createWithDescriptor(other, path, nullptr, loop).ok());
    ::close(other);
  }
  EXPECT_FALSE(AudioRecorder::createWithDescriptor(-1, dir / "none.wav", nullptr, loop).ok());
}

// Limits the size of files the process writes, so that a recording's write fails part-way.
class ScopedFileSizeLimit {
 public:
  // The signal must be ignored before the limit drops: SIGXFSZ ends the process by default, while
  // an ignored one lets the write fail with an error. Only the soft limit is lowered, since a
  // process without privileges can raise that again up to the hard limit.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the changes in an order that keeps the signal ignored until the old limit is back.
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(AudioRecorderTest, AWriteFailureIsAnEncodingErrorAndStopsTheRecording) {
  std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "e.wav");
  ASSERT_TRUE(recorder->prepareToRecord());
  {
    // One second of 16-bit mono is 88200 bytes, far past 8192. The limit covers the whole process,
    // so the block ends it before the checks run.
    ScopedFileSizeLimit limit(8192);
    ASSERT_TRUE(recorder->record());
    loop->advance(seconds(1));
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].domain(), kAudioRecorderErrorDomain);
  EXPECT_FALSE(recorder->isRecording());
  // A failed recording reports its error instead of a finish, not both; neither more time nor a
  // later stop adds another callback.
  EXPECT_TRUE(finishes.empty());
  loop->advance(seconds(1));
  recorder->stop();
  EXPECT_TRUE(finishes.empty());
  EXPECT_EQ(errors.size(), 1u);
}

TEST(AudioSessionTest, KeepsCategoryAndActivationAndTheFakeScriptsFailures) {
  AudioSession session;
  EXPECT_EQ(session.category(), kAudioSessionCategorySoloAmbient);
  EXPECT_TRUE(session.setCategory(kAudioSessionCategoryRecord).ok());
  EXPECT_FALSE(session.setCategory("AVAudioSessionCategoryNoise").ok());
  // The refused name leaves the category that was set before it.
  EXPECT_EQ(session.category(), kAudioSessionCategoryRecord);
  EXPECT_TRUE(session.setActive(true).ok());
  EXPECT_TRUE(session.isActive());

  FakeAudioSession fake;
  fake.setActivationFailure(base::Error::withDescription(kAudioSessionErrorDomain, 7, "busy"));
  EXPECT_TRUE(fake.setCategory(kAudioSessionCategoryPlayback).ok());
  base::Status activated = fake.setActive(true);
  ASSERT_FALSE(activated.ok());
  EXPECT_EQ(activated.error().localizedDescription(), "busy");
  EXPECT_FALSE(fake.isActive());
  // Deactivation succeeds even though the scripted activation failure has just been returned.
  EXPECT_TRUE(fake.setActive(false).ok());
  fake.setCategoryFailure(base::Error::withDescription(kAudioSessionErrorDomain, 8, "no"));
  EXPECT_FALSE(fake.setCategory(kAudioSessionCategoryRecord).ok());
  EXPECT_EQ(fake.category(), kAudioSessionCategoryPlayback);
  // The log lists the calls in order with the refused ones included: "active 1" and the Record
  // category both failed.
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"category AVAudioSessionCategoryPlayback", "active 1",
                                      "active 0", "category AVAudioSessionCategoryRecord"}));
}

}  // namespace
}  // namespace portico::platform
