#include "platform/webview/fake/FakeWebView.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace portico::platform {
namespace {

TEST(FakeWebViewTest, LoadsAskTheDelegateAndRecordTheRequest) {
  FakeWebView view;
  std::vector<std::string> events;
  WebViewDelegate delegate;
  delegate.shouldStartLoadWithRequest = [&](const net::URLRequest& r, NavigationType type) {
    events.push_back("decide " + r.url().absoluteString() + " " +
                     std::to_string(static_cast<int>(type)));
    return r.url().scheme() != "portico";
  };
  delegate.webViewDidStartLoad = [&] { events.push_back("start"); };
  delegate.webViewDidFinishLoad = [&] { events.push_back("finish"); };
  view.setDelegate(delegate);

  net::URLRequest request(*net::URL::parse("file:///www/index.html"),
                          net::URLRequestCachePolicy::kUseProtocolCachePolicy, 20);
  view.loadRequest(request);
  view.finishLoad();
  ASSERT_EQ(view.loads().size(), 1u);
  EXPECT_EQ(view.loads()[0].request->timeoutInterval(), 20);
  ASSERT_TRUE(view.request().has_value());
  EXPECT_EQ(view.request()->url().absoluteString(), "file:///www/index.html");

  // A refused navigation leaves the current request as it was.
  EXPECT_FALSE(view.navigate("portico://ready", NavigationType::LinkClicked));
  EXPECT_TRUE(view.navigate("http://site.test/", NavigationType::LinkClicked));
  EXPECT_EQ(view.request()->url().absoluteString(), "http://site.test/");
  EXPECT_EQ(events, (std::vector<std::string>{"decide file:///www/index.html 5", "start", "finish",
                                              "decide portico://ready 0",
                                              "decide http://site.test/ 0", "start"}));
}

TEST(FakeWebViewTest, ScriptsNotWaitedForRunInOrderWithTheOthers) {
  FakeWebView view;
  int applied = 0;
  view.onScript("write()", [&] {
    ++applied;
    return std::string("ignored");
  });
  view.onScript("applied()", [&] { return std::to_string(applied); });
  for (int i = 0; i < 3; ++i) view.evaluateJavaScript("write()");
  EXPECT_EQ(view.stringByEvaluatingJavaScriptFromString("applied()"), "3");
  EXPECT_EQ(view.evaluatedScripts(),
            (std::vector<std::string>{"write()", "write()", "write()", "applied()"}));
  EXPECT_EQ(view.scriptsNotWaitedFor(),
            (std::vector<std::string>{"write()", "write()", "write()"}));
}

TEST(FakeWebViewTest, ScriptedAnswersMayReenterTheWebView) {
  FakeWebView view;
  int queued = 2;
  view.onScript("next()", [&] {
    // The page calls back into the same web view while answering.
    view.stringByEvaluatingJavaScriptFromString("log('inner')");
    return std::to_string(queued--);
  });
  view.setScriptHandler([](std::string_view script) -> std::optional<std::string> {
    if (script == "1+1") return "2";
    return std::nullopt;
  });
  EXPECT_EQ(view.stringByEvaluatingJavaScriptFromString("next()"), "2");
  EXPECT_EQ(view.stringByEvaluatingJavaScriptFromString("next()"), "1");
  EXPECT_EQ(view.stringByEvaluatingJavaScriptFromString("1+1"), "2");
  EXPECT_EQ(view.stringByEvaluatingJavaScriptFromString("unknown"), "");
  EXPECT_EQ(view.evaluatedScripts(), (std::vector<std::string>{"next()", "log('inner')", "next()",
                                                               "log('inner')", "1+1", "unknown"}));
}

TEST(FakeWebViewTest, HtmlLoadsUseAboutBlankWithoutABaseURL) {
  FakeWebView view;
  std::vector<std::string> decided;
  WebViewDelegate delegate;
  delegate.shouldStartLoadWithRequest = [&](const net::URLRequest& r, NavigationType) {
    decided.push_back(r.url().absoluteString());
    return true;
  };
  view.setDelegate(delegate);
  view.loadHTMLString("<html><body> x </body></html>", net::URL());
  ASSERT_EQ(view.loads().size(), 1u);
  EXPECT_EQ(view.loads()[0].html, "<html><body> x </body></html>");
  EXPECT_EQ(decided, (std::vector<std::string>{"about:blank"}));
}

// The delegate hears which page went, once for each, also when the view goes.
TEST(FakeWebViewPageGoneTest, TheViewSaysWhichPageWentOnceAndWhenItGoes) {
  std::vector<uint64_t> gone;
  {
    FakeWebView view;
    WebViewDelegate delegate;
    delegate.pageDidGo = [&](uint64_t generation) { gone.push_back(generation); };
    view.setDelegate(delegate);
    view.loadHTMLString("<p>1</p>", net::URL());  // the first page: none went
    view.finishLoad();
    view.navigate("file:///b.html", NavigationType::LinkClicked);
    view.finishLoad();
    view.endWebProcess(WebProcessEnd::Crashed);  // page 2 went
    view.finishLoad();                           // page 3 shows: nothing more
    EXPECT_EQ(gone, (std::vector<uint64_t>{1, 2}));
  }
  EXPECT_EQ(gone, (std::vector<uint64_t>{1, 2, 3}));  // the view went with page 3
}

}  // namespace
}  // namespace portico::platform
