#include "app/Launcher.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/runloop/fake/FakeRunLoop.h"

namespace portico::app {
namespace {

// The first-page limit ends a smoke run only while the first page has not loaded: once it has,
// a run that goes on (a picture without --exit-after-load) is never ended by it.
TEST(FirstPageLimitTest, ALoadedPageCancelsTheLimitForGood) {
  auto loop = std::make_shared<platform::FakeRunLoop>();
  int expired = 0;
  FirstPageLimit loaded(*loop, platform::seconds(60), [&expired] { ++expired; });
  loop->advance(platform::seconds(5));
  loaded.pageLoaded();
  loop->advance(platform::seconds(600));
  EXPECT_EQ(expired, 0);

  FirstPageLimit waiting(*loop, platform::seconds(60), [&expired] { ++expired; });
  loop->advance(platform::seconds(59));
  EXPECT_EQ(expired, 0);
  loop->advance(platform::seconds(1));
  EXPECT_EQ(expired, 1);
  waiting.pageLoaded();  // too late: nothing more happens
  loop->advance(platform::seconds(600));
  EXPECT_EQ(expired, 1);
}

}  // namespace
}  // namespace portico::app
