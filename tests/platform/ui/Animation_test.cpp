/*
 * Checks view animations, both as single calls and as named begin and commit blocks, on a run loop
 * whose time the tests move forward with advance. Changes reach the view at once, while
 * completions are reported later through the loop, so each test looks at the view first and then
 * turns the loop to see what was logged. The last test follows view changes up to the application.
 */
#include "platform/ui/Animation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "tests/support/PlatformFixture.h"

namespace portico::platform {
namespace {

class AnimationTest : public portico::testing::PlatformFixture {
 protected:
  std::shared_ptr<View> view = std::make_shared<View>(Rect{{0, 0}, {100, 100}});
  // Handlers append here, so a test sees whether they ran, in which order and with which outcome.
  std::vector<std::string> log;
};

TEST_F(AnimationTest, ChangesApplyAtOnceAndTheCompletionWaitsForTheDuration) {
  ViewAnimation::animate(
      loop(), 0.25, [&] { view->setAlpha(0); },
      [&](bool finished) { log.push_back(finished ? "finished" : "stopped"); });
  EXPECT_EQ(view->alpha(), 0);  // the model holds the end value
  ASSERT_EQ(view->animations().size(), 1u);
  EXPECT_DOUBLE_EQ(view->animations().front()->duration(), 0.25);
  loop().advance(seconds(0.24));
  EXPECT_TRUE(log.empty());
  // 0.24 and 0.01 add up to the 0.25 duration: the completion is due at the end itself, not after
  // it.
  loop().advance(seconds(0.01));
  EXPECT_EQ(log, (std::vector<std::string>{"finished"}));
  EXPECT_TRUE(view->animations().empty());
}

TEST_F(AnimationTest, ANewBlockOnTheSameViewInterruptsTheRunningOne) {
  ViewAnimation::animate(
      loop(), 0.5, [&] { view->setAlpha(0.75); },
      [&](bool finished) { log.push_back(std::string("in ") + (finished ? "yes" : "no")); });
  loop().advance(seconds(0.1));
  // Another view's animation leaves it alone.
  auto other = std::make_shared<View>();
  ViewAnimation::animate(loop(), 0.1, [&] { other->setHidden(true); });
  ViewAnimation::animate(
      loop(), 0.5, [&] { view->setAlpha(1); },
      [&](bool finished) { log.push_back(std::string("again ") + (finished ? "yes" : "no")); });
  // No time is advanced here, yet the interrupted block reports; its replacement still has its
  // full 0.5 seconds to go.
  loop().runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"in no"}));
  loop().advance(seconds(0.5));
  EXPECT_EQ(log, (std::vector<std::string>{"in no", "again yes"}));
}

TEST_F(AnimationTest, NamedBlocksTellTheirDidStopHandlerTheNameAndNest) {
  ViewAnimation::beginAnimations("ScanHelp");
  ViewAnimation::setAnimationDidStop([&](const std::string& name, bool finished) {
    log.push_back(name + (finished ? " done" : " cut"));
  });
  view->setAlpha(0);
  ViewAnimation::beginAnimations("inner");
  ViewAnimation::setAnimationDuration(1);
  auto inner = std::make_shared<View>();
  inner->setAlpha(0.5);
  // A commit closes the innermost open block, so this one ends "inner" and leaves "ScanHelp" open.
  // The duration of 1 was likewise set for "inner" alone.
  ViewAnimation::commitAnimations(loop());
  EXPECT_TRUE(ViewAnimation::isInsideAnimationBlock());
  ViewAnimation::commitAnimations(loop());
  EXPECT_FALSE(ViewAnimation::isInsideAnimationBlock());
  ViewAnimation::commitAnimations(loop());  // nothing open: nothing happens

  ASSERT_EQ(view->animations().size(), 1u);
  EXPECT_EQ(view->animations().front()->name(), "ScanHelp");
  EXPECT_DOUBLE_EQ(view->animations().front()->duration(), ViewAnimation::kDefaultDuration);
  ASSERT_EQ(inner->animations().size(), 1u);  // the inner view belongs to the inner block only
  EXPECT_EQ(inner->animations().front()->name(), "inner");
  // Long enough for the default duration of "ScanHelp", while "inner" needs a full second and
  // stays attached.
  loop().advance(seconds(0.2));
  EXPECT_EQ(log, (std::vector<std::string>{"ScanHelp done"}));
  EXPECT_EQ(inner->animations().size(), 1u);
}

TEST_F(AnimationTest, CancellingAndEmptyBlocksAndDelays) {
  ViewAnimation::animate(
      loop(), 1,
      [&] {
        view->setCenter({5, 5});
      },
      [&](bool finished) { log.push_back(finished ? "yes" : "no"); }, 0.5);
  // The end lies at 0.5 + 1 = 1.5 seconds; without the delay the block would have finished by 1.2.
  loop().advance(seconds(1.2));
  EXPECT_TRUE(log.empty());  // the delay counts
  ViewAnimation::cancelAnimations(*view, loop());
  loop().runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"no"}));

  // A block that changes nothing still completes, finished, on a later turn.
  ViewAnimation::animate(
      loop(), 0.3, [] {},
      [&](bool finished) { log.push_back(finished ? "empty yes" : "empty no"); });
  EXPECT_EQ(log.size(), 1u);
  loop().advance(seconds(0.3));
  EXPECT_EQ(log.back(), "empty yes");
}

TEST_F(AnimationTest, TheCompletionRunsWhenNobodyKeepsTheView) {
  std::weak_ptr<View> weak = view;
  ViewAnimation::animate(
      loop(), 0.1, [&] { view->setHidden(true); },
      [&](bool finished) { log.push_back(finished ? "yes" : "no"); });
  // The change block reads this pointer through the fixture, so the reset must come after animate
  // has run it. The expired weak pointer proves that the pending animation does not keep the view
  // alive.
  view.reset();
  EXPECT_TRUE(weak.expired());
  loop().advance(seconds(0.1));
  EXPECT_EQ(log, (std::vector<std::string>{"yes"}));
}

TEST_F(AnimationTest, ChangesInsideAWindowReachTheApplication) {
  auto application = platform().application;
  int changes = 0;
  application->setViewsChangedHandler([&] { ++changes; });
  auto window = std::make_shared<Window>(Rect{{0, 0}, {320, 480}});
  window->makeKeyAndVisible(application);
  // Showing the window may report any number of changes, so later counts are taken relative to
  // this one.
  int afterShow = changes;
  EXPECT_GT(afterShow, 0);
  window->addSubview(view);
  auto child = std::make_shared<View>();
  view->addSubview(child);
  child->setAlpha(0.5);
  // One report each for adding the view, adding its child and changing the child's alpha.
  EXPECT_EQ(changes, afterShow + 3);
  // A view outside any window reports to nobody.
  auto loose = std::make_shared<View>();
  loose->setHidden(true);
  EXPECT_EQ(changes, afterShow + 3);
  // The handler refers to a local counter, and the application comes from the fixture's platform,
  // so it is removed before the counter goes away.
  application->setViewsChangedHandler({});
}

}  // namespace
}  // namespace portico::platform
