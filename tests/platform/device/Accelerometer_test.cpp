/*
 * Feeds Accelerometer from a sample file named by a profile, from a list given to the constructor,
 * and from an IIO device folder read through a reader function. Readings reach one delegate at a
 * time from the fixture's run loop, so the tests move time with advance() and then look at what
 * the delegate collected.
 */
#include "platform/device/Accelerometer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/PlatformFixture.h"

namespace portico::platform {
namespace {

class AccelerometerTest : public portico::testing::PlatformFixture {};

TEST_F(AccelerometerTest, ReadsTheSampleFileOfTheProfile) {
  // Three of these lines are samples. The comment, the blank line, the words and the line with two
  // numbers are skipped; spaces around a sample and exponents are accepted.
  std::ofstream(home() / "samples.txt") << "# x y z in g\n0.1 0.2 -0.98\n\n  2.5 -3 0  \n"
                                        << "not a sample\n1 2\n1e-1 0 1\n";
  auto read = Accelerometer::readSamples(home() / "samples.txt");
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read.value().size(), 3u);
  EXPECT_DOUBLE_EQ(read.value()[1].x, 2.5);
  EXPECT_DOUBLE_EQ(read.value()[1].y, -3);
  EXPECT_DOUBLE_EQ(read.value()[2].x, 0.1);
  EXPECT_FALSE(Accelerometer::readSamples(home() / "missing.txt").ok());

  auto profile = DeviceProfile::fromDictionary(
      *base::Dictionary::make({{"accelerometerSamples", "samples.txt"}}), "com.portico.test",
      home());
  auto accelerometer = Accelerometer::fromProfile(*profile, platform().mainRunLoop);
  std::vector<double> xs;
  accelerometer->setDelegate(this, [&xs](const Acceleration& a) { xs.push_back(a.x); });
  // 0.35 s lies between the third tick (0.3 s) and the fourth, so rounding cannot change the
  // count.
  loop().advance(seconds(0.35));
  EXPECT_EQ(xs, (std::vector<double>{0.1, 2.5, 0.1}));  // every 0.1 s, replayed in a loop
}

TEST_F(AccelerometerTest, OneDelegateAtATimeAtItsInterval) {
  Accelerometer accelerometer(platform().mainRunLoop, {{1, 0, 0}, {2, 0, 0}});
  int first = 0, second = 0;
  int owner1 = 0, owner2 = 0;
  accelerometer.setUpdateInterval(0.5);
  accelerometer.setDelegate(&owner1, [&first](const Acceleration&) { ++first; });
  EXPECT_EQ(accelerometer.delegateOwner(), &owner1);
  loop().advance(seconds(1.0));
  EXPECT_EQ(first, 2);
  // Setting a delegate replaces the one before: first stays at 2 while second gets the ticks of
  // the next second, two at 0.5 s each.
  accelerometer.setDelegate(&owner2, [&second](const Acceleration&) { ++second; });
  loop().advance(seconds(1.0));
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  accelerometer.clearDelegate();
  EXPECT_EQ(accelerometer.delegateOwner(), nullptr);
  loop().advance(seconds(1.0));
  EXPECT_EQ(second, 2);
  // An interval of 0 is not kept; the default takes its place.
  accelerometer.setUpdateInterval(0);
  EXPECT_EQ(accelerometer.updateInterval(), Accelerometer::kDefaultUpdateInterval);
  // Without samples there are no readings.
  Accelerometer silent(platform().mainRunLoop, {});
  silent.setDelegate(&owner1, [&first](const Acceleration&) { ++first; });
  loop().advance(seconds(1.0));
  EXPECT_EQ(first, 2);
}

TEST_F(AccelerometerTest, ReadsAnIIOAccelerometerAtEachInterval) {
  std::filesystem::path devices = home() / "iio";
  std::filesystem::create_directories(devices / "iio:device0");
  std::filesystem::create_directories(devices / "iio:device1");
  // This device has a temperature channel but no acceleration, so the search has to go on to
  // iio:device1.
  std::ofstream(devices / "iio:device0" / "in_temp_raw") << "20\n";
  std::filesystem::path accel = devices / "iio:device1";
  // Raw value times scale is in m/s², and readings are in g: 100 * 0.00980665 / 9.80665 = 0.1.
  std::ofstream(accel / "in_accel_scale") << "0.009806650\n";
  std::ofstream(accel / "in_accel_x_raw") << "100\n";
  std::ofstream(accel / "in_accel_y_raw") << "-50\n";
  std::ofstream(accel / "in_accel_z_raw") << "1000\n";
  EXPECT_FALSE(Accelerometer::iioReader(home() / "none").has_value());
  auto reader = Accelerometer::iioReader(devices);
  ASSERT_TRUE(reader.has_value());
  auto accelerometer = Accelerometer::fromReader(platform().mainRunLoop, *reader);
  std::vector<Acceleration> seen;
  accelerometer->setDelegate(this, [&seen](const Acceleration& a) { seen.push_back(a); });
  loop().advance(seconds(0.1));
  // Rewriting the file between two ticks shows that the value is read anew at each tick.
  std::ofstream(accel / "in_accel_x_raw") << "-200\n";
  loop().advance(seconds(0.1));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NEAR(seen[0].x, 0.1, 1e-9);
  EXPECT_NEAR(seen[0].y, -0.05, 1e-9);
  EXPECT_NEAR(seen[0].z, 1.0, 1e-9);
  EXPECT_NEAR(seen[1].x, -0.2, 1e-9);

  // A device with a scale per axis; one whose axis cannot be read gives no reading.
  std::filesystem::remove(accel / "in_accel_scale");
  std::ofstream(accel / "in_accel_x_scale") << "0.0019613300\n";
  std::ofstream(accel / "in_accel_y_scale") << "0.009806650\n";
  std::ofstream(accel / "in_accel_z_scale") << "0.009806650\n";
  // The reader was made while the shared scale existed, yet it finds the scales per axis: -200 *
  // 0.00196133 / 9.80665 = -0.04.
  std::optional<Acceleration> reading = (*reader)();
  ASSERT_TRUE(reading.has_value());
  EXPECT_NEAR(reading->x, -0.04, 1e-9);
  EXPECT_NEAR(reading->z, 1.0, 1e-9);
  // With neither a shared scale nor its own, y has no value, and the whole reading is dropped
  // rather than given in part.
  std::filesystem::remove(accel / "in_accel_y_scale");
  EXPECT_FALSE((*reader)().has_value());
}

}  // namespace
}  // namespace portico::platform
