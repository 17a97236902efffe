/*
 * Checks a short notice view against a run loop whose time moves only when a test moves it. The
 * layout test compares exact frames, which works because the fake text measurer gives fixed
 * widths. The timing tests start one presentation, step the loop through fade in, stay and fade
 * out, and count the completion calls.
 */
#include "sdk/koko_openapi/ui/UINotifyView.h"

#include "platform/media/Image.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "tests/support/PlatformFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

class UINotifyViewTest : public testing::PlatformFixture {
 protected:
  std::shared_ptr<UINotifyView> toast(std::shared_ptr<const platform::Image> image,
                                      std::string text) {
    return UINotifyView::notifyViewWithImage(platform().mainRunLoop,
                                             platform().application->textMeasurer(),
                                             std::move(image), std::move(text));
  }
  void advance(double seconds) {
    // The cast drops any part below a millisecond, so steps finer than 0.001 s would be lost.
    loop().advance(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  }
};

TEST_F(UINotifyViewTest, LayoutWithAndWithoutIcon) {
  // The fake measurer gives 7 points to each Latin character of bold 14.
  auto plain = toast(nullptr, "abcd");
  // Four characters of 7 points make 28, and (280 - 28) / 2 puts the label at x = 126.
  EXPECT_EQ(plain->frame(), (platform::Rect{{0, 0}, {280, 45}}));
  ASSERT_EQ(plain->subviews().size(), 3u);
  EXPECT_EQ(plain->imageView()->frame(), platform::Rect{});
  EXPECT_EQ(plain->textLabel()->frame(), (platform::Rect{{126, 0}, {28, 45}}));
  EXPECT_EQ(plain->currentOpacity(), 0);
  EXPECT_EQ(plain->textLabel()->alpha(), 0);

  auto icon = std::make_shared<const platform::Image>(
      *platform::Image::fromRGBA(40, 30, base::Bytes(40 * 30 * 4, 0xff)));
  auto withIcon = toast(icon, "abcd");
  // Icon 20 × 15 points and 28 points of text, centred together.
  EXPECT_EQ(withIcon->imageView()->frame(), (platform::Rect{{116, 15}, {20, 15}}));
  // Icon and text take 20 + 28 = 48 points, so the pair starts at (280 - 48) / 2 = 116 and the
  // label at 136.
  EXPECT_EQ(withIcon->textLabel()->frame(), (platform::Rect{{136, 0}, {28, 45}}));
  // A text wider than the panel keeps its measured width.
  withIcon->setText(std::string(50, 'x'));
  EXPECT_EQ(withIcon->textLabel()->frame().size.width, 350);
}

TEST_F(UINotifyViewTest, FadesInStaysAndFadesOutOnce) {
  auto view = toast(nullptr, "ok");
  int done = 0;
  view->presentWithDuration(2, 0.4, [&] { ++done; });
  EXPECT_TRUE(view->isAnimating());
  // The loop has not moved yet: the views hold the fade's end values as soon as it starts.
  EXPECT_EQ(view->currentOpacity(), 0.75);
  EXPECT_EQ(view->textLabel()->alpha(), 1);
  EXPECT_EQ(view->backgroundView()->backgroundColor(), platform::Color::black(0.75));
  // The whole run is 0.4 + 2 + 0.4 = 2.8 s, so 2.7 s falls inside the fade out.
  advance(2.7);
  EXPECT_TRUE(view->isAnimating());
  EXPECT_EQ(done, 0);
  advance(0.1);
  loop().runUntilIdle();
  EXPECT_FALSE(view->isAnimating());
  EXPECT_EQ(done, 1);
  EXPECT_EQ(view->currentOpacity(), 0);
  EXPECT_EQ(view->textLabel()->alpha(), 0);
  advance(5);
  EXPECT_EQ(done, 1);
}

TEST_F(UINotifyViewTest, AnInterruptedFadeInStaysAnimating) {
  auto view = toast(nullptr, "ok");
  int done = 0;
  view->presentWithDuration(1, 0.5, [&] { ++done; });
  platform::ViewAnimation::cancelAnimations(*view->backgroundView(), loop());
  // An unbroken run would end after 0.5 + 1 + 0.5 = 2 s. The cancelled fade in never leads on to
  // the stay, so no completion comes.
  advance(5);
  EXPECT_TRUE(view->isAnimating());
  EXPECT_EQ(done, 0);
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
