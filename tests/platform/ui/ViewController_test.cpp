#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Control.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/View.h"

namespace portico::platform {
namespace {

std::shared_ptr<BarButtonItem> item(BarButtonSystemItem system) {
  return std::make_shared<BarButtonItem>(system, [] {});
}

std::shared_ptr<BarButtonItem> titled(const std::string& title) {
  return std::make_shared<BarButtonItem>(title, BarButtonItemStyle::Bordered, [] {});
}

// Escape's control on a screen: its Cancel item, in the navigation bar or in a toolbar anywhere in
// its view, else its Done item; nothing for a screen whose items have titles of their own.
TEST(ViewControllerTest, TheCancelControlIsTheScreensCancelElseDoneItem) {
  struct Case {
    std::string name;
    std::shared_ptr<BarButtonItem> left;
    std::shared_ptr<BarButtonItem> right;
    std::vector<std::shared_ptr<BarButtonItem>> toolbar;  // in a view inside the screen's view
    int expected;  // 0 left, 1 right, 2 + i the toolbar's item i, -1 none
  };
  const std::vector<Case> cases = {
      {"left cancel", item(BarButtonSystemItem::Cancel), titled("Send"), {}, 0},
      {"right cancel", titled("Back"), item(BarButtonSystemItem::Cancel), {}, 1},
      {"done only", nullptr, item(BarButtonSystemItem::Done), {}, 1},
      {"cancel before done",
       item(BarButtonSystemItem::Done),
       item(BarButtonSystemItem::Cancel),
       {},
       1},
      {"toolbar cancel",
       nullptr,
       nullptr,
       {item(BarButtonSystemItem::FlexibleSpace), item(BarButtonSystemItem::Cancel)},
       3},
      {"bar done, toolbar cancel",
       nullptr,
       item(BarButtonSystemItem::Done),
       {item(BarButtonSystemItem::Cancel)},
       2},
      {"titled only", titled("Goback"), titled("Exit"), {titled("Info")}, -1},
      {"nothing", nullptr, nullptr, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = std::make_shared<ViewController>();
    controller->navigationItem().leftBarButtonItem = c.left;
    controller->navigationItem().rightBarButtonItem = c.right;
    if (!c.toolbar.empty()) {
      auto holder = std::make_shared<View>();
      auto toolbar = std::make_shared<Toolbar>();
      toolbar->setItems(c.toolbar);
      holder->addSubview(toolbar);
      controller->view()->addSubview(holder);
    }
    std::shared_ptr<Control> expected =
        c.expected == 0   ? std::shared_ptr<Control>(c.left)
        : c.expected == 1 ? std::shared_ptr<Control>(c.right)
        : c.expected >= 2
            ? std::shared_ptr<Control>(c.toolbar.at(static_cast<size_t>(c.expected - 2)))
            : nullptr;
    EXPECT_EQ(controller->cancelControl(), expected);
  }
}

}  // namespace
}  // namespace portico::platform
