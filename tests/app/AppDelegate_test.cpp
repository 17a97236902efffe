#include "app/AppDelegate.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/LinuxPlatform.h"
#include "container/PTWhitelist.h"
#include "platform/net/URLError.h"

namespace portico::app {
namespace {

TEST(AppDelegateTest, TellsTheEndOfTheFirstPageLoadOnce) {
  auto delegate = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry());
  std::vector<std::optional<int64_t>> ends;
  delegate->setFirstPageLoadObserver([&](const base::Error* error) {
    ends.push_back(error ? std::optional<int64_t>(error->code()) : std::nullopt);
  });
  // A load cancelled by the one that replaced it does not end the first page.
  delegate->didFailLoadWithError(platform::net::makeURLError(platform::net::kURLErrorCancelled));
  EXPECT_TRUE(ends.empty());
  delegate->didFailLoadWithError(platform::net::makeURLError(platform::net::kURLErrorTimedOut));
  delegate->webViewDidFinishLoad();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], platform::net::kURLErrorTimedOut);
  EXPECT_EQ(delegate->webViewDidFinishLoadFlag(), 1);
}

TEST(LinuxPlatformTest, TheWebViewsHostListFollowsTheWhitelist) {
  using base::Array;
  using base::Value;
  platform::HostAllowList none = hostAllowListFor(nullptr);
  EXPECT_FALSE(none.allowAll);
  EXPECT_TRUE(none.patterns.empty());

  container::PTWhitelist uninitialised(nullptr);
  EXPECT_FALSE(hostAllowListFor(&uninitialised).allowAll);
  EXPECT_TRUE(hostAllowListFor(&uninitialised).patterns.empty());

  container::PTWhitelist some(Array::make({Value("*.site.test"), Value(3), Value("127.0.0.1")}));
  platform::HostAllowList list = hostAllowListFor(&some);
  EXPECT_FALSE(list.allowAll);
  EXPECT_EQ(list.patterns, (std::vector<std::string>{"*.site.test", "127.0.0.1"}));

  container::PTWhitelist all(Array::make({Value("a.test"), Value("*")}));
  EXPECT_TRUE(hostAllowListFor(&all).allowAll);
}

}  // namespace
}  // namespace portico::app
