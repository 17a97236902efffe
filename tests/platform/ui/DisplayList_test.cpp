#include "platform/ui/DisplayList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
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
  auto page = std::make_shared<FakeWebView>();
  page->setFrame(Rect{{0, 0}, {375, 667}});
  root->addWebView(page);
  root->setBackgroundColor(Color::white(1));  // the page's host paints no background over it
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

  DisplayList list = DisplayList::build(window, {}, page.get());
  EXPECT_TRUE(list.webViews.empty());  // the page is the renderer's, beneath the tree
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
  list = DisplayList::build(window, {}, page.get());
  EXPECT_TRUE(list.items.empty());
  EXPECT_TRUE(list.spinners.empty());
}

// A web view inside the tree keeps its place in the stacking order: it lies at its frame (in its
// host's coordinates) over what comes before it, with its host's background beneath it, and under
// what comes after it; a hidden host takes it out of the list.
TEST(DisplayListTest, AWebViewInTheTreeLiesBetweenTheViewsBeforeAndAfterIt) {
  auto window = std::make_shared<Window>(Rect{{0, 0}, {375, 667}});
  window->setHidden(false);
  auto camera = std::make_shared<ImageView>("/camera.png");
  camera->setFrame(Rect{{0, 0}, {375, 613}});
  window->addSubview(camera);
  auto help = std::make_shared<View>(Rect{{0, 20}, {375, 647}});
  help->setBackgroundColor(Color::white(0.125));
  auto helpPage = std::make_shared<FakeWebView>();
  helpPage->setFrame(Rect{{0, 0}, {375, 603}});
  help->addWebView(helpPage);
  window->addSubview(help);
  auto arrow = std::make_shared<ImageView>("/back.png");
  arrow->setFrame(Rect{{10, 630}, {20, 20}});
  arrow->setContentMode(ContentMode::AspectFit);
  arrow->setFlipsForRightToLeftLayoutDirection(true);
  help->addSubview(arrow);

  DisplayList list = DisplayList::build(window);
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[0].imagePath, "/camera.png");
  EXPECT_EQ(list.items[0].contentMode, ContentMode::ScaleToFill);  // an image view's default
  EXPECT_EQ(list.items[1].kind, Kind::Fill);                       // the host's background
  EXPECT_EQ(list.items[2].imagePath, "/back.png");
  EXPECT_EQ(list.items[2].contentMode, ContentMode::AspectFit);
  EXPECT_TRUE(list.items[2].flipsForRightToLeft);
  ASSERT_EQ(list.webViews.size(), 1u);
  EXPECT_EQ(list.webViews[0].webView.lock(), helpPage);
  EXPECT_EQ(list.webViews[0].rect, (Rect{{0, 20}, {375, 603}}));
  EXPECT_EQ(list.webViews[0].itemsBelow, 2u);

  help->setHidden(true);
  list = DisplayList::build(window);
  EXPECT_TRUE(list.webViews.empty());
  EXPECT_EQ(list.items.size(), 1u);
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

// Every control of a screen's tree is listed in view order with its place in window coordinates,
// what it shows and its accessible name (the accessibility label, else the title or the
// placeholder), so that a renderer shows each as a native widget: buttons with an image or a
// title, disabled ones, fields; hidden ones, fields without a size and fields of tables are not.
TEST(DisplayListTest, ListsEveryControlWithItsPlaceAndName) {
  auto root = std::make_shared<View>(Rect{{0, 0}, {360, 600}});
  auto band = std::make_shared<View>(Rect{{0, 400}, {360, 200}});
  root->addSubview(band);
  auto record = std::make_shared<Button>();
  record->setFrame({{150, 50}, {60, 60}});
  record->setImagePath("/bundle/record.png");
  record->setAccessibilityLabel("toggle audio recording");
  band->addSubview(record);
  auto info = std::make_shared<Button>("Info");
  info->setFrame({{10, 10}, {40, 30}});
  info->setEnabled(false);
  root->addSubview(info);
  auto named = std::make_shared<Button>("Go");
  named->setAccessibilityLabel("Go back");
  named->setFrame({{300, 10}, {50, 30}});
  root->addSubview(named);
  auto hidden = std::make_shared<Button>("Hidden");
  hidden->setFrame({{0, 0}, {10, 10}});
  hidden->setHidden(true);
  root->addSubview(hidden);
  auto field = std::make_shared<TextField>();
  field->setPlaceholder("First name");
  field->setFrame({{10, 60}, {340, 30}});
  root->addSubview(field);
  auto labelled = std::make_shared<TextField>();
  labelled->setPlaceholder("Message");
  labelled->setAccessibilityLabel("Message body");
  labelled->setFrame({{10, 100}, {340, 30}});
  root->addSubview(labelled);
  root->addSubview(std::make_shared<TextField>());  // no size: shown in a form by renderers
  auto table = std::make_shared<TableView>(Rect{{0, 200}, {360, 100}}, TableView::Style::Plain);
  auto inTable = std::make_shared<TextField>();
  inTable->setFrame({{0, 0}, {100, 20}});
  table->addSubview(inTable);
  root->addSubview(table);

  const DisplayList list = DisplayList::build(root, {0, 50});
  using ControlKind = DisplayList::ControlItem::Kind;
  struct Expected {
    ControlKind kind;
    Rect rect;
    std::string name;
    std::string title;
    std::optional<std::string> image;
    bool enabled;
  };
  const std::vector<Expected> expected = {
      {ControlKind::Button,
       {{150, 500}, {60, 60}},
       "toggle audio recording",
       "",
       "/bundle/record.png",
       true},
      {ControlKind::Button, {{10, 60}, {40, 30}}, "Info", "Info", std::nullopt, false},
      {ControlKind::Button, {{300, 60}, {50, 30}}, "Go back", "Go", std::nullopt, true},
      {ControlKind::TextField, {{10, 110}, {340, 30}}, "First name", "", std::nullopt, true},
      {ControlKind::TextField, {{10, 150}, {340, 30}}, "Message body", "", std::nullopt, true},
  };
  ASSERT_EQ(list.controls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const DisplayList::ControlItem& control = list.controls[i];
    EXPECT_EQ(control.kind, expected[i].kind);
    EXPECT_EQ(control.rect, expected[i].rect);
    EXPECT_EQ(control.name, expected[i].name);
    EXPECT_EQ(control.title, expected[i].title);
    EXPECT_EQ(control.imagePath, expected[i].image);
    EXPECT_EQ(control.enabled, expected[i].enabled);
    EXPECT_FALSE(control.view.expired());
  }
}

// A label given no colour is drawn in the theme's text colour; one given a colour keeps it.
TEST(DisplayListTest, TextWithoutAColourFollowsTheTheme) {
  auto root = std::make_shared<View>(Rect{{0, 0}, {100, 100}});
  auto plain = std::make_shared<Label>("0:00");
  plain->setFrame({{0, 0}, {100, 20}});
  root->addSubview(plain);
  auto red = std::make_shared<Label>("red");
  red->setFrame({{0, 20}, {100, 20}});
  red->setTextColor({1, 0, 0, 1});
  red->setNumberOfLines(0);
  root->addSubview(red);
  const DisplayList list = DisplayList::build(root);
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_TRUE(list.items[0].themeColor);
  EXPECT_EQ(list.items[0].view.lock(), plain);
  EXPECT_FALSE(list.items[1].themeColor);
  EXPECT_EQ(list.items[1].color, (Color{1, 0, 0, 1}));
  EXPECT_EQ(list.items[1].lines, 0);
}

}  // namespace
}  // namespace portico::platform
