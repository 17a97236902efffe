/*
 * Checks that a token is written to a web page's local storage by a script run in a hidden helper
 * web view. loadJS() creates the view, adds it under the root view and loads the web domain; the
 * script runs as that load starts, and the view is removed when the load finishes or fails. The
 * tests count the views made and the root's children to see that just one helper is in place.
 */
#include "sdk/koko_openapi/ui/ZZWebViewLoadJs.h"

#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

class ZZWebViewLoadJsTest : public KokoFixture {
 protected:
  ZZWebViewLoadJsTest() {
    window_ = std::make_shared<platform::Window>(platform::Rect{0, 0, 375, 667});
    window_->setRootViewController(std::make_shared<platform::ViewController>());
    window_->makeKeyAndVisible(platform().application);
  }
  // Extends the fixture's services with the application, whose window receives the helper view,
  // and with a factory that keeps each fake in made_ so tests can reach it after the store drops
  // it.
  KokoOpenApiServices services() {
    KokoOpenApiServices s = KokoFixture::services();
    s.application = platform().application;
    s.webViewFactory = [this] {
      made_.push_back(std::make_shared<platform::FakeWebView>());
      return made_.back();
    };
    return s;
  }
  ZZWebViewLoadJs& store() {
    // Built on first use with the services of this class; later calls return the same store.
    if (!context_) context_ = std::make_unique<KokoOpenApiContext>(services(), settingsForServer());
    return context_->webViewLoadJs();
  }
  // A helper web view in place counts as one child; zero means it was removed.
  size_t rootChildren() { return window_->rootViewController()->view()->subviews().size(); }

  std::shared_ptr<platform::Window> window_;
  std::vector<std::shared_ptr<platform::FakeWebView>> made_;
};

TEST_F(ZZWebViewLoadJsTest, StoresTheTokenAsLiteralsOnlyForTheWebDomain) {
  store().loadJS("222222", "OPEN", std::nullopt);
  EXPECT_TRUE(made_.empty());
  // The token holds characters that matter in a script: the backslash must come out doubled and
  // the line separator U+2028 as an escape, while the single quote and the closing tag stay as
  // they are inside double quotes.
  const std::string token = "a'b\\c</script>\xE2\x80\xA8";
  store().loadJS("222222", "OPEN", token);
  ASSERT_EQ(made_.size(), 1u);
  auto& web = *made_[0];
  ASSERT_EQ(web.loads().size(), 1u);
  EXPECT_EQ(web.loads()[0].request->url().absoluteString(), "http://web.koko.invalid/");
  EXPECT_EQ(rootChildren(), 1u);

  // The domain's page gets the script as it starts loading; a redirect to another host runs
  // nothing.
  ASSERT_EQ(web.evaluatedScripts().size(), 1u);
  EXPECT_TRUE(web.navigate("http://elsewhere.invalid/", platform::NavigationType::Other));
  EXPECT_EQ(web.evaluatedScripts().size(), 1u);
  EXPECT_EQ(web.evaluatedScripts()[0],
            "if(!!window.localStorage){try{document.domain = \"web.koko.invalid\";"
            "localStorage[\"OPEN_222222\"] = encodeURIComponent(\"a'b\\\\c</script>\\u2028\");"
            "}catch(e){}}");
  web.finishLoad();
  EXPECT_EQ(store().webView(), nullptr);
  EXPECT_EQ(rootChildren(), 0u);
}

TEST_F(ZZWebViewLoadJsTest, ASecondStoreDropsTheFirst) {
  store().loadJS("1", "O1", "T1");
  store().loadJS("1", "O2", "T2");
  ASSERT_EQ(made_.size(), 2u);
  // The dropped view loses its callbacks, so a late event from it cannot reach the store.
  EXPECT_FALSE(made_[0]->delegate().shouldStartLoadWithRequest);
  EXPECT_EQ(rootChildren(), 1u);
  ASSERT_EQ(made_[1]->evaluatedScripts().size(), 1u);
  EXPECT_NE(made_[1]->evaluatedScripts()[0].find("\"O2_1\""), std::string::npos);
  // The dropped view may answer the navigation either way, but must not run a second script.
  EXPECT_FALSE(made_[0]->navigate("http://web.koko.invalid/", platform::NavigationType::Other) &&
               made_[0]->evaluatedScripts().size() > 1);
  // A failed load cleans up as a finished one does.
  made_[1]->failLoad(base::Error("x", 1));
  EXPECT_EQ(rootChildren(), 0u);
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
