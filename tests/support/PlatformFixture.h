#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/Platform.h"
#include "platform/runloop/RunLoop.h"
#include "tests/support/LoopReaper.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
class FakeRunLoop;
class NotificationCenter;
}  // namespace portico::platform

namespace portico::testing {

// The base of every fixture that needs platform services. It installs a fresh, complete
// platform::Platform for the test (makeTestPlatform): a FakeRunLoop (the main run loop, and the
// test thread's current loop), a NotificationCenter, a sandbox on an empty temporary home folder
// and the other services' test implementations. Derived fixtures replace services in platform()
// in their constructor or SetUp() (never with null). The previous platform is restored when the
// fixture is destroyed. Main (test) thread only.
class PlatformFixture : public ::testing::Test {
 protected:
  PlatformFixture();
  // The same set over `mainRunLoop` instead of a FakeRunLoop (tests of real GLib loops: network
  // threads, WebKitGTK); loop() and spinUntil() are then not available.
  explicit PlatformFixture(std::shared_ptr<platform::RunLoop> mainRunLoop);
  ~PlatformFixture() override;

  // The installed services.
  platform::Platform& platform() { return *platform_; }
  // The fake main run loop (only when the fixture made it).
  platform::FakeRunLoop& loop();
  platform::NotificationCenter& notifications() { return *notifications_; }
  // The application's home (the sandbox's), a fresh folder removed after the test.
  const std::filesystem::path& home() const { return home_; }

  // Runs the loop until `predicate` holds, failing the test when `limit` of loop time (or the
  // default real-time and callback limits) passes first. Returns whether the predicate held.
  bool spinUntil(const std::function<bool()>& predicate,
                 platform::Duration limit = std::chrono::seconds(30), std::string_view what = {});

 private:
  TempDir root_;
  std::filesystem::path home_;
  std::shared_ptr<platform::FakeRunLoop> loop_;  // null over a loop given to the constructor
  std::shared_ptr<platform::RunLoop> mainRunLoop_;
  std::shared_ptr<platform::NotificationCenter> notifications_;
  platform::Platform* platform_ = nullptr;
  std::unique_ptr<platform::Platform> previous_;
};

}  // namespace portico::testing
