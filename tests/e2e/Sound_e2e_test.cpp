// Sound in the real application on a machine without a sound device (Xvfb, no sound server): a
// page plays a WAV file through the media plug-in and hears the end after the sound's length, then
// records two seconds and gets a WAV file of that length. The missing devices are named once in
// the log, and nothing fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/WavFile.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;

// The length in seconds of the 16-bit PCM WAV file at `path`; -1 when it is none.
double wavSeconds(const fs::path& path) {
  const std::string bytes = readFile(path);
  auto u32At = [&bytes](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  const size_t fmt = bytes.find("fmt ");
  const size_t data = bytes.find("data");
  if (fmt == std::string::npos || data == std::string::npos || data + 8 > bytes.size()) return -1;
  const uint32_t byteRate = u32At(fmt + 16);
  return byteRate == 0 ? -1 : static_cast<double>(u32At(data + 4)) / byteRate;
}

// How often `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(SoundE2ETest, APagePlaysAWavToItsEndAndRecordsTwoSeconds) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  TempDir dir;
  auto loop = platform::GlibRunLoop::createForMainThread();
  setChildEnv("PORTICO_SHARED", (dir.path() / "shared").string());
  // No sound server is reachable, whatever the machine runs.
  setChildEnv("PULSE_SERVER", (dir.path() / "no-pulse").string());
  setChildEnv("PIPEWIRE_REMOTE", (dir.path() / "no-pipewire").string());
  setChildEnv("PORTICO_AUDIO_SINK", std::nullopt);
  setChildEnv("PORTICO_AUDIO_SOURCE", std::nullopt);

  const auto [home, bundle, seen] = writeKeepingPage(
      dir.path(),
      "var started = 0;\n"
      "Portico.Media.onStatus = function (id, kind, value) {\n"
      "  if (kind == 9) keep(id + ' error ' + JSON.stringify(value));\n"
      // The duration comes with the start of playing: the time to the end is counted from there,
      // so that the bridge's delays in both directions cancel out.
      "  if (id == 'tone' && kind == 2) started = Date.now();\n"
      // The two seconds of recording are counted from the recorder's start as well.
      "  if (id == 'rec' && kind == 1 && value == 2) {\n"
      "    setTimeout(function () {\n"
      "      Portico.exec('com.portico.media', 'stopAudioRecord', ['rec'], {});\n"
      "    }, 2000);\n"
      "  }\n"
      "  if (kind != 1 || value != 4) return;\n"
      // The process's first sound starts once the sound output has been found (on a worker, the
      // main thread never waits for it): a short one goes first, the timed one follows.
      "  if (id == 'first') {\n"
      "    Portico.exec('com.portico.media', 'play', ['tone', 'documents://tone.wav'], {});\n"
      "  } else if (id == 'tone') {\n"
      "    keep('played ' + (Date.now() - started));\n"
      "    Portico.exec('com.portico.media', 'startAudioRecord', ['rec', 'documents://rec.wav'],"
      " {});\n"
      "  } else {\n"
      "    keep('recorded ' + id);\n"
      "  }\n"
      "};\n"
      "window.addEventListener('load', function () {\n"
      "  setTimeout(function () {\n"
      "    Portico.exec('com.portico.media', 'play', ['first', 'documents://first.wav'], {});\n"
      "  }, 500);\n"
      "});");
  // Two seconds of a quiet ramp.
  std::vector<int16_t> sound(16000 * 2);
  for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<int16_t>(i % 200);
  ASSERT_TRUE(writeWavSamples(home / "Documents/tone.wav", 16000, 1, sound));
  ASSERT_TRUE(writeWavSamples(home / "Documents/first.wav", 16000, 1,
                              std::vector<int16_t>(sound.begin(), sound.begin() + 1600)));

  pid_t running = startPortico({"--bundle", bundle.string(), "--home", home.string()},
                               dir.path() / "running.txt");
  ASSERT_GT(running, 0);
  bool done = false;
  std::unique_ptr<platform::Timer> poll = loop->repeating(std::chrono::milliseconds(100), [&] {
    done = done || readFile(seen).find("recorded rec") != std::string::npos ||
           readFile(seen).find("error") != std::string::npos;
  });
  loop->runUntil([&] { return done; }, std::chrono::seconds(120));
  const std::string lines = readFile(seen);
  const std::string log = readFile(dir.path() / "running.txt");
  kill(running, SIGTERM);
  waitFor(running);
  ASSERT_TRUE(done) << lines << log;

  // The end of the sound came after its two seconds (less 10 %), played at real speed: a loaded
  // machine may bring the news of the end late, never early.
  unsigned playedMs = 0;
  ASSERT_EQ(std::sscanf(lines.c_str(), "played %u\nrecorded rec\n", &playedMs), 1) << lines;
  EXPECT_GE(playedMs, 1800u) << lines << log;
  EXPECT_LE(playedMs, 3000u) << lines << log;
  EXPECT_NE(lines.find("\nrecorded rec\n"), std::string::npos) << lines;
  // The recording lasts the two seconds the page let it run (less 10 %; the page's stop may
  // reach the recorder late on a loaded machine), in the default format.
  const fs::path recording = home / "Documents/rec.wav";
  EXPECT_GE(wavSeconds(recording), 1.8);
  EXPECT_LE(wavSeconds(recording), 3.0);
  const std::string wav = readFile(recording);
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // Where no device is found, the log says so once for each direction.
  if (!fs::exists("/dev/snd")) {
    EXPECT_EQ(occurrences(log, "no sound output device"), 1u) << log;
    EXPECT_EQ(occurrences(log, "no sound input device"), 1u) << log;
  }
}

}  // namespace
}  // namespace portico::testing
