#include "platform/ui/ScrollView.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/fake/FakeTextMeasurer.h"

namespace portico::platform {
namespace {

// The head-image screen's arrangement: a 320 × 568 scroll view over a 2048 × 1536 picture with
// 124-point mask bands above and below the 320-point hole.
struct Zooming : ::testing::Test {
  Zooming() {
    scroll->addSubview(picture);
    scroll->setDelegate({[this](ScrollView&) -> std::shared_ptr<View> { return picture; },
                         [this](ScrollView&) { events.push_back("begin"); },
                         [this](ScrollView&) { events.push_back("scroll"); },
                         [this](ScrollView&) { events.push_back("end"); },
                         [this](ScrollView&) { events.push_back("zoom"); }});
    scroll->setMinimumZoomScale(320.0 / 1536);
    scroll->setMaximumZoomScale(1.0);
    scroll->setContentInset({124, 0, 125, 1});
    scroll->setZoomScale(320.0 / 1536);
    events.clear();
  }
  std::shared_ptr<ScrollView> scroll = std::make_shared<ScrollView>(Rect{{0, 0}, {320, 568}});
  std::shared_ptr<ImageView> picture = std::make_shared<ImageView>();
  std::vector<std::string> events;

  void SetUp() override {}
};

TEST_F(Zooming, ZoomScaleIsClampedAndSizesTheContent) {
  picture->setFrame(Rect{{0, 0}, {2048, 1536}});
  scroll->setZoomScale(320.0 / 1536);
  EXPECT_NEAR(scroll->contentSize().width, 426.667, 1e-3);
  EXPECT_NEAR(scroll->contentSize().height, 320, 1e-9);
  scroll->setZoomScale(5);
  EXPECT_EQ(scroll->zoomScale(), 1.0);
  EXPECT_EQ(scroll->contentSize(), (Size{2048, 1536}));
  scroll->setZoomScale(0.01);
  EXPECT_NEAR(scroll->zoomScale(), 0.2083, 1e-4);
}

TEST_F(Zooming, DragsFollowTheFingerWithinTheInsetRange) {
  picture->setFrame(Rect{{0, 0}, {2048, 1536}});
  scroll->setZoomScale(320.0 / 1536);
  scroll->setContentOffset({53.33, -124});
  events.clear();
  scroll->drag(-20, 0);  // finger to the left: the content moves left, the offset grows
  EXPECT_NEAR(scroll->contentOffset().x, 73.33, 1e-9);
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "scroll", "end"}));
  // Far beyond the edges it springs back to the range: −inset … content + inset − view.
  scroll->drag(-5000, -5000);
  EXPECT_NEAR(scroll->contentOffset().x, 426.667 + 1 - 320, 1e-3);
  EXPECT_NEAR(scroll->contentOffset().y, 320 + 125 - 568, 1e-9);  // below the start: the start
  scroll->drag(5000, 5000);
  EXPECT_EQ(scroll->contentOffset(), (Point{0, -124}));
}

TEST_F(Zooming, APinchKeepsTheCentreInPlace) {
  picture->setFrame(Rect{{0, 0}, {1000, 1000}});
  scroll->setMinimumZoomScale(0.5);
  scroll->setMaximumZoomScale(2);
  scroll->setZoomScale(1);
  scroll->setContentOffset({340, 216});  // centre of the view on (500, 500)
  events.clear();
  ASSERT_TRUE(scroll->zoom(1.5));
  EXPECT_EQ(scroll->zoomScale(), 1.5);
  EXPECT_NEAR(scroll->contentOffset().x + 160, 750, 1e-9);
  EXPECT_NEAR(scroll->contentOffset().y + 284, 750, 1e-9);
  EXPECT_EQ(events.front(), "zoom");
  scroll->zoom(10);
  EXPECT_EQ(scroll->zoomScale(), 2);

  // Without a zooming view nothing zooms.
  scroll->setDelegate({});
  EXPECT_FALSE(scroll->zoom(0.5));
  EXPECT_EQ(scroll->zoomScale(), 2);
}

TEST(FakeTextMeasurer, FixedAdvancesAndLines) {
  FakeTextMeasurer measurer;
  Font bold14 = Font::boldSystemFont(14);
  struct Case {
    std::string text;
    Size constraint;
    Size expected;
  } cases[] = {
      {"", {}, {0, 0}},
      {"abcd", {}, {28, 16.8}},
      {"\xE8\xAE\xBE\xE7\xBD\xAE", {}, {28, 16.8}},  // two CJK characters
      {"ab\ncdef", {}, {28, 33.6}},
      {"abcdef", {21, 0}, {21, 33.6}},  // wraps after three characters
      {"abcdef", {21, 20}, {21, 20}},   // the height limit cuts
  };
  for (const Case& c : cases) {
    Size size = measurer.sizeOfText(c.text, bold14, c.constraint);
    EXPECT_NEAR(size.width, c.expected.width, 1e-9) << c.text;
    EXPECT_NEAR(size.height, c.expected.height, 1e-9) << c.text;
  }
  Label label("a to z");
  label.setFont(Font::systemFont(18));
  EXPECT_EQ(label.textSize(measurer), (Size{54, 18 * 1.2}));
}

}  // namespace
}  // namespace portico::platform
