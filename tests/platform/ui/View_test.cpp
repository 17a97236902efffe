#include "platform/ui/View.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/webview/fake/FakeWebView.h"

namespace portico::platform {
namespace {

// The web views of a tree come bottom first: a view's own before its children's, each child's
// whole subtree before the next child's. The first is the page a screen shows.
TEST(ViewTest, WebViewsInTreeComeBottomFirst) {
  auto root = std::make_shared<View>();
  auto first = std::make_shared<View>();
  auto inner = std::make_shared<View>();
  auto second = std::make_shared<View>();
  root->addSubview(first);
  first->addSubview(inner);
  root->addSubview(second);
  EXPECT_TRUE(root->webViewsInTree().empty());

  std::vector<std::shared_ptr<WebView>> made;
  for (int i = 0; i < 5; ++i) made.push_back(std::make_shared<FakeWebView>());
  second->addWebView(made[4]);
  inner->addWebView(made[3]);
  first->addWebView(made[2]);
  root->addWebView(made[0]);
  root->addWebView(made[1]);
  EXPECT_EQ(root->webViewsInTree(), made);
  EXPECT_EQ(first->webViewsInTree(), (std::vector<std::shared_ptr<WebView>>{made[2], made[3]}));
}

}  // namespace
}  // namespace portico::platform
