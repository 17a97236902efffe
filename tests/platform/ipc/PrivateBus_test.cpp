#include "tests/support/PrivateBus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace portico::testing {
namespace {

std::optional<std::string> sessionAddress() {
  const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The fixture every desktop-service test stands on: the bus is the test's own, a mock service
// started on it is found there and is gone once stopped, and the environment is put back.
TEST(PrivateBusTest, ServicesStartedOnTheBusAreFoundThereAndTheEnvironmentIsPutBack) {
  const auto before = sessionAddress();
  {
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    EXPECT_EQ(sessionAddress(), bus.address());
    EXPECT_NE(sessionAddress(), before);

    const pid_t mock = bus.start({"/usr/bin/python3", "-m", "dbusmock", "org.portico.TestMock",
                                  "/org/portico/TestMock", "org.portico.TestMock"});
    ASSERT_GT(mock, 0);
    ASSERT_TRUE(bus.waitForName("org.portico.TestMock"));
    bus.stop(mock);
    EXPECT_TRUE(bus.waitForNameGone("org.portico.TestMock"));
  }
  EXPECT_EQ(sessionAddress(), before);
}

}  // namespace
}  // namespace portico::testing
