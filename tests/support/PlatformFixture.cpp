#include "tests/support/PlatformFixture.h"

#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"

namespace portico::testing {

PlatformFixture::PlatformFixture()
    : loop_(std::make_shared<platform::FakeRunLoop>()),
      notifications_(std::make_shared<platform::NotificationCenter>()) {
  auto services = std::make_unique<platform::Platform>();
  services->mainRunLoop = loop_;
  services->notificationCenter = notifications_;
  platform_ = services.get();
  previous_ = platform::install(std::move(services));
}

PlatformFixture::~PlatformFixture() {
  // Services of this test go first; the loop (and what it still holds) goes last.
  platform::install(std::move(previous_));
  platform_ = nullptr;
  notifications_.reset();
  loop_.reset();
}

bool PlatformFixture::spinUntil(const std::function<bool()>& predicate, platform::Duration limit,
                                std::string_view what) {
  SpinLimits limits;
  limits.loopTime = limit;
  return ::portico::testing::spinUntil(*loop_, predicate, limits, what);
}

}  // namespace portico::testing
