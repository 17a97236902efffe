#include "tests/support/PrivateBus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"

namespace portico::testing {
namespace {

std::optional<std::string> sessionAddress() {
  const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The fixture every desktop-service test stands on: the bus is the test's own, and a mock service
// started on it is found there and is gone once stopped.
TEST(PrivateBusTest, ServicesStartedOnTheBusAreFoundThere) {
  if (!runsInFreshProcess()) return;  // the bus sets the environment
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
}

// A bus for the programs a test starts only: they find it while it lives, and the bus they
// found before after it; this process's environment never changes.
TEST(PrivateBusTest, AProgramsOnlyBusIsTheirsWhileItLivesAndTheEnvironmentIsPutBack) {
  const auto given = [] {
    for (const std::string& entry : childEnvironment()) {
      if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) return std::optional(entry.substr(25));
    }
    return std::optional<std::string>();
  };
  const auto before = sessionAddress();
  const auto programsBefore = given();
  {
    PrivateBus bus(PrivateBus::Reach::kProgramsOnly);
    ASSERT_TRUE(bus.running());
    EXPECT_EQ(sessionAddress(), before);
    EXPECT_EQ(given(), bus.address());
  }
  EXPECT_EQ(sessionAddress(), before);
  EXPECT_EQ(given(), programsBefore);
}

}  // namespace
}  // namespace portico::testing
