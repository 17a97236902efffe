/*
 * Checks layer geometry, keyed animation groups, the layer tree and the pinch recognizer. The
 * animation test passes explicit times to presentationLayer, so nothing waits or runs the loop.
 * The pinch test collects state and scale from inside the recognizer's action and compares them
 * afterwards.
 */
#include "platform/ui/Layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/View.h"
#include "tests/support/PlatformFixture.h"

namespace portico::platform {
namespace {

class LayerTest : public portico::testing::PlatformFixture {};

TEST_F(LayerTest, FrameIsBoundsAboutThePosition) {
  auto layer = std::make_shared<Layer>();
  // The position is the centre of the frame: 10 + 100 / 2 = 60 and 20 + 50 / 2 = 45. New bounds
  // keep that centre, so a 40 by 10 layer starts at 60 - 20 = 40 and 45 - 5 = 40.
  layer->setFrame(Rect{{10, 20}, {100, 50}});
  EXPECT_EQ(layer->bounds(), (Rect{{0, 0}, {100, 50}}));
  EXPECT_EQ(layer->position(), (Point{60, 45}));
  layer->setBounds(Rect{{0, 0}, {40, 10}});
  EXPECT_EQ(layer->frame(), (Rect{{40, 40}, {40, 10}}));

  // A quarter turn takes (2, 0) to (0, 2) and the scale halves it to (0, 1). The cosine of the
  // rounded angle is not exactly zero, hence the tolerance.
  AffineTransform t = AffineTransform::rotation(M_PI / 2).scaled(0.5, 0.5);
  Point p = t.apply({2, 0});
  EXPECT_NEAR(p.x, 0, 1e-12);
  EXPECT_NEAR(p.y, 1, 1e-12);
}

TEST_F(LayerTest, AKeyedGroupIsShownInterpolatedAndThenDropped) {
  auto layer = std::make_shared<Layer>();
  layer->setFrame(Rect{{0, 0}, {10, 10}});
  layer->setOpacity(0);
  // The tracking rectangle: moves in 0.2 s and holds, shows, then fades from 0.5 s to 1 s.
  AnimationGroup group;
  group.duration = 1.0;
  group.fillForwards = true;
  group.removedOnCompletion = true;
  group.animations = {
      {"bounds", Rect{{0, 0}, {10, 10}}, Rect{{0, 0}, {50, 30}}, 0.2, 0, TimingFunction::Linear,
       true, false},
      {"position", Point{5, 5}, Point{105, 45}, 0.2, 0, TimingFunction::Linear, true, false},
      {"opacity", 0.0, 1.0, 0.2, 0, TimingFunction::Linear, true, false},
      {"opacity", 1.0, 0.0, 0.5, 0.5, TimingFunction::Linear, false, true},
  };
  TimePoint start = loop().now();
  layer->addAnimation(group, "tracking", start);
  ASSERT_NE(layer->animationForKey("tracking"), nullptr);
  EXPECT_EQ(layer->animationForKey("tracking")->animations[1].keyPath, "position");

  // Halfway through the 0.2 s moves: x is 5 + 100 / 2 = 55 and the width 10 + 40 / 2 = 30. The
  // model values set on the layer stay as they were.
  LayerState mid = layer->presentationLayer(start + seconds(0.1));
  EXPECT_NEAR(mid.position.x, 55, 1e-9);
  EXPECT_NEAR(mid.bounds.size.width, 30, 1e-9);
  EXPECT_NEAR(mid.opacity, 0.5, 1e-9);
  // The moves ended at 0.2 s and hold their end values; the fade has not begun and must not
  // disturb the opacity yet.
  LayerState held = layer->presentationLayer(start + seconds(0.4));
  EXPECT_EQ(held.position, (Point{105, 45}));
  EXPECT_NEAR(held.opacity, 1, 1e-9);
  // The fade starts at 0.5 s and lasts 0.5 s, so 0.75 s is its middle.
  LayerState fading = layer->presentationLayer(start + seconds(0.75));
  EXPECT_NEAR(fading.opacity, 0.5, 1e-9);
  // Over: the model values show again and the group is gone.
  LayerState after = layer->presentationLayer(start + seconds(1.0));
  EXPECT_EQ(after.position, (Point{5, 5}));
  EXPECT_EQ(after.opacity, 0);
  // Only presentationLayer was called since the group was added, so asking for a time at its end
  // is what drops it.
  EXPECT_EQ(layer->animationForKey("tracking"), nullptr);

  // A new group under the key replaces the running one.
  layer->addAnimation(group, "tracking", start);
  // Cutting the group from four animations to one lets the count below tell which of the two
  // groups the key holds.
  group.animations.resize(1);
  layer->addAnimation(group, "tracking", start);
  EXPECT_EQ(layer->animationForKey("tracking")->animations.size(), 1u);
  layer->removeAllAnimations();
  EXPECT_TRUE(layer->animationKeys().empty());
}

TEST_F(LayerTest, SublayersAndTheViewTheyBelongTo) {
  auto view = std::make_shared<View>();
  auto preview = std::make_shared<Layer>();
  auto overlay = std::make_shared<Layer>();
  view->layer()->addSublayer(preview);
  preview->addSublayer(overlay);
  EXPECT_EQ(overlay->superlayer(), preview);
  overlay->setBorderWidth(2);
  overlay->setBorderColor(Color{1, 0, 0, 0.5});
  EXPECT_EQ(overlay->borderColor(), (Color{1, 0, 0, 0.5}));
  preview->addSublayer(overlay);  // again: still one
  EXPECT_EQ(preview->sublayers().size(), 1u);
  overlay->removeFromSuperlayer();
  EXPECT_TRUE(preview->sublayers().empty());
  EXPECT_EQ(overlay->superlayer(), nullptr);
}

TEST_F(LayerTest, APinchRunsItsActionThroughItsStates) {
  auto view = std::make_shared<View>();
  std::vector<std::pair<GestureRecognizerState, double>> seen;
  // Declared before it is made because the action reads it. The action captures the variable by
  // reference; a copy of the pointer would make the recognizer own itself.
  std::shared_ptr<PinchGestureRecognizer> pinch;
  pinch = std::make_shared<PinchGestureRecognizer>(
      [&] { seen.emplace_back(pinch->state(), pinch->scale()); });
  view->addGestureRecognizer(pinch);
  EXPECT_EQ(pinch->view(), view);
  // One call plays the whole gesture and runs the action three times. The scale is already 1.28 at
  // the first of them, not 1.
  EXPECT_TRUE(pinch->pinch(1.28));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(GestureRecognizerState::Began, 1.28));
  EXPECT_EQ(seen[2].first, GestureRecognizerState::Ended);
  // A disabled recognizer reports false and leaves its action alone, so the count stays at three.
  pinch->setEnabled(false);
  EXPECT_FALSE(pinch->pinch(2));
  EXPECT_EQ(seen.size(), 3u);
  // Moved to another view, it leaves the first one.
  auto other = std::make_shared<View>();
  other->addGestureRecognizer(pinch);
  EXPECT_TRUE(view->gestureRecognizers().empty());
  pinch.reset();
}

}  // namespace
}  // namespace portico::platform
