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
  auto player = AudioPlayer::create(dir.path() / "a.wav");
  ASSERT_NE(player, nullptr);
  EXPECT_DOUBLE_EQ(player->duration(), 1.5);
  player->setMediaId("m1");
  EXPECT_EQ(player->mediaId(), "m1");
}

TEST(AudioPlayerTest, MissingAndNonSoundFilesGiveNoPlayer) {
  portico::testing::TempDir dir;
  std::ofstream(dir.path() / "text.wav") << "not a sound";
  EXPECT_EQ(AudioPlayer::create(dir.path() / "missing.wav"), nullptr);
  EXPECT_EQ(AudioPlayer::create(dir.path() / "text.wav"), nullptr);
  EXPECT_EQ(AudioPlayer::create(dir.path()), nullptr);
}

}  // namespace
}  // namespace portico::platform
