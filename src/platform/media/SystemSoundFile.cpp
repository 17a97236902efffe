/*
 * Gives system sounds something to play: one function registers a sound file after checking that
 * it opens, the other installs the callback that plays sounds. For each sound played, that
 * callback makes an AudioPlayer from the file, or from a generated tone when the path is empty.
 * Started players sit in a shared list until their delegate reports the end and removes them, so
 * sounds can overlap.
 */
#include "platform/media/SystemSoundFile.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "base/Log.h"
#include "platform/device/SystemSound.h"
#include "platform/media/AudioPlayer.h"

namespace portico::platform {
namespace {

// The tone of the numbered system sounds: a WAV of a short 880 Hz beep that fades out.
std::vector<uint8_t> toneWav() {
  constexpr uint32_t kRate = 22050;
  constexpr uint32_t kFrames = kRate / 8;
  std::vector<uint8_t> wav;
  auto u32 = [&wav](uint32_t v) {
    // Lowest byte first, as WAV requires: 22050 (0x5622) becomes 22 56 00 00.
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&wav](uint32_t v) {
    wav.push_back(static_cast<uint8_t>(v));
    wav.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto text = [&wav](const char* s) { wav.insert(wav.end(), s, s + 4); };
  text("RIFF");
  // The size leaves out the first 8 bytes: 36 header bytes plus 2756 frames × 2 = 5548.
  u32(36 + kFrames * 2);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  text("data");
  u32(kFrames * 2);
  for (uint32_t i = 0; i < kFrames; ++i) {
    const double fade = 1.0 - static_cast<double>(i) / kFrames;
    const double value = 0.3 * fade * std::sin(2 * std::numbers::pi * 880 * i / kRate);
    u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(value * 32767))));
  }
  return wav;
}

// The sounds still playing, each until its finish report.
struct PlayingSounds {
  std::vector<std::unique_ptr<AudioPlayer>> players;
  std::vector<uint8_t> tone = toneWav();
};

}  // namespace

int32_t createSystemSound(SystemSound& sounds, const std::filesystem::path& file,
                          uint32_t* soundId) {
  // The player made here is only a test and is dropped at once; playing opens the file again.
  if (soundId == nullptr || !AudioPlayer::create(file).ok()) return kSystemSoundUnsupportedFile;
  *soundId = sounds.addSound(file);
  return 0;
}

void connectSystemSoundOutput(SystemSound& sounds, std::shared_ptr<RunLoop> loop) {
  auto playing = std::make_shared<PlayingSounds>();
  sounds.setOutput([playing, loop](uint32_t soundId, const std::filesystem::path& file) {
    if (soundId == kSystemSoundIdVibrate) return;
    base::Result<std::unique_ptr<AudioPlayer>> made =
        file.empty() ? AudioPlayer::createWithData(playing->tone, loop)
                     : AudioPlayer::create(file, loop);
    if (!made.ok()) {
      base::log("SystemSound: " + made.error().localizedDescription());
      return;
    }
    std::unique_ptr<AudioPlayer> player = std::move(made).value();
    std::weak_ptr<PlayingSounds> owner = playing;
    // The list owns the player and the player its delegate, so a strong reference here would form
    // a cycle.
    player->setDelegate({[owner](AudioPlayer& done, bool) {
      std::shared_ptr<PlayingSounds> strong = owner.lock();
      if (!strong) return;
      std::erase_if(strong->players, [&done](const auto& p) { return p.get() == &done; });
    }});
    // A player that does not start is not kept; it is destroyed when the callback returns.
    if (player->play()) playing->players.push_back(std::move(player));
  });
}

}  // namespace portico::platform
