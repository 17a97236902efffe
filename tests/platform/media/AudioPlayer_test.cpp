#include "platform/media/AudioPlayer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/TempDir.h"
#include "tests/support/WavFile.h"

namespace portico::platform {
namespace {

TEST(AudioPlayerTest, DurationIsFramesOverSampleRate) {
  portico::testing::TempDir dir;
  ASSERT_TRUE(portico::testing::writeWavFile(dir.path() / "a.wav", 8000, 12000));
  base::Result<std::unique_ptr<AudioPlayer>> made = AudioPlayer::create(dir.path() / "a.wav");
  ASSERT_TRUE(made.ok());
  std::unique_ptr<AudioPlayer> player = std::move(*made);
  EXPECT_DOUBLE_EQ(player->duration(), 1.5);
  player->setMediaId("m1");
  EXPECT_EQ(player->mediaId(), "m1");
}

TEST(AudioPlayerTest, MissingAndNonSoundFilesGiveNoPlayer) {
  portico::testing::TempDir dir;
  std::ofstream(dir.path() / "text.wav") << "not a sound";
  for (const std::filesystem::path& path :
       {dir.path() / "missing.wav", dir.path() / "text.wav", dir.path()}) {
    base::Result<std::unique_ptr<AudioPlayer>> made = AudioPlayer::create(path);
    ASSERT_FALSE(made.ok()) << path;
    EXPECT_EQ(made.error().domain(), kAudioPlayerErrorDomain);
    EXPECT_NE(made.error().localizedDescription().find(path.string()), std::string::npos);
  }
}

}  // namespace
}  // namespace portico::platform
