#include "platform/webview/WebProcessRecovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace portico::platform {
namespace {

using Step = WebProcessRecovery::Step;
using std::chrono::seconds;

TEST(WebProcessRecoveryTest, ShowsTheErrorAtTheThirdEndWithinAMinute) {
  struct Case {
    const char* name;
    std::vector<int> endsAt;  // seconds
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"three quick ends", {0, 1, 2}, {Step::Reload, Step::Reload, Step::ShowError}},
      {"the third just inside the minute",
       {0, 30, 59},
       {Step::Reload, Step::Reload, Step::ShowError}},
      {"the first has left the minute", {0, 30, 60}, {Step::Reload, Step::Reload, Step::Reload}},
      {"spread out", {0, 50, 100, 150}, {Step::Reload, Step::Reload, Step::Reload, Step::Reload}},
      {"a burst after a pause",
       {0, 100, 101, 102},
       {Step::Reload, Step::Reload, Step::Reload, Step::ShowError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebProcessRecovery recovery;
    WebProcessRecovery::TimePoint start;
    std::vector<Step> steps;
    for (int at : c.endsAt) steps.push_back(recovery.processEnded(start + seconds(at)));
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(WebProcessRecoveryTest, TryingAgainCountsTheEndsAfresh) {
  WebProcessRecovery recovery;
  WebProcessRecovery::TimePoint start;
  for (int at : {0, 1}) EXPECT_EQ(recovery.processEnded(start + seconds(at)), Step::Reload);
  EXPECT_EQ(recovery.processEnded(start + seconds(2)), Step::ShowError);
  recovery.tryAgain();
  EXPECT_EQ(recovery.processEnded(start + seconds(3)), Step::Reload);
  EXPECT_EQ(recovery.processEnded(start + seconds(4)), Step::Reload);
  EXPECT_EQ(recovery.processEnded(start + seconds(5)), Step::ShowError);
}

}  // namespace
}  // namespace portico::platform
