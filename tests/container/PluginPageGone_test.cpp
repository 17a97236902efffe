// The container tells every plug-in it has made that its page has gone, once per page, whichever
// way the page went; a move inside the page is no new page.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/PluginRegistry.h"
#include "container/PorticoDelegate.h"
#include "platform/webview/WebView.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/container/ContainerFixture.h"

namespace portico::container {
namespace {

// Counts through a pointer into the fixture instead of a member of its own, so a test reads the
// total without holding the plug-in, and the counter has to stay valid while the plug-in can still
// be told.
class GoneCountingPlugin : public PTPlugin {
 public:
  GoneCountingPlugin(const PluginContext& context, int* gone) : PTPlugin(context), gone_(gone) {}
  void onPageGone() override { ++*gone_; }

 private:
  int* gone_;
};

class PluginPageGoneTest : public testing::ContainerFixture {
 protected:
  PluginPageGoneTest() {
    registry.registerClass("First", [this](const PluginContext& context) {
      return std::make_shared<GoneCountingPlugin>(context, &firstGone);
    });
    registry.registerClass("Second", [this](const PluginContext& context) {
      return std::make_shared<GoneCountingPlugin>(context, &secondGone);
    });
    writeText("www/index.html", "<html></html>");
    // Maps each service name a test asks for to a class name registered above. It has to be on
    // disk before the launch below, which reads it and fails without a Plugins key.
    writeSettings(base::Value(base::Dictionary::make(
        {{"Plugins", base::makeDictionary(
                         {{"com.portico.first", "First"}, {"com.portico.second", "Second"}})}})));
    installPlatform();
    delegate = std::make_shared<PorticoDelegate>(registry);
    EXPECT_TRUE(delegate->applicationDidFinishLaunchingWithOptions(nullptr));
    view = webViews.back();
    // Completes the start page, so the first case leaves a page that was really shown.
    view->finishLoad();
  }

  PluginRegistry registry;
  std::shared_ptr<PorticoDelegate> delegate;
  std::shared_ptr<platform::FakeWebView> view;
  int firstGone = 0;
  int secondGone = 0;
};

TEST_F(PluginPageGoneTest, EveryPluginMadeHearsOncePerPageThatWent) {
  struct Case {
    const char* what;
    std::function<void(platform::FakeWebView&)> act;
    // The rise this case causes in the count, not the running total.
    int gone;  // how many pages went
  };
  // The cases share one view and run in this order. The third goes from b.html to c.html and back,
  // so two pages go, and it leaves b.html shown for the last case to move inside.
  const std::vector<Case> cases = {
      {"a link",
       [](auto& v) {
         v.navigate("file:///www/b.html", platform::NavigationType::LinkClicked);
         v.finishLoad();
       },
       1},
      {"the process ended and the page loaded again",
       [](auto& v) {
         v.endWebProcess(platform::WebProcessEnd::Crashed);
         v.finishLoad();
       },
       1},
      {"a move in the history",
       [](auto& v) {
         v.navigate("file:///www/c.html", platform::NavigationType::LinkClicked);
         v.finishLoad();
         v.goBack();
         v.finishLoad();
       },
       2},
      {"a move inside the page",
       [](auto& v) { v.changeAddressInPage("file:///www/b.html#x", true); }, 0},
  };
  // Asking for the plug-in is what makes it, so this comes before the loop; otherwise no instance
  // would be there to count.
  ASSERT_NE(delegate->getCommandInstance("com.portico.first"), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = firstGone;
    c.act(*view);
    EXPECT_EQ(firstGone - before, c.gone);
  }
  // A plug-in made later hears only of pages that went since.
  ASSERT_NE(delegate->getCommandInstance("com.portico.second"), nullptr);
  // Four pages went during the loop (1 + 1 + 2 + 0), yet none is reported to a plug-in made after
  // them.
  EXPECT_EQ(secondGone, 0);
  view->navigate("file:///www/d.html", platform::NavigationType::LinkClicked);
  EXPECT_EQ(secondGone, 0);  // a load that starts ends no page; its commit does
  view->finishLoad();
  EXPECT_EQ(secondGone, 1);
}

}  // namespace
}  // namespace portico::container
