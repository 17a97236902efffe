#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

#include <functional>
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

std::shared_ptr<BarButtonItem> titledDone(const std::string& title) {
  return std::make_shared<BarButtonItem>(title, BarButtonItemStyle::Done, [] {});
}

// A screen's bar items, and which of them a question about it answers.
struct BarCase {
  std::string name;
  std::shared_ptr<BarButtonItem> left;
  std::shared_ptr<BarButtonItem> right;
  std::vector<std::shared_ptr<BarButtonItem>> toolbar;  // in a view inside the screen's view
  int expected;  // 0 left, 1 right, 2 + i the toolbar's item i, -1 none
};

// Checks `answer` of a screen with each case's items.
void expectEach(const std::vector<BarCase>& cases,
                const std::function<std::shared_ptr<Control>(const ViewController&)>& answer) {
  for (const BarCase& c : cases) {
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
    EXPECT_EQ(answer(*controller), expected);
  }
}

// Escape's control on a screen: its Cancel item, in the navigation bar or in a toolbar anywhere in
// its view, else its Done item; nothing for a screen whose items have titles of their own.
TEST(ViewControllerTest, TheCancelControlIsTheScreensCancelElseDoneItem) {
  const std::vector<BarCase> cases = {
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
  expectEach(cases, [](const ViewController& screen) { return screen.cancelControl(); });
}

// Return's control in a screen's last field: the item drawn as the default, the Done item or an
// item of its style with a title of its own (a login sheet's Login), in the navigation bar or in
// a toolbar; nothing for a screen whose items are all plain.
TEST(ViewControllerTest, TheDefaultControlIsTheItemDrawnAsTheDefault) {
  const std::vector<BarCase> cases = {
      {"cancel and done",
       item(BarButtonSystemItem::Cancel),
       item(BarButtonSystemItem::Done),
       {},
       1},
      {"cancel and login", item(BarButtonSystemItem::Cancel), titledDone("Login"), {}, 1},
      {"titled default on the left", titledDone("Send"), titled("Later"), {}, 0},
      {"toolbar done",
       nullptr,
       titled("Back"),
       {item(BarButtonSystemItem::FlexibleSpace), item(BarButtonSystemItem::Done)},
       3},
      {"plain items only",
       titled("Goback"),
       item(BarButtonSystemItem::Cancel),
       {titled("Info")},
       -1},
      {"nothing", nullptr, nullptr, {}, -1},
  };
  expectEach(cases, [](const ViewController& screen) { return screen.defaultControl(); });
}

}  // namespace
}  // namespace portico::platform
