#include "platform/webview/webkitgtk/PageDrops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace portico::platform {
namespace {

using namespace std::chrono_literals;

class PageDropsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  }
  void TearDown() override {
    if (view_ != nullptr) g_object_unref(view_);
  }

  // Turns the default main context until `done` holds, `limit` at most.
  static bool turnUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return true;
  }

  WebKitWebView* view_ = nullptr;
};

// What a drag brought is forgotten once its time is up, whether or not anything asks: the timer
// empties the record.
TEST_F(PageDropsTest, ForgetsWhatWasDroppedOnTimeUnasked) {
  PageDrops drops(view_, 100ms);
  drops.keep("http://a.test/one\r\n# a comment\r\nhttp://a.test/two\r\n");
  EXPECT_EQ(drops.keptCount(), 2u);
  EXPECT_TRUE(drops.dropped("http://a.test/two"));
  EXPECT_TRUE(turnUntil([&] { return drops.keptCount() == 0; }, 5s));
  EXPECT_FALSE(drops.dropped("http://a.test/one"));
}

// A line longer than the bound is not kept, whatever else the drag holds; the lines and the
// addresses kept in all are bounded too.
TEST_F(PageDropsTest, KeepsBoundedLinesOnly) {
  PageDrops drops(view_);
  const std::string longest = "http://a.test/" + std::string(PageDrops::kLongestLine - 14, 'x');
  const std::string tooLong = longest + "x";
  drops.keep(tooLong + "\n" + longest + "\nhttp://a.test/short\n");
  EXPECT_EQ(drops.keptCount(), 2u);
  EXPECT_TRUE(drops.dropped(longest));
  EXPECT_FALSE(drops.dropped(tooLong));
  EXPECT_TRUE(drops.dropped("http://a.test/short"));

  std::string many;
  for (size_t i = 0; i < 10 * PageDrops::kMostLines; ++i) {
    many += "http://a.test/" + std::to_string(i) + "\n";
  }
  for (int drag = 0; drag < 10; ++drag) drops.keep(many);
  EXPECT_EQ(drops.keptCount(), PageDrops::kMostKept);
}

}  // namespace
}  // namespace portico::platform
