#include "platform/ui/DisplayList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/ui/ImageView.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/Window.h"
#include "platform/webview/fake/FakeWebView.h"

namespace portico::platform {
namespace {

using Kind = DisplayList::Item::Kind;

TEST(DisplayListTest, TheSplashOverTheRootWebViewInWindowCoordinates) {
  // A kit window off the left edge: what it draws is placed in its own coordinates.
  auto window = std::make_shared<Window>(Rect{{-375, 0}, {375, 667}});
  window->setHidden(false);
  auto root = std::make_shared<View>(Rect{{0, 0}, {375, 667}});
  root->addWebView(std::make_shared<FakeWebView>());
  root->setBackgroundColor(Color::white(1));  // a web-view host paints no background
  window->addSubview(root);
  auto splash = std::make_shared<ImageView>("/home/Documents/launch.png");
  splash->setTag(1);
  splash->setBounds(Rect{{0, 0}, {375, 647}});
  splash->setCenter({187.5, 343.5});
  splash->setRotation(M_PI);
  window->addSubview(splash);
  auto spinner = std::make_shared<ActivityIndicatorView>(ActivityIndicatorViewStyle::Gray);
  spinner->setCenter({187.5, 333.5});
  spinner->startAnimating();
  window->addSubview(spinner);

  DisplayList list = DisplayList::build(window);
  ASSERT_EQ(list.webViewHosts.size(), 1u);
  EXPECT_EQ(list.webViewHosts[0].rect, (Rect{{0, 0}, {375, 667}}));
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].kind, Kind::Image);
  EXPECT_EQ(list.items[0].imagePath, "/home/Documents/launch.png");
  EXPECT_EQ(list.items[0].rect, (Rect{{0, 20}, {375, 647}}));
  EXPECT_NEAR(list.items[0].transform.a, -1, 1e-12);
  EXPECT_EQ(list.items[0].tag, 1);
  ASSERT_EQ(list.spinners.size(), 1u);
  EXPECT_EQ(list.spinners[0].style, 2);
  EXPECT_TRUE(list.spinners[0].animating);

  // Hidden views and stopped spinners that hide are not drawn; a hidden parent hides its tree.
  splash->setHidden(true);
  spinner->stopAnimating();
  list = DisplayList::build(window);
  EXPECT_TRUE(list.items.empty());
  EXPECT_TRUE(list.spinners.empty());
}

TEST(DisplayListTest, LayersAlphaScrollingAndToolbars) {
  auto window = std::make_shared<Window>(Rect{{0, 0}, {320, 480}});
  window->setHidden(false);
  auto toast = std::make_shared<View>(Rect{{20, 200}, {280, 45}});
  toast->setAlpha(0.5);
  toast->setBackgroundColor(Color::black(0.75));
  toast->layer()->setCornerRadius(10);
  toast->layer()->setBorderWidth(1);
  window->addSubview(toast);
  auto overlay = std::make_shared<Layer>();
  overlay->setBounds(Rect{{0, 0}, {100, 50}});
  overlay->setPosition({140, 22.5});
  overlay->setOpacity(0.5);
  overlay->setBorderWidth(2);
  toast->layer()->addSublayer(overlay);

  auto scroll = std::make_shared<ScrollView>(Rect{{0, 0}, {320, 480}});
  auto picture = std::make_shared<ImageView>("/p.png");
  picture->setFrame(Rect{{0, 0}, {640, 480}});
  scroll->addSubview(picture);
  scroll->setDelegate({[picture](ScrollView&) { return picture; }});
  scroll->setMaximumZoomScale(2);
  scroll->setZoomScale(2);
  scroll->setContentOffset({100, 50});
  window->insertSubview(scroll, 0);
  auto bar = std::make_shared<Toolbar>(Rect{{0, 436}, {320, 44}});
  window->addSubview(bar);

  DisplayList list = DisplayList::build(window);
  ASSERT_EQ(list.items.size(), 4u);
  // The picture: zoomed twice, moved by the offset, clipped to the scroll view.
  EXPECT_EQ(list.items[0].rect, (Rect{{-100, -50}, {1280, 960}}));
  EXPECT_EQ(list.items[0].clip, (Rect{{0, 0}, {320, 480}}));
  // The toast's fill, the sublayer's border at half of half, then the toast's own border.
  EXPECT_EQ(list.items[1].kind, Kind::Fill);
  EXPECT_EQ(list.items[1].cornerRadius, 10);
  EXPECT_DOUBLE_EQ(list.items[1].alpha, 0.5);
  EXPECT_EQ(list.items[2].kind, Kind::Border);
  EXPECT_EQ(list.items[2].rect, (Rect{{110, 197.5}, {100, 50}}));
  EXPECT_DOUBLE_EQ(list.items[2].alpha, 0.25);
  EXPECT_EQ(list.items[3].kind, Kind::Border);
  EXPECT_EQ(list.items[3].rect, (Rect{{20, 200}, {280, 45}}));
  ASSERT_EQ(list.toolbars.size(), 1u);
  EXPECT_EQ(list.toolbars[0].rect, (Rect{{0, 436}, {320, 44}}));

  toast->setAlpha(0);  // fully transparent: not drawn
  EXPECT_EQ(DisplayList::build(window).items.size(), 1u);
}

}  // namespace
}  // namespace portico::platform
