/*
 * Tests sound recording through the page: captureAudio opens a recorder screen, the driver presses
 * its buttons, and the page's answer arrives when Done closes that screen. Time is moved by a fake
 * run loop, so a timed recording needs no real waiting. The recorder's files are numbered in the
 * temporary folder and stay there, which lets the tests open them afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/media/AudioPlayer.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UIDriver.h"
#include "plugins/device/PTCapture.h"
#include "tests/plugins/device/DevicePage.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

// The recording screen opened by the capture plug-in's captureAudio, on the page.
class PTCaptureAudioTest : public testing::DevicePageFixture {
 protected:
  void SetUp() override {
    const char* source = std::getenv("PORTICO_SOURCE_DIR");
    // A fatal failure in SetUp keeps the test body from running, so a missing variable stops here
    // and not as a null path below.
    ASSERT_NE(source, nullptr);
    // The bundle goes in before the page starts, so it is in place when the recorder is opened.
    // The recursive option is needed for its subfolders.
    fs::copy(fs::path(source) / "bundle" / "Capture.bundle", bundleDir() / "Capture.bundle",
             fs::copy_options::recursive);
    startPage(base::Dictionary::make({{"com.portico.capture", base::Value("PTCapture")}}));
    tmp = platform().sandbox->temporaryDirectory().lexically_normal();
  }
  platform::UIDriver driver() { return platform::UIDriver(platform().application); }
  std::string topClass() {
    std::vector<platform::UIDriver::Screen> screens = driver().screens();
    // An empty list gives an empty name, which keeps back() off an empty vector and still compares
    // as different from the recorder's class.
    return screens.empty() ? std::string() : screens.back().className;
  }
  std::shared_ptr<PTCapture> capture() {
    return std::dynamic_pointer_cast<PTCapture>(
        delegate->getCommandInstance("com.portico.capture"));
  }
  fs::path tmp;
};

TEST_F(PTCaptureAudioTest, DoneAtOnceAnswersThreeAndASecondCallWhileShownIsBusy) {
  pageCalls("com.portico.capture", "captureAudio", R"(["a1"])", R"({"duration":0})");
  // Opening the screen answers nothing yet; request a1 stays pending until it is closed.
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(topClass(), "AudioRecorderViewController");
  EXPECT_TRUE(capture()->inUse());

  // The refusal comes at once under the second call's own id, with code 1, while a1 goes on
  // waiting.
  Answer busy = answerTo("com.portico.capture", "captureAudio", R"(["a2"])");
  EXPECT_EQ(busy.callbackId, "a2");
  EXPECT_FALSE(busy.success);
  EXPECT_EQ(busy.message(), R"({"code":1})");
  EXPECT_EQ(topClass(), "AudioRecorderViewController");  // the first screen is unaffected

  ASSERT_TRUE(driver().tap("Done").ok());
  std::vector<Answer> closed = answers();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].callbackId, "a1");
  // Done without a recording counts as a cancelled capture: a1 fails with code 3, the code a
  // cancelled picture capture also gets.
  EXPECT_EQ(closed[0].message(), R"({"code":3})");
  EXPECT_FALSE(capture()->inUse());
  EXPECT_NE(topClass(), "AudioRecorderViewController");

  // Accepted again: a new screen on the next file.
  pageCalls("com.portico.capture", "captureAudio", R"(["a3"])");
  EXPECT_EQ(topClass(), "AudioRecorderViewController");
  // The file is there as soon as the screen opens, before any recording. a1 took number 001 and
  // the refused a2 took none, so a3 gets 002.
  EXPECT_TRUE(fs::exists(tmp / "audio_002.wav"));
}

TEST_F(PTCaptureAudioTest, ATimedRecordingAnswersItsMediaFileRecord) {
  pageCalls("com.portico.capture", "captureAudio", R"(["a1"])", R"({"duration":2})");
  ASSERT_TRUE(driver().tap("toggle audio recording").ok());
  // Goes just past the two-second limit, so the recording has to end by itself with no second
  // press of the button.
  loop().advance(platform::seconds(2.01));
  loop().advance(platform::seconds(0.5));
  EXPECT_EQ(driver().announcements(), std::vector<std::string>{"timed recording complete"});
  // The record is answered on Done, not when the time runs out.
  ASSERT_TRUE(driver().tap("Done").ok());
  std::vector<Answer> done = answers();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].success);
  EXPECT_EQ(done[0].cast, "navigator.device.capture._castMediaFile");
  // Fragments are searched for because the record also holds values that differ from run to run,
  // such as the path and the modification time.
  EXPECT_NE(done[0].message().find(R"("name":"audio_001.wav")"), std::string::npos);
  EXPECT_NE(done[0].message().find(R"("type":"audio/wav")"), std::string::npos);
  base::Result<std::unique_ptr<platform::AudioPlayer>> recorded =
      platform::AudioPlayer::create(tmp / "audio_001.wav");
  ASSERT_TRUE(recorded.ok());
  // The loop advanced 2.51 seconds in all, yet the file lasts exactly 2: nothing is recorded past
  // the limit.
  EXPECT_DOUBLE_EQ((*recorded)->duration(), 2.0);

  // Its format data: the WAV's duration and bit rate.
  Answer format = answerTo("com.portico.capture", "getFormatData",
                           R"(["f1",")" + (tmp / "audio_001.wav").string() + R"(","audio/wav"])");
  EXPECT_TRUE(format.success);
  // At 705600 bits per second, two seconds make 1411200 bits, or 176400 bytes of samples.
  EXPECT_NE(format.message().find(R"("bitrate":705600)"), std::string::npos) << format.message();
  EXPECT_NE(format.message().find(R"("duration":2)"), std::string::npos) << format.message();
}

}  // namespace
}  // namespace portico::plugins
