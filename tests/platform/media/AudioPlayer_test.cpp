/*
 * Exercises audio playback against generated silent WAV files and a fake run loop, so hours of
 * sound could pass without real waiting. A test writes a WAV, creates a player on the shared loop,
 * then moves time with advance() and checks position, playing state and finish reports. The
 * fixture's delegate appends each report to one vector, which is how a test tells a natural end
 * from a pause or stop. Players made without a loop cover reading only, and a last test checks
 * class name lookup.
 */
#include "platform/media/AudioPlayer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/media/MediaClasses.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/TempDir.h"
#include "tests/support/WavFile.h"

namespace portico::platform {
namespace {

class AudioPlayerTest : public ::testing::Test {
 protected:
  // A player on the fake loop for a silent WAV of `frames` at 8 kHz.
  std::unique_ptr<AudioPlayer> playerFor(uint32_t frames) {
    std::filesystem::path path = dir.path() / ("s" + std::to_string(frames) + ".wav");
    // EXPECT is used here because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(portico::testing::writeWavFile(path, 8000, frames));
    base::Result<std::unique_ptr<AudioPlayer>> made = AudioPlayer::create(path, loop);
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return nullptr;
    std::unique_ptr<AudioPlayer> player = std::move(made).value();
    // Captures the fixture, which outlives the players since they are locals of the test bodies.
    player->setDelegate({[this](AudioPlayer&, bool ok) { finishes.push_back(ok); }});
    return player;
  }

  portico::testing::TempDir dir;
  std::shared_ptr<FakeRunLoop> loop = std::make_shared<FakeRunLoop>();
  std::vector<bool> finishes;
};

TEST_F(AudioPlayerTest, DurationAndSettingsFromTheFileOrItsBytes) {
  ASSERT_TRUE(portico::testing::writeWavFile(dir.path() / "a.wav", 8000, 12000));
  base::Result<std::unique_ptr<AudioPlayer>> fromFile = AudioPlayer::create(dir.path() / "a.wav");
  ASSERT_TRUE(fromFile.ok());
  std::ifstream in(dir.path() / "a.wav", std::ios::binary);
  // Stream buffer iterators copy raw bytes without skipping whitespace, and the empty braces make
  // the end-of-stream iterator.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  base::Result<std::unique_ptr<AudioPlayer>> fromBytes = AudioPlayer::createWithData(bytes);
  ASSERT_TRUE(fromBytes.ok());
  for (AudioPlayer* player : {fromFile->get(), fromBytes->get()}) {
    // 12000 frames at 8000 per second last 1.5 s.
    EXPECT_DOUBLE_EQ(player->duration(), 1.5);
    const base::DictionaryRef& settings = player->settings();
    EXPECT_EQ(settings->get(kAVEncoderBitRateKey).asInt64(), 8000 * 1 * 16);
    EXPECT_EQ(settings->get(kAVFormatIDKey).asInt64(), kAudioFormatLinearPCM);
    EXPECT_EQ(settings->get(kAVNumberOfChannelsKey).asInt64(), 1);
    EXPECT_EQ(settings->get(kAVSampleRateKey).doubleValue(), 8000.0);
    EXPECT_EQ(settings->get(kAVLinearPCMBitDepthKey).asInt64(), 16);
  }
  // Without a loop the player reads the sound but cannot play.
  EXPECT_FALSE((*fromFile)->prepareToPlay());
  EXPECT_FALSE((*fromFile)->play());
  (*fromFile)->setMediaId("m1");
  EXPECT_EQ((*fromFile)->mediaId(), "m1");
}

TEST_F(AudioPlayerTest, MissingAndNonSoundFilesGiveNoPlayer) {
  // The temporary stream closes at the end of this statement, so the text is on disk before a
  // player tries to read it.
  std::ofstream(dir.path() / "text.wav") << "not a sound";
  for (const std::filesystem::path& path :
       {dir.path() / "missing.wav", dir.path() / "text.wav", dir.path()}) {
    base::Result<std::unique_ptr<AudioPlayer>> made = AudioPlayer::create(path);
    ASSERT_FALSE(made.ok()) << path;
    EXPECT_EQ(made.error().domain(), kAudioPlayerErrorDomain);
    EXPECT_NE(made.error().localizedDescription().find(path.string()), std::string::npos);
  }
  // Starts like a WAV but stops after 6 bytes, short of a full RIFF header.
  const uint8_t junk[] = {'R', 'I', 'F', 'F', 0, 0};
  EXPECT_FALSE(AudioPlayer::createWithData(junk).ok());
  EXPECT_FALSE(AudioPlayer::createWithData({}).ok());
}

TEST_F(AudioPlayerTest, PositionFollowsTheClockAndTheLastLoopReportsTheEnd) {
  struct Case {
    int64_t loops;
    double finishesAfter;
  };
  // 2 s of sound: once, twice, three times.
  for (Case c : {Case{0, 2.0}, Case{1, 4.0}, Case{2, 6.0}}) {
    SCOPED_TRACE(c.loops);
    // The fixture lasts for all three cases, so reports from the previous one must be dropped.
    finishes.clear();
    std::unique_ptr<AudioPlayer> player = playerFor(16000);
    player->setNumberOfLoops(c.loops);
    ASSERT_TRUE(player->play());
    EXPECT_TRUE(player->isPlaying());
    loop->advance(seconds(0.5));
    EXPECT_DOUBLE_EQ(player->currentTime(), 0.5);
    // Brings the total to one second before the end. With one loop, 0.5 + 2.5 = 3.0 s, which is
    // 1.0 s into the second pass.
    loop->advance(seconds(c.finishesAfter - 1.5));
    if (c.loops > 0) {
      EXPECT_DOUBLE_EQ(player->currentTime(), 1.0);  // wrapped into the last loop
    }
    // These two steps bracket the end: for one loop the clock reads 3.999 s, with no report yet,
    // then 4.001 s, with exactly one. Earlier passes must therefore report nothing.
    loop->advance(seconds(0.999));
    EXPECT_TRUE(finishes.empty());
    loop->advance(seconds(0.002));
    EXPECT_EQ(finishes, std::vector<bool>{true});
    EXPECT_FALSE(player->isPlaying());
    EXPECT_DOUBLE_EQ(player->currentTime(), 0.0);
  }
}

TEST_F(AudioPlayerTest, PauseKeepsThePositionAndSeekingMovesTheEnd) {
  std::unique_ptr<AudioPlayer> player = playerFor(16000);
  player->setNumberOfLoops(-1);  // until stopped
  ASSERT_TRUE(player->play());
  // Three full passes of 2 s take 6 s, leaving 1.25 s into the fourth.
  loop->advance(seconds(7.25));
  EXPECT_DOUBLE_EQ(player->currentTime(), 1.25);
  player->pause();
  loop->advance(seconds(30));
  EXPECT_DOUBLE_EQ(player->currentTime(), 1.25);
  EXPECT_TRUE(finishes.empty());

  player->setNumberOfLoops(0);
  player->setCurrentTime(1.5);
  ASSERT_TRUE(player->play());
  loop->advance(seconds(0.25));
  EXPECT_DOUBLE_EQ(player->currentTime(), 1.75);
  // Seeks while playing. The end was 0.25 s away and is now a full 2 s away, so 1.9 s brings no
  // report and 2.1 s does.
  player->setCurrentTime(0);
  loop->advance(seconds(1.9));
  EXPECT_TRUE(finishes.empty());  // the seek moved the end back
  loop->advance(seconds(0.2));
  EXPECT_EQ(finishes.size(), 1u);

  // stop() keeps the position and reports nothing.
  ASSERT_TRUE(player->play());
  loop->advance(seconds(1));
  player->stop();
  EXPECT_FALSE(player->isPlaying());
  EXPECT_DOUBLE_EQ(player->currentTime(), 1.0);
  loop->advance(seconds(5));
  EXPECT_EQ(finishes.size(), 1u);
}

TEST_F(AudioPlayerTest, APlayerDestroyedInItsFinishReportIsSafe) {
  std::unique_ptr<AudioPlayer> player = playerFor(800);
  // Replaces the recording delegate. The reset destroys the player while its own callback is still
  // running, so the player must not touch its members after making that call.
  player->setDelegate({[&player](AudioPlayer&, bool) { player.reset(); }});
  ASSERT_TRUE(player->play());
  // 800 frames last 0.1 s, so this passes the end.
  loop->advance(seconds(1));
  EXPECT_EQ(player, nullptr);
}

TEST(MediaClassesTest, TheModuleAnswersItsClassNames) {
  for (const char* name : {"AVAudioPlayer", "AVAudioRecorder", "AVAudioSession", "AVURLAsset"}) {
    EXPECT_TRUE(mediaClassExists(name)) << name;
  }
  // Matching is exact: a name differing only in case is refused, as are the empty name and
  // AVPlayer, despite its shared prefix.
  for (const char* name : {"", "AVPlayer", "avaudioplayer", "UIImage"}) {
    EXPECT_FALSE(mediaClassExists(name)) << name;
  }
}

}  // namespace
}  // namespace portico::platform
