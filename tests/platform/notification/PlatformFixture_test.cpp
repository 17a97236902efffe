// The shared test fixture and loop reaper live in tests/support; they are tested here, in the
// first test program that links both the run loops and the notification center.
#include "tests/support/PlatformFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Sandbox.h"
#include "tests/support/LoopReaper.h"
#include "tests/support/TestPlatform.h"

namespace portico::testing {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

// Runs `spin` and returns the failures it reported instead of failing this test.
template <typename Spin>
std::vector<std::string> failuresOf(Spin spin, bool* result = nullptr) {
  ::testing::TestPartResultArray failures;
  bool ok;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    ok = spin();
  }
  if (result) *result = ok;
  std::vector<std::string> messages;
  for (int i = 0; i < failures.size(); ++i)
    messages.push_back(failures.GetTestPartResult(i).message());
  return messages;
}

TEST(LoopReaperTest, ReapsALoopThatNeverSettles) {
  platform::FakeRunLoop loop;
  loop.setIdleRealWait(platform::Duration::zero());

  // A callback that reposts itself forever.
  bool stop = false;
  std::function<void()> again = [&] {
    if (!stop) loop.post(again);
  };
  loop.post(again);
  SpinLimits few;
  few.callbacks = 1000;
  bool ok = true;
  auto messages = failuresOf(
      [&] {
        return spinUntil(
            loop, [] { return false; }, few, "the reply");
      },
      &ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], HasSubstr("ran more than 1000 callbacks"));
  EXPECT_THAT(messages[0], HasSubstr("the reply"));
  stop = true;
  loop.runUntilIdle();

  // A repeating timer keeps the loop busy until its clock passes the limit.
  auto ticker = loop.repeating(seconds(1), [] {});
  SpinLimits brief;
  brief.loopTime = seconds(5);
  messages = failuresOf([&] {
    return spinUntil(
        loop, [] { return false; }, brief);
  });
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], HasSubstr("ran past 5000 ms of loop time"));
}

TEST(LoopReaperTest, ReturnsTrueWithoutFailureWhenTheConditionHolds) {
  platform::FakeRunLoop loop;
  bool done = false;
  auto timer = loop.postDelayed(seconds(3), [&] { done = true; });
  bool ok = false;
  auto messages = failuresOf([&] { return spinUntil(loop, [&] { return done; }); }, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(messages.empty());
}

class Probe : public PlatformFixture {
 public:
  void TestBody() override {}
  using PlatformFixture::home;
  using PlatformFixture::loop;
  using PlatformFixture::notifications;
  using PlatformFixture::platform;
};

// A set with a missing service is a start-up fault: installing it stops the process, naming the
// service.
TEST(PlatformFixtureTest, InstallingAnIncompleteSetAborts) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  TempDir root;
  EXPECT_DEATH(platform::install(std::make_unique<platform::Platform>()), "has no mainRunLoop");
  EXPECT_DEATH(
      {
        auto services = makeTestPlatform(root.path(), std::make_shared<platform::FakeRunLoop>());
        services->reachability = nullptr;
        platform::install(std::move(services));
      },
      "has no reachability");
}

TEST(PlatformFixtureTest, InstallsFreshServicesAndRestoresThePreviousOnes) {
  TempDir outerRoot;
  auto outer = makeTestPlatform(outerRoot.path(), std::make_shared<platform::FakeRunLoop>());
  platform::Platform* outerRaw = outer.get();
  auto saved = platform::install(std::move(outer));
  std::filesystem::path home;
  {
    Probe probe;
    EXPECT_EQ(&platform::current(), &probe.platform());
    EXPECT_EQ(platform::current().mainRunLoop.get(), &probe.loop());
    EXPECT_EQ(platform::RunLoop::current(), &probe.loop());
    EXPECT_EQ(platform::current().notificationCenter.get(), &probe.notifications());
    EXPECT_EQ(platform::missingService(platform::current()), nullptr);
    home = probe.home();
    EXPECT_TRUE(std::filesystem::is_directory(home));
    EXPECT_EQ(platform::current().sandbox->homeDirectory(), home);
  }
  EXPECT_EQ(&platform::current(), outerRaw);
  // The outer set's own loop is current again.
  EXPECT_EQ(platform::RunLoop::current(), outerRaw->mainRunLoop.get());
  EXPECT_FALSE(std::filesystem::exists(home));
  platform::install(std::move(saved));
}

}  // namespace
}  // namespace portico::testing
