#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/media/AudioPlayer.h"
#include "platform/media/gstreamer/AudioPipeline.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/storage/Sandbox.h"
#include "tests/plugins/device/DevicePage.h"
#include "tests/support/PatientPipelines.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedAudioElement.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/WavFile.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

class KAudioRecorderTest : public testing::DevicePageFixture {
 protected:
  using DevicePageFixture::DevicePageFixture;
  KAudioRecorderTest() = default;

  void SetUp() override {
    startPage(
        base::Dictionary::make({{"com.portico.audiorecorder", base::Value("KAudioRecorder")}}));
    tmp = platform().sandbox->temporaryDirectory().lexically_normal();
  }
  // The reply text a recorder answer carries, as the page's message string.
  std::string reply(const fs::path& file, const std::string& result) {
    return R"("{\"audiofile\":\")" + file.string() + R"(\",\"result\":\")" + result + R"(\"}")";
  }
  // The one answer to deleteRecordFiles, which comes from a worker once the folder is empty.
  Answer deleteRecordFiles(const std::string& callbackId) {
    pageCalls("com.portico.audiorecorder", "deleteRecordFiles", "[\"" + callbackId + "\"]");
    std::vector<Answer> got;
    EXPECT_TRUE(spinUntil([&] {
      for (Answer& answer : answers()) got.push_back(std::move(answer));
      return !got.empty();
    }));
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Answer{} : got.front();
  }
  fs::path tmp;
};

TEST_F(KAudioRecorderTest, StartStopAndTheFinishReportToTheStartCall) {
  Answer started = answerTo("com.portico.audiorecorder", "startRecord", R"(["s1"])");
  EXPECT_TRUE(started.success);
  EXPECT_TRUE(started.keepCallback());
  EXPECT_EQ(started.status(), 1);
  EXPECT_EQ(started.message(), reply(tmp / "audio_001.wav", "started"));

  // Each further start is refused to its own caller, once and finally; the recording goes on and
  // its start call hears nothing of them.
  for (const char* id : {"s2", "s3", "s4"}) {
    Answer again =
        answerTo("com.portico.audiorecorder", "startRecord", std::string(R"([")") + id + R"("])");
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.callbackId, id);
    EXPECT_FALSE(again.keepCallback());
    EXPECT_EQ(again.message(), reply(tmp / "audio_001.wav", "last recording not stopped"));
  }

  loop().advance(platform::seconds(3));
  pageCalls("com.portico.audiorecorder", "stopRecord", R"(["t1"])");
  std::vector<Answer> stopped = answers();
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].callbackId, "s1");
  EXPECT_EQ(stopped[0].message(), reply(tmp / "audio_001.wav", "finished"));
  EXPECT_EQ(stopped[1].callbackId, "t1");
  EXPECT_TRUE(stopped[1].success);
  EXPECT_EQ(stopped[1].message(), reply(tmp / "audio_001.wav", "stopped"));
  base::Result<std::unique_ptr<platform::AudioPlayer>> recorded =
      platform::AudioPlayer::create(tmp / "audio_001.wav");
  ASSERT_TRUE(recorded.ok());
  EXPECT_DOUBLE_EQ((*recorded)->duration(), 3.0);

  Answer nothing = answerTo("com.portico.audiorecorder", "stopRecord", R"(["t2"])");
  EXPECT_TRUE(nothing.success);
  EXPECT_EQ(nothing.message(), reply("null", "no file need to be stopped"));
}

TEST_F(KAudioRecorderTest, NumbersFollowTheFilesAndDeleteEmptiesTmpWithoutFollowingLinks) {
  std::ofstream(tmp / "audio_001.wav") << "x";
  std::ofstream(tmp / "audio_002.wav") << "x";
  Answer third = answerTo("com.portico.audiorecorder", "startRecord", R"(["s1"])");
  EXPECT_EQ(third.message(), reply(tmp / "audio_003.wav", "started"));
  pageCalls("com.portico.audiorecorder", "stopRecord", R"(["t1"])");
  answers();

  // Other files, a folder and a link to a file outside tmp.
  std::ofstream(tmp / "note.txt") << "x";
  fs::create_directory(tmp / "folder");
  std::ofstream(tmp / "folder" / "inner") << "x";
  std::ofstream(home() / "outside.txt") << "keep";
  fs::create_symlink(home() / "outside.txt", tmp / "link");
  Answer deleted = deleteRecordFiles("d1");
  EXPECT_TRUE(deleted.success);
  EXPECT_FALSE(deleted.keepCallback());
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_TRUE(fs::exists(home() / "outside.txt"));

  Answer first = answerTo("com.portico.audiorecorder", "startRecord", R"(["s2"])");
  EXPECT_EQ(first.message(), reply(tmp / "audio_001.wav", "started"));
}

// A page can fill the temporary folder, so it is emptied on a worker: the call answers nothing at
// once, the page's other calls are answered meanwhile, and the one answer comes when the folder
// is empty. A link to a folder outside is removed, never followed, and the outside folder keeps
// its files.
TEST_F(KAudioRecorderTest, DeletingManyFilesRunsOnAWorkerAndKeepsWhatLinksPointTo) {
  portico::testing::TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "outside";
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "keep.txt") << "keep";
  std::ofstream(outside / "sub" / "keep.txt") << "keep";
  for (int i = 0; i < 2000; ++i) std::ofstream(tmp / ("file_" + std::to_string(i))) << i;
  fs::create_directories(tmp / "nested" / "deeper");
  std::ofstream(tmp / "nested" / "deeper" / "inner") << "x";
  fs::create_symlink(outside, tmp / "toOutside");
  fs::create_symlink(outside, tmp / "nested" / "toOutside");

  pageCalls("com.portico.audiorecorder", "deleteRecordFiles", R"(["d1"])");
  EXPECT_TRUE(answers().empty());
  Answer meanwhile = answerTo("com.portico.audiorecorder", "stopRecord", R"(["t1"])");
  EXPECT_EQ(meanwhile.message(), reply("null", "no file need to be stopped"));
  std::vector<Answer> later;
  ASSERT_TRUE(spinUntil([&] {
    for (Answer& answer : answers()) later.push_back(std::move(answer));
    return !later.empty();
  }));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later.front().callbackId, "d1");
  EXPECT_TRUE(later.front().success);
  EXPECT_EQ(later.front().status(), 1);
  EXPECT_FALSE(later.front().keepCallback());
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "keep.txt"));
}

// A recording started right after a deletion, before its answer, waits for that answer: the
// deletion removes only what was there when it was asked for, and the recording keeps its file.
TEST_F(KAudioRecorderTest, ARecordingStartedRightAfterADeletionKeepsItsFile) {
  std::ofstream(tmp / "old.txt") << "x";
  pageCalls("com.portico.audiorecorder", "deleteRecordFiles", R"(["d1"])");
  pageCalls("com.portico.audiorecorder", "startRecord", R"(["s1"])");
  EXPECT_TRUE(answers().empty());
  std::vector<Answer> got;
  ASSERT_TRUE(spinUntil([&] {
    for (Answer& answer : answers()) got.push_back(std::move(answer));
    return got.size() >= 2;
  }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].callbackId, "d1");
  EXPECT_EQ(got[1].callbackId, "s1");
  EXPECT_EQ(got[1].message(), reply(tmp / "audio_001.wav", "started"));
  EXPECT_FALSE(fs::exists(tmp / "old.txt"));
  loop().advance(platform::seconds(3));
  pageCalls("com.portico.audiorecorder", "stopRecord", R"(["t1"])");
  std::vector<Answer> stopped = answers();
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].message(), reply(tmp / "audio_001.wav", "finished"));
  base::Result<std::unique_ptr<platform::AudioPlayer>> recorded =
      platform::AudioPlayer::create(tmp / "audio_001.wav");
  ASSERT_TRUE(recorded.ok());
  EXPECT_DOUBLE_EQ((*recorded)->duration(), 3.0);
}

// From the sound input (here half a second at once, which a queue holds while the recorder takes
// it at real speed), a stop is answered once the samples still in the pipeline are in the file:
// after the finish report, with all of the input recorded.
class KAudioRecorderOnInputTest : public KAudioRecorderTest {
 protected:
  KAudioRecorderOnInputTest() : KAudioRecorderTest(platform::GlibRunLoop::createForMainThread()) {}

  // The input's pipeline shares the machine with many other test programs and may start late.
  portico::testing::PatientPipelines patience;
};

TEST_F(KAudioRecorderOnInputTest, AStopIsAnsweredWhenTheFileHoldsAllOfTheInput) {
  portico::testing::ScopedAudioElement input(
      platform::gst::kAudioSourceVariable,
      "audiotestsrc num-buffers=4 samplesperbuffer=5513 ! "
      "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0");
  Answer started = answerTo("com.portico.audiorecorder", "startRecord", R"(["s1"])");
  EXPECT_EQ(started.message(), reply(tmp / "audio_001.wav", "started"));
  const std::shared_ptr<platform::RunLoop> loop = platform().mainRunLoop;
  // The first samples are in the file (the header is 44 bytes). A file growing is no event of
  // the loop, which checks its condition after callbacks only: a short timer looks again.
  {
    std::unique_ptr<platform::Timer> look = loop->repeating(std::chrono::milliseconds(10), [] {});
    ASSERT_TRUE(loop->runUntil([&] { return fs::file_size(tmp / "audio_001.wav") > 44; },
                               std::chrono::seconds(30)));
  }
  pageCalls("com.portico.audiorecorder", "stopRecord", R"(["t1"])");
  std::vector<Answer> stopped = answers();
  EXPECT_TRUE(stopped.empty());
  ASSERT_TRUE(loop->runUntil(
      [&] {
        for (Answer& answer : answers()) stopped.push_back(answer);
        return stopped.size() >= 2;
      },
      std::chrono::seconds(30)));
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].callbackId, "s1");
  EXPECT_EQ(stopped[0].message(), reply(tmp / "audio_001.wav", "finished"));
  EXPECT_EQ(stopped[1].callbackId, "t1");
  EXPECT_EQ(stopped[1].message(), reply(tmp / "audio_001.wav", "stopped"));
  EXPECT_EQ(portico::testing::readWavSamples(tmp / "audio_001.wav").size(), 4u * 5513);
}

}  // namespace
}  // namespace portico::plugins
