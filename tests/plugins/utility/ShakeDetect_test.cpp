#include "plugins/utility/ShakeDetect.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/device/Accelerometer.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/plugins/utility/UtilityFixture.h"

namespace portico::plugins {
namespace {

using base::Value;
using platform::Acceleration;
using testing::Answer;
using testing::isAnswer;

constexpr const char* kShakeService = "com.portico.shake";
constexpr Acceleration kStrong{2.5, 0, 0};
constexpr Acceleration kQuiet{0, 0, 1};

class ShakeDetectTest : public testing::UtilityFixture {
 protected:
  ShakeDetectTest() {
    ShakeDetect::resetSharedWindow();
    launch();
  }
  ~ShakeDetectTest() override { ShakeDetect::resetSharedWindow(); }

  // The shared accelerometer replays `samples`.
  void useSamples(std::vector<Acceleration> samples) {
    accelerometer =
        std::make_shared<platform::Accelerometer>(platform().mainRunLoop, std::move(samples));
    platform().accelerometer = accelerometer;
  }
  // Runs `count` readings' worth of the loop.
  void readings(int count) {
    loop().advance(platform::seconds(count * ShakeDetect::kUpdateInterval));
  }

  std::vector<Answer> arm() { return call(kShakeService, "openShakeDetecting"); }

  std::shared_ptr<platform::Accelerometer> accelerometer;
};

TEST_F(ShakeDetectTest, TheFifthStrongReadingIsAShake) {
  useSamples({kStrong});
  EXPECT_TRUE(arm().empty());
  readings(4);
  EXPECT_TRUE(takeAnswers().empty());
  readings(1);
  std::vector<Answer> answers = takeAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(isAnswer(answers.front(), true, 1, Value("OK")));
  EXPECT_TRUE(answers.front().keepCallback);
  EXPECT_EQ(accelerometer->delegateOwner(), nullptr);  // no more readings
  readings(20);
  EXPECT_TRUE(takeAnswers().empty());
  // Armed again, it counts afresh.
  arm();
  readings(5);
  EXPECT_EQ(takeAnswers().size(), 1u);
}

TEST_F(ShakeDetectTest, StrongReadingsSpreadOverMoreThanAWindowAreNoShake) {
  std::vector<Acceleration> samples(4, kStrong);
  samples.insert(samples.end(), 130, kQuiet);  // more than 2 s of quiet
  samples.push_back(kStrong);
  samples.insert(samples.end(), 200, kQuiet);
  useSamples(samples);
  arm();
  readings(335);
  EXPECT_TRUE(takeAnswers().empty());
}

TEST_F(ShakeDetectTest, TwoGOnEveryAxisIsNotStrong) {
  useSamples({{2.0, -2.0, 2.0}, {2.0000001, 0, 0}});
  arm();
  readings(12);  // six of each: 2.0000001 is 2.0 in single precision
  EXPECT_TRUE(takeAnswers().empty());
  EXPECT_NE(accelerometer->delegateOwner(), nullptr);  // still watching
}

TEST_F(ShakeDetectTest, InstancesShareTheCountAndCloseStopsReadings) {
  useSamples({kStrong});
  arm();
  readings(3);
  // Another instance of the plug-in (made directly) takes over and completes the count.
  ShakeDetect other(container::PluginContext{webView, nullptr, platform(), {}, nullptr, {}});
  base::ArrayRef arguments = base::Array::make({Value("other")});
  base::DictionaryRef options = base::Dictionary::make();
  other.openShakeDetecting(*arguments, *options);
  readings(2);
  std::vector<Answer> answers = takeAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.front().callbackId, "other");

  arm();
  readings(2);
  EXPECT_TRUE(call(kShakeService, "closeShakeDetecting").empty());
  EXPECT_EQ(accelerometer->delegateOwner(), nullptr);
  readings(10);
  EXPECT_TRUE(takeAnswers().empty());
}

TEST_F(ShakeDetectTest, ClosingLeavesAnotherClientsStreamRunning) {
  useSamples({kQuiet});
  int streamed = 0;
  int stream = 0;
  arm();
  accelerometer->setDelegate(&stream, [&streamed](const Acceleration&) { ++streamed; });
  EXPECT_TRUE(call(kShakeService, "closeShakeDetecting").empty());
  EXPECT_EQ(accelerometer->delegateOwner(), &stream);
  readings(3);
  EXPECT_EQ(streamed, 3);
}

// Detection serves the call that armed it last and ends with that call's document: the end of a
// frame that armed it stops the readings, the end of a document whose arming was replaced (or that
// armed nothing) leaves them, and a shake reaches the arming document only.
TEST_F(ShakeDetectTest, DetectionEndsWithTheDocumentThatArmedIt) {
  useSamples({kStrong});
  auto plugin = std::dynamic_pointer_cast<ShakeDetect>(delegate->getCommandInstance(kShakeService));
  ASSERT_TRUE(plugin);
  enum class End { kNone, kFrame, kPage };
  struct Case {
    const char* name;
    std::vector<bool> armers;  // in order: true for the frame, false for the page
    End end;
    bool goesOn;
  };
  const Case cases[] = {
      {"armed by the frame, the frame removed", {true}, End::kFrame, false},
      {"armed by the frame, the page left", {true}, End::kPage, false},
      {"armed by the page, a frame removed", {false}, End::kFrame, true},
      {"armed by the page after the frame, the frame removed", {true, false}, End::kFrame, true},
      {"armed by the frame, nothing ends", {true}, End::kNone, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShakeDetect::resetSharedWindow();
    const uint64_t page = webView->pageDocument();
    const uint64_t frame = commitFrame();
    for (bool byFrame : c.armers) {
      callAs(*plugin, "openShakeDetecting", byFrame ? frame : page, byFrame ? "frame" : "page");
    }
    if (c.end == End::kFrame) webView->removeFrameDocument(frame);
    if (c.end == End::kPage) leavePage();
    takeAnswers();
    EXPECT_EQ(accelerometer->delegateOwner() != nullptr, c.goesOn);
    readings(5);
    std::vector<Answer> answers = takeAnswers();
    const bool toFrame = c.armers.back() && c.end == End::kNone;
    EXPECT_EQ(answers.size(), c.goesOn && !toFrame ? 1u : 0u);
    if (!answers.empty()) {
      EXPECT_EQ(answers[0].callbackId, "page");
    }
    if (toFrame) {
      ASSERT_EQ(webView->scriptsOfDocument(frame).size(), 1u);
      std::optional<Answer> shake = decode(webView->scriptsOfDocument(frame)[0]);
      ASSERT_TRUE(shake);
      EXPECT_EQ(shake->callbackId, "frame");
      webView->removeFrameDocument(frame);
    }
    plugin->closeShakeDetecting(*base::Array::make(), *base::Dictionary::make());
  }
}

}  // namespace
}  // namespace portico::plugins
