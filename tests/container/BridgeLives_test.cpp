// The command bridge against the page's side of the queue and the lives of documents: a read the
// web view gives up on takes nothing and the calls still run once, a call is taken once whichever
// way it comes, and calls run only in their document's life, after the end of the document before
// it has reached the plug-ins.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Log.h"
#include "container/CommandBridge.h"
#include "container/PageCallbackId.h"
#include "container/PageDocuments.h"
#include "platform/Platform.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TestPluginContext.h"

namespace portico::container {
namespace {

using Lines = std::vector<std::string>;

// The JSON text of one call, and a queue's JSON array of such texts.
std::string callText(const std::string& service, const std::string& action,
                     const std::string& arguments) {
  return R"({"className":")" + service + R"(","methodName":")" + action + R"(","arguments":)" +
         arguments + "}";
}
std::string queueText(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& text : texts) {
    if (out.size() > 1) out += ",";
    out += "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return out + "]";
}

// One document's queue as the bridge script keeps it: the calls, numbered from 1, stay until the
// container says it took them; clearing the flag with calls kept signals again, as a queued call
// does while no drain runs. Signals reach the container on a later turn of the loop.
struct PageQueue {
  std::vector<std::string> kept;  // the call texts, the first numbered `first`
  uint64_t first = 1;
  bool flushing = false;
  int signals = 0;

  void exec(const std::string& service, const std::string& action, const std::string& argument) {
    kept.push_back(
        callText(service, action,
                 "[\"cb" + std::to_string(first + kept.size()) + "\",\"" + argument + "\"]"));
    if (!flushing) ++signals;
  }
  std::string read() const {
    if (kept.empty()) return "[]";
    std::string queue = queueText(kept);
    return "[" + std::to_string(first) + "," + queue.substr(1);
  }
  std::string post() {
    std::string text = read();
    first += kept.size();
    kept.clear();
    return text;
  }
  void taken(uint64_t number) {
    if (number < first) return;
    size_t count = std::min<size_t>(number - first + 1, kept.size());
    kept.erase(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(count));
    first += count;
  }
  void flag(bool on) {
    flushing = on;
    if (!on && !kept.empty()) ++signals;
  }
};

class BridgeLivesTest : public portico::testing::PlatformFixture {
 protected:
  BridgeLivesTest() {
    base::setLogSink([this](std::string_view line) { logLines.emplace_back(line); });
    documents = portico::testing::trackDocuments(*webView);
    holdDocumentReports();
    bridge.setDocuments(documents);
    pages[webView->pageDocument()];
    webView->onScript(kReadQueueScript, [this] {
      if (givingUp > 0) {
        // The web view stopped waiting for the page: nothing reaches the bridge, and the read
        // runs when the page gets to it.
        --givingUp;
        return std::string();
      }
      return shown().read();
    });
    webView->onScript("Portico.commandQueueFlushing = true", [this] {
      shown().flag(true);
      return std::string();
    });
    webView->onScript("Portico.commandQueueFlushing = false", [this] {
      shown().flag(false);
      return std::string();
    });
    webView->setScriptHandler([this](std::string_view script) -> std::optional<std::string> {
      std::string_view head = kQueueTakenScriptHead;
      if (script.starts_with(head)) {
        uint64_t number = std::stoull(std::string(script.substr(head.size())));
        if (lateTakings > 0) {
          --lateTakings;
          late.push_back(number);
        } else {
          shown().taken(number);
        }
      }
      return std::nullopt;
    });
  }
  ~BridgeLivesTest() override {
    // The view's last reports (its documents end with it) go to nobody.
    webView->setDelegate({});
    base::setLogSink({});
  }

  // The view's reports of commits and ends wait while `holding`, as they wait for a synchronous
  // evaluation to return; release() makes them, in order.
  void holdDocumentReports() {
    platform::WebViewDelegate delegate = webView->delegate();
    auto committed = delegate.documentDidCommit;
    auto ended = delegate.documentDidEnd;
    delegate.documentDidCommit = [this, committed](const platform::WebDocument& document) {
      if (!holding) return committed(document);
      held.push_back([committed, document] { committed(document); });
    };
    delegate.documentDidEnd = [this, ended](uint64_t document, platform::DocumentEnd how) {
      if (!holding) return ended(document, how);
      held.push_back([ended, document, how] { ended(document, how); });
    };
    webView->setDelegate(std::move(delegate));
  }
  void release() {
    holding = false;
    std::vector<std::function<void()>> reports = std::move(held);
    held.clear();
    for (auto& report : reports) report();
  }

  PageQueue& shown() { return pages[webView->pageDocument()]; }

  // The page's signals reach the container as its drains: each on a later turn of the loop.
  void serveSignals() {
    for (int turn = 0; turn < 100; ++turn) {
      loop().runUntilIdle();
      PageQueue& page = shown();
      if (page.signals == 0 || bridge.isDraining()) {
        if (!bridge.isDraining()) return;
        continue;
      }
      page.signals = 0;
      bridge.flushCommandQueue(webView, platform::current().mainRunLoop);
    }
    ADD_FAILURE() << "the page kept signalling";
  }

  std::shared_ptr<platform::FakeWebView> webView = platform::FakeWebView::showingAPage();
  std::shared_ptr<PageDocuments> documents;
  std::map<uint64_t, PageQueue> pages;
  int givingUp = 0;     // reads the web view gives up on
  int lateTakings = 0;  // takings the page hears of only later
  std::vector<uint64_t> late;
  bool holding = false;
  std::vector<std::function<void()>> held;
  Lines logLines;
  // What the plug-ins saw: "<argument>" for each call run.
  Lines ran;
  // A bridge's calls as the plug-ins see them: recorded in `ran`.
  CommandBridge::Execute recordRan() {
    return [this](const InvokedUrlCommand& command) {
      ran.emplace_back(command.arguments()->at(1).asString().value_or("?"));
      return true;
    };
  }
  CommandBridge bridge{recordRan()};
};

// The page is busy past the web view's wait when the container reads its queue: the read takes
// nothing and empties nothing, the drain ends, and the page, finding its calls still kept when
// the flag's end reaches it, signals again. Each call runs once and the page keeps none.
TEST_F(BridgeLivesTest, AReadGivenUpOnLosesNothingAndEveryCallRunsOnce) {
  PageQueue& page = shown();
  page.exec("s", "a", "a");
  page.exec("s", "a", "b");
  givingUp = 1;
  serveSignals();
  EXPECT_EQ(ran, (Lines{"a", "b"}));
  EXPECT_TRUE(page.kept.empty());
  EXPECT_FALSE(page.flushing);
  EXPECT_EQ(bridge.callsTaken(), 2u);
  // The next call of the page is its third.
  page.exec("s", "a", "c");
  serveSignals();
  EXPECT_EQ(ran, (Lines{"a", "b", "c"}));
  EXPECT_EQ(webView->scriptsNotWaitedFor().back(), "Portico.commandQueueFlushing = false");
}

// The page hears late that its calls were taken (the taking has not reached it before its next
// read, or it posts them meanwhile): the calls it hands over again are left out by their numbers,
// and only the new ones run.
TEST_F(BridgeLivesTest, ACallHandedOverAgainBeforeThePageHeardItWasTakenRunsOnce) {
  PageQueue& page = shown();
  page.exec("s", "a", "a");
  page.exec("s", "a", "b");
  lateTakings = 2;
  bridge.flushCommandQueue(webView, platform::current().mainRunLoop);
  loop().runUntilIdle();
  // The drain read the page again before its taking reached it, and took nothing new.
  EXPECT_EQ(ran, (Lines{"a", "b"}));
  EXPECT_FALSE(bridge.isDraining());
  ASSERT_EQ(page.kept.size(), 2u);
  // The page posts what it keeps, and a new call with it.
  page.exec("s", "a", "c");
  bridge.receiveCommandQueue(webView, platform::current().mainRunLoop, page.post(),
                             webView->pageDocument());
  page.exec("s", "a", "d");
  serveSignals();
  for (uint64_t number : late) page.taken(number);
  EXPECT_EQ(ran, (Lines{"a", "b", "c", "d"}));
  EXPECT_TRUE(page.kept.empty());
}

// A document commits while the container waits for the page (a read of the queue): the view
// reports the end of the page before it and the new one's commit only after the wait, and the
// read, answered by the new page, is bound to a document the table has not heard of yet. Its
// calls wait for that report: the old page's end (what its work ties to it) reaches the plug-ins
// first, and then every call of the new page runs, once.
TEST_F(BridgeLivesTest, CallsOfADocumentNotYetReportedRunAfterTheEndBeforeIt) {
  const uint64_t first = webView->pageDocument();
  DocumentTie firstPagesWork =
      documents->find(first)->onEnd([this] { ran.emplace_back("the first page's work ended"); });
  holding = true;
  webView->loadRequest(platform::net::URLRequest(
      platform::net::URL::parse("file:///next.html").value_or(platform::net::URL())));
  webView->commitLoad();
  const uint64_t next = webView->pageDocument();
  ASSERT_NE(next, first);
  ASSERT_EQ(documents->state(next), PageDocuments::State::NotYetReported);
  PageQueue& page = shown();
  page.exec("s", "a", "x");
  page.exec("s", "a", "y");
  bridge.flushCommandQueue(webView, platform::current().mainRunLoop);
  loop().runUntilIdle();
  EXPECT_EQ(ran, Lines{});
  EXPECT_EQ(bridge.callsAwaitingDocuments(), 2u);

  release();
  serveSignals();
  EXPECT_EQ(ran, (Lines{"the first page's work ended", "x", "y"}));
  EXPECT_TRUE(page.kept.empty());
  EXPECT_FALSE(bridge.isDraining());
  EXPECT_EQ(bridge.callsAwaitingDocuments(), 0u);
}

// A frame's document not reported yet holds only its own calls: the page's run meanwhile, read
// or posted, and the frame's, in their order, once the view reports it.
TEST_F(BridgeLivesTest, ADocumentNotYetReportedHoldsOnlyItsOwnCalls) {
  auto loop = platform::current().mainRunLoop;
  holding = true;
  const uint64_t frame =
      webView->commitFrameDocument(webView->pageDocument(), "file:///frame.html", "file://");
  ASSERT_EQ(documents->state(frame), PageDocuments::State::NotYetReported);
  PageQueue frameQueue;
  frameQueue.exec("s", "a", "f1");
  frameQueue.exec("s", "a", "f2");
  bridge.receiveCommandQueue(webView, loop, frameQueue.post(), frame);
  PageQueue& page = shown();
  page.exec("s", "a", "p1");
  bridge.receiveCommandQueue(webView, loop, page.post(), webView->pageDocument());
  this->loop().runUntilIdle();
  EXPECT_EQ(ran, Lines{"p1"});
  frameQueue.exec("s", "a", "f3");
  bridge.receiveCommandQueue(webView, loop, frameQueue.post(), frame);
  page.exec("s", "a", "p2");
  serveSignals();
  EXPECT_EQ(ran, (Lines{"p1", "p2"}));
  EXPECT_TRUE(page.kept.empty());
  EXPECT_EQ(bridge.callsAwaitingDocuments(), 3u);

  release();
  this->loop().runUntilIdle();
  EXPECT_EQ(ran, (Lines{"p1", "p2", "f1", "f2", "f3"}));
  EXPECT_EQ(bridge.callsAwaitingDocuments(), 0u);
  EXPECT_EQ(bridge.callsTaken(), 5u);
}

// What waits for a document's report is bounded, in calls and in the bytes of the queues they
// came in: the calls of a queue past either bound are dropped, logged, and the others go on.
TEST_F(BridgeLivesTest, WhatWaitsForADocumentIsBounded) {
  PageQueue sizing;
  sizing.exec("s", "a", "q1");
  sizing.exec("s", "a", "q1");
  const size_t queueBytes = sizing.post().size();
  struct Case {
    const char* name;
    DrainLimits limits;
  };
  const Case cases[] = {
      {"calls", DrainLimits{1000, std::chrono::seconds(1), 3, size_t{1} << 20}},
      {"bytes", DrainLimits{1000, std::chrono::seconds(1), 100, queueBytes + queueBytes / 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran.clear();
    logLines.clear();
    holding = true;
    CommandBridge bounded{recordRan(), c.limits};
    bounded.setDocuments(documents);
    const uint64_t frame =
        webView->commitFrameDocument(webView->pageDocument(), "file:///frame.html", "file://");
    auto loop = platform::current().mainRunLoop;
    PageQueue frameQueue;
    for (const char* queue : {"q1", "q2"}) {
      frameQueue.exec("s", "a", queue);
      frameQueue.exec("s", "a", queue);
      bounded.receiveCommandQueue(webView, loop, frameQueue.post(), frame);
    }
    PageQueue& page = shown();
    page.exec("s", "a", "p1");
    bounded.receiveCommandQueue(webView, loop, page.post(), webView->pageDocument());
    this->loop().runUntilIdle();
    EXPECT_EQ(ran, Lines{"p1"});
    EXPECT_EQ(bounded.callsAwaitingDocuments(), 2u);
    EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                            [](const std::string& line) {
                              return line.find("too many calls wait") != std::string::npos;
                            }),
              1);
    release();
    this->loop().runUntilIdle();
    EXPECT_EQ(ran, (Lines{"p1", "q1", "q1"}));
    webView->removeFrameDocument(frame);
  }
}

// Calls whose document ends before their turn (a frame removed between two slices of a drain)
// are dropped with one log line for their queue; the calls of the documents still live run.
TEST_F(BridgeLivesTest, CallsOfADocumentThatHasEndedAreDroppedLoggedOncePerQueue) {
  CommandBridge sliced{recordRan(), DrainLimits{1, std::chrono::seconds(1)}};
  sliced.setDocuments(documents);
  const uint64_t frame =
      webView->commitFrameDocument(webView->pageDocument(), "file:///frame.html", "file://");
  ASSERT_NE(frame, 0u);
  PageQueue frameQueue;
  for (const char* argument : {"f1", "f2", "f3"}) frameQueue.exec("s", "a", argument);
  PageQueue& page = shown();
  page.exec("s", "a", "p1");
  auto loop = platform::current().mainRunLoop;
  sliced.receiveCommandQueue(webView, loop, frameQueue.post(), frame);
  sliced.receiveCommandQueue(webView, loop, page.post(), webView->pageDocument());
  EXPECT_EQ(ran, Lines{"f1"});
  webView->removeFrameDocument(frame);
  logLines.clear();
  this->loop().runUntilIdle();
  EXPECT_EQ(ran, (Lines{"f1", "p1"}));
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [](const std::string& line) {
                            return line.find(
                                       "Dropping the calls of a page or frame that has "
                                       "gone.") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(sliced.callsTaken(), 4u);
}

// The container's rule refuses a document's calls (an opaque origin): none of them reaches a
// plug-in, whichever way they came, and each fails at once in that document with the error of a
// frame without a bridge; the page's own calls run. A refused page keeps none of its calls: it is
// told they were taken, and signals no more.
TEST_F(BridgeLivesTest, CallsOfARefusedDocumentReachNoPlugIn) {
  std::vector<std::string> refused;
  bridge.setDocuments(documents, [&](const PageDocument& document) {
    if (document.origin() != "null") return true;
    refused.push_back(document.url());
    return false;
  });
  const uint64_t sandboxed =
      webView->commitFrameDocument(webView->pageDocument(), "about:srcdoc", "null");
  PageQueue frameQueue;
  frameQueue.exec("s", "a", "from the sandbox");
  frameQueue.exec("s", "a", "again");
  PageQueue& page = shown();
  page.exec("s", "a", "p1");
  bridge.receiveCommandQueue(webView, platform::current().mainRunLoop, frameQueue.post(),
                             sandboxed);
  bridge.receiveCommandQueue(webView, platform::current().mainRunLoop, page.post(),
                             webView->pageDocument());
  loop().runUntilIdle();
  EXPECT_EQ(ran, Lines{"p1"});
  EXPECT_EQ(refused, Lines{"about:srcdoc"});  // asked once for the document
  auto noBridge = [](const std::string& id) {
    return "setTimeout(function() { Portico.callbackError('" + id +
           R"(',{"status":9,"message":"Portico: this frame has no bridge","keepCallback":false});; }, 0);)";
  };
  EXPECT_EQ(webView->scriptsOfDocument(sandboxed), (Lines{noBridge("cb1"), noBridge("cb2")}));
  // The answer holds for the document's life: its next queue is refused without asking again (so
  // a refusal is logged once per document, however many queues it posts).
  frameQueue.exec("s", "a", "once more");
  bridge.receiveCommandQueue(webView, platform::current().mainRunLoop, frameQueue.post(),
                             sandboxed);
  loop().runUntilIdle();
  EXPECT_EQ(ran, Lines{"p1"});
  EXPECT_EQ(refused, Lines{"about:srcdoc"});
  EXPECT_EQ(webView->scriptsOfDocument(sandboxed),
            (Lines{noBridge("cb1"), noBridge("cb2"), noBridge("cb3")}));

  // A page served with a sandboxing policy, whose calls the drain reads.
  webView->loadRequest(platform::net::URLRequest(
      platform::net::URL::parse("file:///csp.html").value_or(platform::net::URL())));
  webView->setPageOrigin(platform::kOpaqueOrigin);
  webView->finishLoad();
  loop().runUntilIdle();
  webView->clearEvaluatedScripts();
  PageQueue& csp = shown();
  csp.exec("s", "a", "c1");
  csp.exec("s", "a", "c2");
  serveSignals();
  EXPECT_EQ(ran, Lines{"p1"});
  EXPECT_TRUE(csp.kept.empty());
  EXPECT_EQ(csp.signals, 0);
  std::vector<std::string> answers;
  for (const std::string& script : webView->scriptsNotWaitedFor()) {
    if (script.find("Portico.callback") != std::string::npos) answers.push_back(script);
  }
  EXPECT_EQ(answers, (Lines{noBridge("cb1"), noBridge("cb2")}));
  EXPECT_EQ(refused, (Lines{"about:srcdoc", "file:///csp.html"}));
}

// A view that never reports the document that answered a read: its calls wait a bounded time,
// then are dropped with a log line.
TEST_F(BridgeLivesTest, CallsWaitForTheirDocumentsReportAtMostTheLimit) {
  holding = true;
  webView->loadRequest(platform::net::URLRequest(
      platform::net::URL::parse("file:///next.html").value_or(platform::net::URL())));
  webView->commitLoad();
  shown().exec("s", "a", "x");
  bridge.flushCommandQueue(webView, platform::current().mainRunLoop);
  loop().advance(CommandBridge::kMaxWaitForDocument - std::chrono::milliseconds(1));
  EXPECT_EQ(bridge.callsAwaitingDocuments(), 1u);
  loop().advance(std::chrono::milliseconds(1));
  EXPECT_EQ(bridge.callsAwaitingDocuments(), 0u);
  EXPECT_FALSE(bridge.isDraining());
  EXPECT_EQ(ran, Lines{});
  EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& line) {
    return line.find("never reported the document") != std::string::npos;
  }));
}

}  // namespace
}  // namespace portico::container
