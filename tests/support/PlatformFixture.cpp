/*
 * Installs a set of test services around one main run loop, keeps the platform that was there
 * before, and puts it back on destruction, so tests can follow one another in one process.
 */
#include "tests/support/PlatformFixture.h"

#include "base/Exception.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/TestPlatform.h"

namespace portico::testing {

PlatformFixture::PlatformFixture() : PlatformFixture(std::make_shared<platform::FakeRunLoop>()) {}

// loop_ is declared before mainRunLoop_, so the cast reads the argument before it is moved from;
// it gives null for a loop that is no FakeRunLoop.
PlatformFixture::PlatformFixture(std::shared_ptr<platform::RunLoop> mainRunLoop)
    : home_(root_.path() / "home"),
      loop_(std::dynamic_pointer_cast<platform::FakeRunLoop>(mainRunLoop)),
      mainRunLoop_(std::move(mainRunLoop)) {
  std::filesystem::create_directories(home_);
  std::unique_ptr<platform::Platform> services = makeTestPlatform(root_.path(), mainRunLoop_);
  // Taken now, because services is empty after the move below.
  notifications_ = services->notificationCenter;
  platform_ = services.get();
  previous_ = platform::install(std::move(services));
}

PlatformFixture::~PlatformFixture() {
  // Services of this test go first; the loop (and what it still holds) goes last.
  platform::install(std::move(previous_));
  platform_ = nullptr;
  notifications_.reset();
  loop_.reset();
  mainRunLoop_.reset();
}

platform::FakeRunLoop& PlatformFixture::loop() {
  PORTICO_CHECK(loop_ != nullptr);
  return *loop_;
}

bool PlatformFixture::spinUntil(const std::function<bool()>& predicate, platform::Duration limit,
                                std::string_view what) {
  SpinLimits limits;
  limits.loopTime = limit;
  return ::portico::testing::spinUntil(loop(), predicate, limits, what);
}

}  // namespace portico::testing
