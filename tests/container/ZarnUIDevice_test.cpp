/*
 * Feeds device profiles to the resolution classifier and compares the code it returns, varying
 * idiom, height and scale while the width stays at 320.
 */
#include "container/ZarnUIDevice.h"

#include <gtest/gtest.h>

#include "platform/device/DeviceProfile.h"

namespace portico::container {
namespace {

TEST(ZarnUIDeviceTest, ClassifiesTheScreen) {
  struct Case {
    platform::UserInterfaceIdiom idiom;
    double height;
    double scale;
    int64_t code;
  };
  using platform::UserInterfaceIdiom;
  // The phone codes here follow height times scale: 667 x 2 = 1334 gives 6, while 667.5 x 2 = 1335
  // already gives 61. A scale of 0 falls back to 1 on a phone and to 4 on a pad.
  const Case cases[] = {
      {UserInterfaceIdiom::Phone, 480, 1, 1},  {UserInterfaceIdiom::Phone, 480, 2, 2},
      {UserInterfaceIdiom::Phone, 568, 2, 3},  {UserInterfaceIdiom::Phone, 667, 2, 6},
      {UserInterfaceIdiom::Phone, 736, 3, 61}, {UserInterfaceIdiom::Phone, 667.5, 2, 61},
      {UserInterfaceIdiom::Phone, 736, 0, 1},  {UserInterfaceIdiom::Phone, 736, -1, 1},
      {UserInterfaceIdiom::Pad, 1024, 2, 5},   {UserInterfaceIdiom::Pad, 320, 1, 5},
      {UserInterfaceIdiom::Pad, 1024, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.height << " x " << c.scale);
    platform::DeviceProfile device;
    device.setUserInterfaceIdiom(c.idiom);
    device.setScreenSize(320, c.height);
    device.setScreenScale(c.scale);
    EXPECT_EQ(ZarnUIDevice::currentResolution(device), c.code);
  }
}

}  // namespace
}  // namespace portico::container
