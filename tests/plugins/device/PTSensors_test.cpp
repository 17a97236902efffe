#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/device/Accelerometer.h"
#include "platform/device/Battery.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "plugins/device/PTAccelerometer.h"
#include "plugins/device/PTBattery.h"
#include "plugins/device/PTMotion.h"
#include "tests/plugins/device/DevicePage.h"
#include "tests/support/TestPluginContext.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

class PTBatteryTest : public testing::DevicePageFixture {
 protected:
  void SetUp() override {
    fs::create_directories(folder / "BAT0");
    write("type", "Battery");
    write("capacity", "60");
    write("status", "Discharging");
    platform().battery = std::make_shared<platform::Battery>(platform().mainRunLoop,
                                                             platform().notificationCenter, folder);
    startPage();
  }
  void write(const std::string& name, const std::string& value) {
    std::ofstream(folder / "BAT0" / name) << value << "\n";
  }
  fs::path folder = home() / "power";
};

TEST_F(PTBatteryTest, UpdatesTheWaitingRequestOncePerChange) {
  pageCalls("com.portico.battery", "stop", R"(["none"])");
  EXPECT_TRUE(answers().empty());  // stop without start answers nothing

  pageCalls("com.portico.battery", "start", R"(["b1"])");
  EXPECT_TRUE(answers().empty());
  loop().advance(platform::seconds(2));
  EXPECT_TRUE(answers().empty());  // nothing changed
  write("capacity", "58");
  loop().advance(platform::seconds(2));
  std::vector<Answer> update = answers();
  ASSERT_EQ(update.size(), 1u);
  EXPECT_TRUE(update[0].success);
  EXPECT_EQ(update[0].callbackId, "b1");
  EXPECT_TRUE(update[0].keepCallback());
  EXPECT_EQ(update[0].message(), R"({"isPlugged":false,"level":58})");
  write("status", "Charging");
  loop().advance(platform::seconds(2));
  update = answers();
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].message(), R"({"isPlugged":true,"level":58})");

  pageCalls("com.portico.battery", "stop", R"(["b2"])");
  update = answers();
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].callbackId, "b1");
  EXPECT_FALSE(update[0].keepCallback());
  EXPECT_EQ(update[0].message(), R"({"isPlugged":true,"level":58})");
  EXPECT_FALSE(platform().battery->isBatteryMonitoringEnabled());
  write("capacity", "20");
  loop().advance(platform::seconds(10));
  EXPECT_TRUE(answers().empty());
}

TEST_F(PTBatteryTest, WithoutABatteryTheLevelIsNull) {
  fs::remove_all(folder);
  pageCalls("com.portico.battery", "start", R"(["b1"])");
  pageCalls("com.portico.battery", "stop", R"(["b2"])");
  std::vector<Answer> last = answers();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].message(), R"({"isPlugged":false,"level":null})");
}

// Each document waits with its own request: a frame's and the page's hear every change, a
// document's stop answers and ends its own request only, and a document's end ends its request
// unanswered; monitoring stops once no request is left.
TEST_F(PTBatteryTest, EachDocumentsRequestEndsWithItsDocumentOnly) {
  const uint64_t frame = addFrame();
  pageCalls("com.portico.battery", "start", R"(["b1"])");
  frameCalls(frame, "com.portico.battery", "start", R"(["f1"])");
  write("capacity", "58");
  loop().advance(platform::seconds(2));
  std::vector<Answer> toPage = answers();
  std::vector<Answer> toFrame = frameAnswers(frame);
  ASSERT_EQ(toPage.size(), 1u);
  ASSERT_EQ(toFrame.size(), 1u);
  EXPECT_EQ(toPage[0].callbackId, "b1");
  EXPECT_EQ(toFrame[0].callbackId, "f1");
  EXPECT_TRUE(toFrame[0].keepCallback());
  EXPECT_EQ(toFrame[0].message(), R"({"isPlugged":false,"level":58})");

  // The frame's stop gives the frame its last status; the page's request goes on.
  frameCalls(frame, "com.portico.battery", "stop", R"(["f2"])");
  toFrame = frameAnswers(frame);
  ASSERT_EQ(toFrame.size(), 1u);
  EXPECT_EQ(toFrame[0].callbackId, "f1");
  EXPECT_FALSE(toFrame[0].keepCallback());
  EXPECT_TRUE(answers().empty());
  // Another frame's request ends with its frame, unanswered.
  const uint64_t second = addFrame();
  frameCalls(second, "com.portico.battery", "start", R"(["g1"])");
  page->removeFrameDocument(second);
  write("capacity", "57");
  loop().advance(platform::seconds(2));
  toPage = answers();
  ASSERT_EQ(toPage.size(), 1u);
  EXPECT_EQ(toPage[0].callbackId, "b1");
  EXPECT_EQ(toPage[0].message(), R"({"isPlugged":false,"level":57})");
  EXPECT_TRUE(frameAnswers(frame).empty());
  EXPECT_TRUE(page->scriptsForOtherPages().empty());
  EXPECT_TRUE(platform().battery->isBatteryMonitoringEnabled());

  // The page's end ends the last request: monitoring stops.
  page->endWebProcess(platform::WebProcessEnd::Crashed);
  EXPECT_FALSE(platform().battery->isBatteryMonitoringEnabled());
}

class PTAccelerometerTest : public testing::DevicePageFixture {
 protected:
  void SetUp() override {
    accelerometer = std::make_shared<platform::Accelerometer>(
        platform().mainRunLoop,
        std::vector<platform::Acceleration>{{0.1, -0.25, 0.98}, {1, 2.5, -3}});
    platform().accelerometer = accelerometer;
    startPage();
  }
  // The readings written to the page since the last look.
  std::vector<std::string> readings() {
    std::vector<std::string> out;
    for (std::string& script : scripts()) {
      if (script.find("_onAccelUpdate") != std::string::npos) out.push_back(std::move(script));
    }
    return out;
  }
  std::shared_ptr<platform::Accelerometer> accelerometer;
};

TEST_F(PTAccelerometerTest, FrequencyTable) {
  struct Case {
    const char* options;
    double interval;
  };
  const Case cases[] = {{R"({"frequency":10})", 0.04}, {R"({"frequency":5000})", 1.0},
                        {R"({"frequency":0})", 0.1},   {"{}", 0.1},
                        {R"({"frequency":"0"})", 0.1}, {R"({"frequency":250})", 0.25},
                        {R"({"frequency":-5})", 0.04}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    pageCalls("com.portico.accelerometer", "start", R"(["a"])", c.options);
    EXPECT_DOUBLE_EQ(accelerometer->updateInterval(), c.interval);
  }
  EXPECT_TRUE(answers().empty());
}

TEST_F(PTAccelerometerTest, ReadingsReachThePageUntilStop) {
  // A comma-decimal locale changes nothing in the scripts.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = previous ? previous : "C";
  bool commaLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  pageCalls("com.portico.accelerometer", "start", R"(["a"])", R"({"frequency":40})");
  loop().advance(platform::seconds(0.08));
  EXPECT_EQ(readings(),
            (std::vector<std::string>{
                "navigator.accelerometer._onAccelUpdate(0.100000,-0.250000,0.980000);",
                "navigator.accelerometer._onAccelUpdate(1.000000,2.500000,-3.000000);"}));
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!commaLocale) GTEST_LOG_(INFO) << "no comma-decimal locale installed";

  // A second start changes the rate.
  pageCalls("com.portico.accelerometer", "start", R"(["a"])", R"({"frequency":500})");
  loop().advance(platform::seconds(0.49));
  EXPECT_TRUE(readings().empty());
  loop().advance(platform::seconds(0.01));
  EXPECT_EQ(readings().size(), 1u);

  pageCalls("com.portico.accelerometer", "stop", R"(["a"])");
  loop().advance(platform::seconds(5));
  EXPECT_TRUE(readings().empty());
  EXPECT_EQ(accelerometer->delegateOwner(), nullptr);
}

// Each document watches on its own: a frame joins the page's readings, each reading reaches each
// watching document once, and a document's stop or end ends its own watch only; the
// accelerometer is let go when the last watch ends.
TEST_F(PTAccelerometerTest, EachDocumentsWatchEndsWithItsDocumentOnly) {
  const std::string reading =
      "navigator.accelerometer._onAccelUpdate(0.100000,-0.250000,0.980000);";
  auto framesReadings = [&](uint64_t frame) {
    std::vector<std::string> out;
    for (std::string& script : frameScripts(frame)) {
      if (script.find("_onAccelUpdate") != std::string::npos) out.push_back(std::move(script));
    }
    return out;
  };
  const uint64_t frame = addFrame();
  pageCalls("com.portico.accelerometer", "start", R"(["a"])", R"({"frequency":1000})");
  frameCalls(frame, "com.portico.accelerometer", "start", R"(["a"])", R"({"frequency":1000})");
  loop().advance(platform::seconds(1));
  EXPECT_EQ(readings(), std::vector<std::string>{reading});
  EXPECT_EQ(framesReadings(frame), std::vector<std::string>{reading});

  // The frame goes: the page reads on, and nothing is written for the frame any more.
  page->removeFrameDocument(frame);
  loop().advance(platform::seconds(1));
  EXPECT_EQ(readings().size(), 1u);
  EXPECT_TRUE(page->scriptsForOtherPages().empty());

  // The page's stop leaves another frame's watch running, and its stop lets the device go.
  const uint64_t second = addFrame();
  frameCalls(second, "com.portico.accelerometer", "start", R"(["b"])", R"({"frequency":1000})");
  pageCalls("com.portico.accelerometer", "stop", R"(["s"])");
  loop().advance(platform::seconds(1));
  EXPECT_TRUE(readings().empty());
  EXPECT_EQ(framesReadings(second).size(), 1u);
  EXPECT_NE(accelerometer->delegateOwner(), nullptr);
  frameCalls(second, "com.portico.accelerometer", "stop", R"(["t"])");
  EXPECT_EQ(accelerometer->delegateOwner(), nullptr);

  // The page's end ends the page's watch and its frames'.
  const uint64_t third = addFrame();
  pageCalls("com.portico.accelerometer", "start", R"(["c"])");
  frameCalls(third, "com.portico.accelerometer", "start", R"(["d"])");
  followLink();
  EXPECT_EQ(accelerometer->delegateOwner(), nullptr);
  loop().advance(platform::seconds(1));
  EXPECT_TRUE(readings().empty());
  EXPECT_TRUE(page->scriptsForOtherPages().empty());
}

// A frame's stop ends no watch but its own, whatever its call holds: a call whose callback id is
// not a text (a number, null, none) is refused before the plug-in hears it, and one with a text id
// ends the frame's watch only. The page's watch and the container's own (started by no document)
// read on, and a frame's start with such an id watches nothing.
TEST_F(PTAccelerometerTest, AFramesStopEndsNoWatchButItsOwn) {
  auto plugin = std::dynamic_pointer_cast<PTAccelerometer>(
      delegate->getCommandInstance("com.portico.accelerometer"));
  ASSERT_TRUE(plugin);
  base::ArrayRef own = base::Array::make({base::Value("own")});
  base::DictionaryRef everySecond = base::Dictionary::make({{"frequency", 1000}});
  plugin->start(*own, *everySecond);  // the container's own watch
  pageCalls("com.portico.accelerometer", "start", R"(["a"])", R"({"frequency":1000})");
  const uint64_t frame = addFrame();
  frameCalls(frame, "com.portico.accelerometer", "start", R"(["f"])", R"({"frequency":1000})");
  auto framesReadings = [&] {
    size_t count = 0;
    for (const std::string& script : frameScripts(frame)) {
      if (script.find("_onAccelUpdate") != std::string::npos) ++count;
    }
    return count;
  };
  for (const char* arguments : {"[7]", "[null]", "[]", R"(["x"])"}) {
    SCOPED_TRACE(arguments);
    frameCalls(frame, "com.portico.accelerometer", "stop", arguments);
    loop().advance(platform::seconds(1));
    EXPECT_EQ(readings().size(), 1u);  // the page's document hears each reading once
    EXPECT_TRUE(plugin->isRunning());
  }
  EXPECT_EQ(framesReadings(), 3u);  // until its own stop
  for (const char* arguments : {"[7]", "[null]", "[]"}) {
    frameCalls(frame, "com.portico.accelerometer", "start", arguments);
  }
  loop().advance(platform::seconds(1));
  EXPECT_EQ(framesReadings(), 0u);
  // The page's stop leaves the container's watch, which reads to the page shown.
  pageCalls("com.portico.accelerometer", "stop", R"(["s"])");
  readings();
  loop().advance(platform::seconds(1));
  EXPECT_EQ(readings().size(), 1u);
  EXPECT_TRUE(plugin->isRunning());
}

TEST_F(PTAccelerometerTest, MotionProbesThePage) {
  page->onScript("window.DeviceMotionEvent != undefined", [] { return std::string("true"); });
  page->onScript("window.DeviceOrientationEvent != undefined", [] { return std::string("false"); });
  PTMotion motion(portico::testing::testPluginContext(page));
  EXPECT_TRUE(motion.deviceMotionAvailable());
  EXPECT_FALSE(motion.deviceOrientationAvailable());
  EXPECT_FALSE(motion.isDeviceMotionAvailable());
}

}  // namespace
}  // namespace portico::plugins
