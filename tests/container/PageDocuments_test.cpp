// The container's table of documents: each document from its commit to its end, once, and the work
// tied to it ends with it and with nothing else.
#include "container/PageDocuments.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Log.h"
#include "container/PTPlugin.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TestPluginContext.h"

namespace portico::container {
namespace {

using Lines = std::vector<std::string>;

DocumentFacts page(uint64_t id) { return {id, 0, "https://a.test", "https://a.test/"}; }
DocumentFacts frame(uint64_t id, uint64_t parent) {
  return {id, parent, "https://a.test", "about:srcdoc"};
}

class PageDocumentsTest : public portico::testing::PlatformFixture {};

// Each document's work ends with it alone; a page's end ends its frames' work first, innermost
// first; a document that is replaced ends before its successor is known.
TEST_F(PageDocumentsTest, EachDocumentsWorkEndsWithItAndOnlyIt) {
  PageDocuments documents;
  Lines ended;
  auto observer = documents.observe(
      {[&](PageDocument& d) { ended.push_back("commit " + std::to_string(d.id())); },
       [&](PageDocument& d) { ended.push_back("ended " + std::to_string(d.id())); }});
  documents.documentDidCommit(page(1));
  documents.documentDidCommit(frame(2, 1));
  documents.documentDidCommit(frame(3, 2));
  documents.documentDidCommit(frame(4, 1));
  std::vector<DocumentTie> ties;
  for (uint64_t id : {1, 2, 3, 4}) {
    ties.push_back(documents.find(id)->onEnd(
        [&ended, id] { ended.push_back("work of " + std::to_string(id)); }));
  }
  ended.clear();
  documents.documentDidEnd(4);  // a frame removed: its work alone
  EXPECT_EQ(ended, (Lines{"work of 4", "ended 4"}));
  ended.clear();
  documents.documentDidCommit(page(5));  // the page replaced without its end reported first
  EXPECT_EQ(ended, (Lines{"work of 3", "ended 3", "work of 2", "ended 2", "work of 1", "ended 1",
                          "commit 5"}));
  EXPECT_EQ(documents.page()->id(), 5u);
  // Once: reports that come again change nothing.
  ended.clear();
  documents.documentDidEnd(1);
  documents.documentDidCommit(page(5));
  EXPECT_EQ(ended, Lines{});
  // Inside a document that has gone: never live, and the observers hear of its end only.
  documents.documentDidCommit(frame(6, 2));
  EXPECT_EQ(ended, Lines{"ended 6"});
  EXPECT_EQ(documents.state(6), PageDocuments::State::Ended);
  EXPECT_EQ(documents.find(6), nullptr);
}

TEST_F(PageDocumentsTest, ADroppedTieEndsNothingAndATieOnAnEndedDocumentEndsAtOnce) {
  PageDocuments documents;
  documents.documentDidCommit(page(1));
  std::shared_ptr<PageDocument> shown = documents.find(1);
  int first = 0, second = 0, late = 0;
  DocumentTie kept = shown->onEnd([&] { ++first; });
  DocumentTie dropped = shown->onEnd([&] { ++second; });
  EXPECT_TRUE(dropped);
  dropped.reset();  // the work ended by itself
  EXPECT_FALSE(dropped);
  documents.documentDidEnd(1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(kept);
  // Work tied to a document that has already ended ends before the call returns.
  DocumentTie tooLate = shown->onEnd([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(tooLate);
  // Ids grow with each commit: what comes after the last report is not reported yet.
  EXPECT_EQ(documents.state(1), PageDocuments::State::Ended);
  EXPECT_EQ(documents.state(2), PageDocuments::State::NotYetReported);
}

TEST_F(PageDocumentsTest, ACleanupThatFailsStopsNoOtherAndMayEndOtherWork) {
  std::vector<std::string> log;
  base::setLogSink([&](std::string_view line) { log.emplace_back(line); });
  PageDocuments documents;
  documents.documentDidCommit(page(1));
  std::shared_ptr<PageDocument> shown = documents.find(1);
  int ran = 0;
  DocumentTie second;
  DocumentTie first = shown->onEnd([&] {
    ++ran;
    second.reset();  // ending the first piece of work ends the second with it
    throw std::runtime_error("broken");
  });
  second = shown->onEnd([&] { ++ran; });
  DocumentTie third = shown->onEnd([&] { ++ran; });
  documents.endAll();
  base::setLogSink({});
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("broken"), std::string::npos);
}

class TiedPlugin : public PTPlugin {
 public:
  using PTPlugin::PTPlugin;
};

class PTPluginDocumentsTest : public portico::testing::PlatformFixture {};

// A plug-in ties work to the document that made the call: the end of that document ends it, the
// end of another does not, and the container's own call (no document) is never ended for it. What
// the work reports reaches its caller's document only; the container's, the page's document shown.
TEST_F(PTPluginDocumentsTest, WorkTiedToTheCallerEndsWithTheCallerOnly) {
  auto view = platform::FakeWebView::showingAPage();
  TiedPlugin plugin(portico::testing::testPluginContext(view));
  const uint64_t pageDocument = view->pageDocument();
  const uint64_t frameDocument = view->commitFrameDocument(pageDocument, "about:srcdoc", "file://");
  const Caller page = portico::testing::callerOf(plugin, pageDocument);
  const Caller frame = portico::testing::callerOf(plugin, frameDocument);
  const Caller container;
  Lines ended;
  DocumentTie pageWork = plugin.tieToCaller(page, [&] { ended.push_back("page"); });
  DocumentTie frameWork;
  {
    // An action's own caller is the one the container runs it as, until its scope ends.
    PTPlugin::CallerScope scope(plugin, frame);
    EXPECT_EQ(plugin.caller(), frame);
    frameWork = plugin.tieToCaller([&] { ended.push_back("frame"); });
  }
  EXPECT_TRUE(plugin.caller().isContainer());
  DocumentTie containerWork = plugin.tieToCaller([&] { ended.push_back("container"); });
  EXPECT_FALSE(containerWork);
  EXPECT_EQ(frame.live()->parent(), pageDocument);
  EXPECT_FALSE(frame.ended());

  plugin.writeJavascriptFor(frame, "reading(1)");
  plugin.writeJavascriptFor(page, "reading(2)");
  plugin.writeJavascriptFor(container, "reading(3)");
  EXPECT_EQ(view->scriptsOfDocument(frameDocument), Lines{"reading(1)"});
  EXPECT_EQ(view->scriptsNotWaitedFor(), (Lines{"reading(2)", "reading(3)"}));

  view->removeFrameDocument(frameDocument);
  EXPECT_EQ(ended, Lines{"frame"});
  EXPECT_TRUE(frame.ended());
  EXPECT_FALSE(page.ended());
  EXPECT_FALSE(container.ended());  // the container's call never ends
  view->endWebProcess(platform::WebProcessEnd::Crashed);
  EXPECT_EQ(ended, (Lines{"frame", "page"}));
  // A call of a document that has gone: its work ends as soon as it is tied, and what it
  // reports reaches nobody.
  DocumentTie late = plugin.tieToCaller(frame, [&] { ended.push_back("late"); });
  EXPECT_EQ(ended, (Lines{"frame", "page", "late"}));
  view->clearEvaluatedScripts();
  plugin.writeJavascriptFor(frame, "reading(4)");
  EXPECT_TRUE(view->scriptsForOtherPages().empty());
  EXPECT_TRUE(view->evaluatedScripts().empty());
}

}  // namespace
}  // namespace portico::container
