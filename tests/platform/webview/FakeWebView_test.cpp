/*
 * Checks the fake web view against the contract its users rely on: which delegate calls a load
 * makes, how scripted JavaScript answers are found and logged, and how documents are numbered,
 * nested and ended. Nothing finishes by itself: a load or navigation asks the delegate and starts,
 * and the test calls finishLoad() to commit it. Each test builds its own view, so logs and
 * document ids start afresh. The callbacks write to locals captured by reference, which therefore
 * have to outlive the view.
 */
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
    // The navigation type is logged as its number, so renumbering the enum breaks the expected
    // strings: here loadRequest gives 5 and LinkClicked gives 0.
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
  // Stops the test here if there is no request, since the next line dereferences the optional.
  ASSERT_TRUE(view.request().has_value());
  EXPECT_EQ(view.request()->url().absoluteString(), "file:///www/index.html");

  // A refused navigation leaves the current request as it was.
  EXPECT_FALSE(view.navigate("portico://ready", NavigationType::LinkClicked));
  EXPECT_TRUE(view.navigate("http://site.test/", NavigationType::LinkClicked));
  // The request changes as soon as an allowed navigation starts; finishLoad() has not been called
  // for this one, which is also why the events end in "start".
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
  // No answer comes back from these calls, so the handler's "ignored" goes nowhere. The count of 3
  // read afterwards shows that all three had run before the waited-for script was answered.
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
    // Post-decrement: the first call answers "2" and the second "1".
    return std::to_string(queued--);
  });
  view.setScriptHandler([](std::string_view script) -> std::optional<std::string> {
    if (script == "1+1") return "2";
    // No answer from the handler reaches the caller as an empty string, as "unknown" shows below.
    return std::nullopt;
  });
  EXPECT_EQ(view.stringByEvaluatingJavaScriptFromString("next()"), "2");
  EXPECT_EQ(view.stringByEvaluatingJavaScriptFromString("next()"), "1");
  EXPECT_EQ(view.stringByEvaluatingJavaScriptFromString("1+1"), "2");
  EXPECT_EQ(view.stringByEvaluatingJavaScriptFromString("unknown"), "");
  // A script is logged before its handler runs, so each "next()" comes ahead of the inner script
  // it evaluates.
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

// The delegate hears of each document as it commits and ends, frames' before their page's, and of
// every live one when the view goes; a navigation that starts ends nothing.
TEST(FakeWebViewDocumentsTest, DocumentsCommitAndEndOnceAsTheEngineReportsThem) {
  // Declared outside the view's block, so that it can still take the end reported as the view is
  // destroyed and be checked afterwards.
  std::vector<std::string> facts;
  {
    FakeWebView view;
    WebViewDelegate delegate;
    delegate.documentDidCommit = [&](const WebDocument& document) {
      // A parent of 0 marks the page's own document; a frame carries the id of the document that
      // holds it.
      facts.push_back("commit " + std::to_string(document.id) + " in " +
                      std::to_string(document.parent) + " " + document.origin);
    };
    delegate.documentDidEnd = [&](uint64_t document, DocumentEnd how) {
      facts.push_back("end " + std::to_string(document) + " " +
                      std::to_string(static_cast<int>(how)));
    };
    view.setDelegate(delegate);
    view.loadRequest(net::URLRequest(*net::URL::parse("https://a.test/1")));
    view.finishLoad();                                                                       // 1
    const uint64_t frame = view.commitFrameDocument(1, "about:srcdoc", "https://a.test");    // 2
    const uint64_t sandboxed = view.commitFrameDocument(frame, "https://a.test/s", "null");  // 3
    view.navigate("https://a.test/2", NavigationType::LinkClicked);  // starts: nothing ends
    EXPECT_EQ(view.liveDocuments(), (std::vector<uint64_t>{1, frame, sandboxed}));
    view.finishLoad();                           // 1 (with 2 and 3) replaced by 4
    view.endWebProcess(WebProcessEnd::Crashed);  // 4 ended with its process
    EXPECT_EQ(view.pageDocument(), 0u);
    // Commits a page again after the crash without a new load call; the id moves on to 5, as ended
    // ids are not used again.
    view.finishLoad();  // 5
  }
  // The last number of an end is its reason: 0 for the page replaced by document 4, 1 for the
  // frames that went with it, 2 for the crashed process, 3 for the view's destruction. Replacement
  // ends the innermost frame first (3, 2, 1), and all of them before 4 commits.
  EXPECT_EQ(facts, (std::vector<std::string>{"commit 1 in 0 https://a.test",
                                             "commit 2 in 1 https://a.test", "commit 3 in 2 null",
                                             "end 3 1", "end 2 1", "end 1 0",
                                             "commit 4 in 0 https://a.test", "end 4 2",
                                             "commit 5 in 0 https://a.test", "end 5 3"}));
}

}  // namespace
}  // namespace portico::platform
