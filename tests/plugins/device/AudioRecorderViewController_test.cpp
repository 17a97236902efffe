#include "plugins/device/AudioRecorderViewController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/fake/FakeAudioSession.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/Label.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/Window.h"
#include "tests/support/PlatformFixture.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;

// The capture plug-in's side of the screen: it records what the screen does with it.
class FakeCaptureHost : public AudioCaptureHost {
 public:
  base::DictionaryRef mediaDictionaryFromPath(const std::string& path,
                                              const std::string& type) override {
    return base::Dictionary::make({{"name", base::Value(fs::path(path).filename().string())},
                                   {"fullPath", base::Value(path)},
                                   {"type", base::Value(type)}});
  }
  // The answer as the page would get it: its callback script.
  void answerCapture(std::string_view callbackId, const container::PluginResult& result,
                     container::AnswerKind kind) override {
    scripts.push_back(
        result.callbackScript(kind == container::AnswerKind::Success, callbackId, {}, {}));
  }
  std::shared_ptr<platform::ViewController> captureViewController() const override { return root; }
  void setInUse(bool value) override { inUse = value; }

  std::shared_ptr<platform::ViewController> root = std::make_shared<platform::ViewController>();
  std::vector<std::string> scripts;
  bool inUse = true;
};

class AudioRecorderScreenTest : public portico::testing::PlatformFixture {
 protected:
  void SetUp() override {
    const char* source = std::getenv("PORTICO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    fs::create_directories(platform().bundle->bundlePath());
    fs::copy(fs::path(source) / "bundle" / "Capture.bundle",
             platform().bundle->bundlePath() / "Capture.bundle", fs::copy_options::recursive);
    session = std::make_shared<platform::FakeAudioSession>();
    platform().audioSession = session;
    window = std::make_shared<platform::Window>(platform::Rect{{0, 0}, {375, 667}});
    window->setRootViewController(host.root);
    window->makeKeyAndVisible(platform().application);
    tmp = platform().sandbox->temporaryDirectory().lexically_normal();
  }

  // Opens a screen as the capture plug-in does: in a navigation controller, presented.
  std::shared_ptr<AudioRecorderViewController> open(std::optional<double> duration = {}) {
    auto screen = AudioRecorderViewController::make(host, duration, "cb", platform());
    host.root->presentViewController(platform::NavigationController::make(screen), true);
    return screen;
  }
  std::vector<std::string> announcements() {
    return platform::UIDriver(platform().application).announcements();
  }

  FakeCaptureHost host;
  std::shared_ptr<platform::FakeAudioSession> session;
  std::shared_ptr<platform::Window> window;
  fs::path tmp;
};

TEST(AudioRecorderScreenFormatTest, FormatTimeTable) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "0:00"}, {59, "0:59"}, {60, "1:00"}, {125, "2:05"}, {3600, "60:00"}};
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(AudioRecorderViewController::formatTime(seconds), text) << seconds;
  }
}

// The layout follows the images' heights and the screen's width and height, on a phone's screen,
// on the smallest ones a window may be given and on a tall desktop window: the controls band at
// the foot, the microphone band filling the height above; every view lies on the screen.
TEST_F(AudioRecorderScreenTest, LayoutFollowsTheImageSizesAndTheScreen) {
  for (const platform::Size size : {platform::Size{375, 667}, platform::Size{360, 720},
                                    platform::Size{320, 480}, platform::Size{700, 800}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    platform().deviceProfile->setScreenSize(size.width, size.height);
    const double w = size.width;
    const double top = size.height - 152;  // the controls band's
    std::shared_ptr<AudioRecorderViewController> screen = open();
    const std::vector<std::shared_ptr<platform::View>>& views = screen->view()->subviews();
    ASSERT_EQ(views.size(), 5u);
    // The shipped images: microphone 320×264, controls 320×152, recording band 320×30, buttons
    // 75×75.
    EXPECT_EQ(views[0]->frame(), (platform::Rect{{0, 0}, {w, top}}));
    EXPECT_EQ(views[1]->frame(), (platform::Rect{{0, top}, {w, 152}}));
    EXPECT_EQ(views[2]->frame(), (platform::Rect{{0, 0}, {w, 30}}));
    EXPECT_TRUE(views[2]->isHidden());
    for (const auto& view : views) {
      const platform::Rect f = view->frame();
      EXPECT_TRUE(f.origin.x >= 0 && f.origin.y >= 0 && f.origin.x + f.size.width <= w &&
                  f.origin.y + f.size.height <= size.height)
          << f.origin.x << "," << f.origin.y << " " << f.size.width << "x" << f.size.height;
    }
    EXPECT_EQ(views[3], screen->timerLabel());
    EXPECT_EQ(screen->timerLabel()->text(), "0:00");
    // White and centred on the dark band.
    EXPECT_EQ(screen->timerLabel()->textColor(), platform::Color::white(1));
    EXPECT_EQ(screen->timerLabel()->textAlignment(), platform::TextAlignment::Center);
    EXPECT_EQ(views[4], screen->recordButton());
    EXPECT_EQ(screen->recordButton()->frame(),
              (platform::Rect{{(w - 75) / 2.0, top + (152 - 75) / 2.0}, {75, 75}}));
    EXPECT_EQ(screen->recordButton()->accessibilityLabel(), "toggle audio recording");
    ASSERT_TRUE(screen->recordButton()->imagePath());
    EXPECT_EQ(fs::path(*screen->recordButton()->imagePath()).filename(), "record_button.png");
    EXPECT_EQ(screen->navigationItem().rightBarButtonItem, screen->doneButton());
    // The UI driver sees the screen, named, with its Done and record buttons.
    std::vector<platform::UIDriver::Screen> screens =
        platform::UIDriver(platform().application).screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[1].className, "AudioRecorderViewController");
    EXPECT_EQ(screens[1].title, "Audio Recording");
    EXPECT_EQ(screens[1].buttons, (std::vector<std::string>{"Done", "toggle audio recording"}));
    screen->dismissAudioView();
  }
}

// Given a new size while it shows (the window resized), in either direction, the screen lays out
// again: the bands across the new width, the controls band at the foot with the record button
// centred on it, and every view on the screen, also on a screen too short for both bands.
TEST_F(AudioRecorderScreenTest, ANewSizeLaysTheScreenOutAgain) {
  platform().deviceProfile->setScreenSize(1200, 740);
  std::shared_ptr<AudioRecorderViewController> screen = open();
  for (const platform::Size size : {platform::Size{360, 670}, platform::Size{1280, 900},
                                    platform::Size{320, 434}, platform::Size{320, 300}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    screen->viewWillTransitionToSize(size);
    EXPECT_EQ(screen->view()->frame().size, size);
    for (const auto& view : screen->view()->subviews()) {
      const platform::Rect f = view->frame();
      EXPECT_TRUE(f.origin.x >= 0 && f.origin.y >= 0 && f.origin.x + f.size.width <= size.width &&
                  f.origin.y + f.size.height <= size.height)
          << f.origin.x << "," << f.origin.y << " " << f.size.width << "x" << f.size.height;
    }
    EXPECT_EQ(screen->recordingView()->frame().size.width, size.width);
    // Nothing bare below the controls band: it stands at the screen's foot.
    const platform::Rect controls = screen->view()->subviews()[1]->frame();
    EXPECT_EQ(controls.origin.y + controls.size.height, size.height);
    EXPECT_EQ(screen->recordButton()->center().x, size.width / 2);
    EXPECT_EQ(screen->recordButton()->frame().size, (platform::Size{75, 75}));
  }
  screen->dismissAudioView();
}

TEST_F(AudioRecorderScreenTest, DoneAtOnceAnswersCodeThreeAndClearsInUse) {
  std::shared_ptr<AudioRecorderViewController> screen = open();
  EXPECT_TRUE(fs::exists(tmp / "audio_001.wav"));
  ASSERT_TRUE(platform::UIDriver(platform().application).tap("Done").ok());
  EXPECT_EQ(
      host.scripts,
      std::vector<std::string>{
          R"(Portico.callbackError('cb',{"status":1,"message":{"code":3},"keepCallback":false});)"});
  EXPECT_FALSE(host.inUse);
  EXPECT_EQ(host.root->presentedViewController(), nullptr);
  // The next screen records into the next file.
  std::shared_ptr<AudioRecorderViewController> next = open();
  ASSERT_TRUE(next->avRecorder());
  EXPECT_EQ(next->avRecorder()->path(), tmp / "audio_002.wav");
}

TEST_F(AudioRecorderScreenTest, ATimedRecordingEndsByItselfAndIsAnnouncedHalfASecondLater) {
  std::shared_ptr<AudioRecorderViewController> screen = open(10.0);
  screen->recordButton()->press();
  EXPECT_EQ(session->category(), platform::kAudioSessionCategoryRecord);
  EXPECT_TRUE(session->isActive());
  EXPECT_FALSE(screen->doneButton()->isEnabled());
  EXPECT_FALSE(screen->recordingView()->isHidden());
  EXPECT_EQ(fs::path(*screen->recordButton()->imagePath()).filename(), "stop_button.png");
  loop().advance(platform::seconds(5.2));
  EXPECT_EQ(screen->timerLabel()->text(), "0:05");
  loop().advance(platform::seconds(4.79));
  EXPECT_TRUE(screen->avRecorder()->isRecording());
  loop().advance(platform::seconds(0.02));  // 10 s
  EXPECT_FALSE(screen->avRecorder()->isRecording());
  EXPECT_TRUE(screen->doneButton()->isEnabled());
  EXPECT_TRUE(screen->recordingView()->isHidden());
  EXPECT_FALSE(session->isActive());
  EXPECT_TRUE(announcements().empty());
  loop().advance(platform::seconds(0.47));  // the limit ran out 0.01 s ago
  EXPECT_TRUE(announcements().empty());
  loop().advance(platform::seconds(0.04));
  EXPECT_EQ(announcements(), std::vector<std::string>{"timed recording complete"});

  ASSERT_TRUE(platform::UIDriver(platform().application).tap("Done").ok());
  ASSERT_EQ(host.scripts.size(), 1u);
  EXPECT_EQ(host.scripts[0],
            "var temp = navigator.device.capture._castMediaFile({\"status\":1,\"message\":[{"
            "\"name\":\"audio_001.wav\",\"fullPath\":\"" +
                (tmp / "audio_001.wav").string() +
                "\",\"type\":\"audio/wav\"}],\"keepCallback\":false});\n"
                "Portico.callbackSuccess('cb',temp);");
  base::Result<std::unique_ptr<platform::AudioPlayer>> recorded =
      platform::AudioPlayer::create(tmp / "audio_001.wav");
  ASSERT_TRUE(recorded.ok());
  EXPECT_DOUBLE_EQ((*recorded)->duration(), 10.0);
}

TEST_F(AudioRecorderScreenTest, StoppingByHandAnnouncesNothingAndRecordingAgainReplacesTheAnswer) {
  std::shared_ptr<AudioRecorderViewController> screen = open(10.0);
  screen->recordButton()->press();
  loop().advance(platform::seconds(2));
  screen->recordButton()->press();  // stop
  EXPECT_FALSE(screen->isTimed());
  loop().advance(platform::seconds(20));
  EXPECT_TRUE(announcements().empty());
  ASSERT_TRUE(screen->pendingAnswer());
  screen->recordButton()->press();
  loop().advance(platform::seconds(3));
  screen->recordButton()->press();
  screen->doneButton()->press();
  ASSERT_EQ(host.scripts.size(), 1u);
  base::Result<std::unique_ptr<platform::AudioPlayer>> recorded =
      platform::AudioPlayer::create(tmp / "audio_001.wav");
  ASSERT_TRUE(recorded.ok());
  EXPECT_DOUBLE_EQ((*recorded)->duration(), 3.0);
}

TEST_F(AudioRecorderScreenTest, FailuresCloseTheScreenWithCodeZero) {
  // The session refuses to record: closed at once.
  session->setActivationFailure(base::Error::withDescription("S", 1, "busy"));
  std::shared_ptr<AudioRecorderViewController> screen = open();
  screen->recordButton()->press();
  EXPECT_EQ(
      host.scripts,
      std::vector<std::string>{
          R"(Portico.callbackError('cb',{"status":1,"message":{"code":0},"keepCallback":false});)"});
  EXPECT_EQ(host.root->presentedViewController(), nullptr);

  // No recorder can be made (the temporary folder is no folder): closed once presented.
  host.scripts.clear();
  fs::remove_all(tmp);
  std::ofstream(tmp) << "not a folder";
  screen = open();
  EXPECT_EQ(screen->avRecorder(), nullptr);
  loop().runUntilIdle();
  ASSERT_EQ(host.scripts.size(), 1u);
  EXPECT_NE(host.scripts[0].find(R"({"code":0})"), std::string::npos);
  EXPECT_EQ(host.root->presentedViewController(), nullptr);
}

}  // namespace
}  // namespace portico::plugins
