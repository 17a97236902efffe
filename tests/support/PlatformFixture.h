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

// The base of fixtures that need platform services. It installs a fresh platform::Platform for
// the test: a FakeRunLoop (the main run loop, and the test thread's current loop), a
// NotificationCenter and an empty temporary home folder. Derived fixtures add their own services
// to platform() in their constructor or SetUp(). The previous platform is restored when the
// fixture is destroyed. Main (test) thread only.
class PlatformFixture : public ::testing::Test {
 protected:
  PlatformFixture();
  ~PlatformFixture() override;

  // The installed services.
  platform::Platform& platform() { return *platform_; }
  platform::FakeRunLoop& loop() { return *loop_; }
  platform::NotificationCenter& notifications() { return *notifications_; }
  // A fresh folder for the application's home, removed after the test.
  const std::filesystem::path& home() const { return home_.path(); }

  // Runs the loop until `predicate` holds, failing the test when `limit` of loop time (or the
  // default real-time and callback limits) passes first. Returns whether the predicate held.
  bool spinUntil(const std::function<bool()>& predicate,
                 platform::Duration limit = std::chrono::seconds(30), std::string_view what = {});

 private:
  TempDir home_;
  std::shared_ptr<platform::FakeRunLoop> loop_;
  std::shared_ptr<platform::NotificationCenter> notifications_;
  platform::Platform* platform_ = nullptr;
  std::unique_ptr<platform::Platform> previous_;
};

}  // namespace portico::testing
