#include "platform/webview/WebProcessRecovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace portico::platform {
namespace {

using Step = WebProcessRecovery::Step;
using std::chrono::seconds;

// The count alone: no view behind it.
struct NoView final : WebProcessRecovery::Host {
  bool ownerTakesOver(WebProcessEnd) override { return false; }
  void loadAgain(const WebProcessRecovery::Load&) override {}
  void reloadCurrentEntry() override {}
  void runSoon(std::function<void()>) override {}
};

TEST(WebProcessRecoveryTest, ShowsTheErrorAtTheThirdEndWithinAMinute) {
  struct Case {
    const char* name;
    std::vector<int> endsAt;  // seconds
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"three quick ends", {0, 1, 2}, {Step::Reload, Step::Reload, Step::ShowError}},
      {"the third just inside the minute",
       {0, 30, 59},
       {Step::Reload, Step::Reload, Step::ShowError}},
      {"the first has left the minute", {0, 30, 60}, {Step::Reload, Step::Reload, Step::Reload}},
      {"spread out", {0, 50, 100, 150}, {Step::Reload, Step::Reload, Step::Reload, Step::Reload}},
      {"a burst after a pause",
       {0, 100, 101, 102},
       {Step::Reload, Step::Reload, Step::Reload, Step::ShowError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoView view;
    WebProcessRecovery recovery(view);
    WebProcessRecovery::TimePoint start;
    std::vector<Step> steps;
    for (int at : c.endsAt) steps.push_back(recovery.countEnd(start + seconds(at)));
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(WebProcessRecoveryTest, TryingAgainCountsTheEndsAfresh) {
  NoView view;
  WebProcessRecovery recovery(view);
  WebProcessRecovery::TimePoint start;
  for (int at : {0, 1}) EXPECT_EQ(recovery.countEnd(start + seconds(at)), Step::Reload);
  EXPECT_EQ(recovery.countEnd(start + seconds(2)), Step::ShowError);
  recovery.forgetEnds();
  EXPECT_EQ(recovery.countEnd(start + seconds(3)), Step::Reload);
  EXPECT_EQ(recovery.countEnd(start + seconds(4)), Step::Reload);
  EXPECT_EQ(recovery.countEnd(start + seconds(5)), Step::ShowError);
}

// A view as the sequence sees it: it records what it is asked to do, and runs what is left for
// later only when the test says.
struct RecordingView final : WebProcessRecovery::Host {
  bool takesOver = false;
  std::vector<std::string> done;
  std::vector<std::function<void()>> soon;

  bool ownerTakesOver(WebProcessEnd) override {
    if (takesOver) done.push_back("owner");
    return takesOver;
  }
  void loadAgain(const WebProcessRecovery::Load& load) override {
    done.push_back(load.request ? "load " + load.request->url().absoluteString()
                                : "html " + load.html);
  }
  void reloadCurrentEntry() override { done.push_back("reload"); }
  void runSoon(std::function<void()> fn) override { soon.push_back(std::move(fn)); }
  void runLater() {
    std::vector<std::function<void()>> calls = std::move(soon);
    soon.clear();
    for (const auto& call : calls) call();
  }
};

WebProcessRecovery::Load requestLoad(const char* url) {
  return {net::URLRequest(*net::URL::parse(url)), {}, {}};
}

WebProcessRecovery::Load textLoad(const char* html) {
  return {std::nullopt, html, *net::URL::parse("file:///base/")};
}

// Withdraws nothing; counts the errors alive.
struct CountedError final : WithdrawableAlert {
  explicit CountedError(int& alive) : alive(alive) { ++alive; }
  ~CountedError() override { --alive; }
  int& alive;
};

TEST(WebProcessRecoveryTest, AnEndLoadsWhatTheOwnerLastWantedShown) {
  struct Case {
    const char* name;
    std::function<void(WebProcessRecovery&)> before;
    std::vector<std::string> done;
  };
  const std::vector<Case> cases = {
      {"nothing asked", [](WebProcessRecovery&) {}, {}},
      {"a request not yet committed",
       [](WebProcessRecovery& r) { r.loadAsked(requestLoad("http://a.test/")); },
       {"load http://a.test/"}},
      {"a committed document",
       [](WebProcessRecovery& r) {
         r.loadAsked(requestLoad("http://a.test/"));
         r.committed(false);
       },
       {"reload"}},
      {"a committed text",
       [](WebProcessRecovery& r) {
         r.loadAsked(textLoad("<p>a</p>"));
         r.committed(false);
       },
       {"html <p>a</p>"}},
      {"a request in flight over a committed document",
       [](WebProcessRecovery& r) {
         r.loadAsked(requestLoad("http://a.test/"));
         r.committed(false);
         r.loadAsked(requestLoad("http://b.test/"));
       },
       {"load http://b.test/"}},
      {"a text in flight over a committed text",
       [](WebProcessRecovery& r) {
         r.loadAsked(textLoad("<p>a</p>"));
         r.committed(false);
         r.loadAsked(textLoad("<p>b</p>"));
       },
       {"html <p>b</p>"}},
      {"a request in flight that failed",
       [](WebProcessRecovery& r) {
         r.loadAsked(textLoad("<p>a</p>"));
         r.committed(false);
         r.loadAsked(requestLoad("http://b.test/"));
         r.loadEnded();
       },
       {"html <p>a</p>"}},
      {"a page the owner moved to in the history",
       [](WebProcessRecovery& r) {
         r.loadAsked(requestLoad("http://a.test/"));
         r.committed(false);
         r.loadAsked(requestLoad("http://b.test/"));
         r.historyMoveAsked();
       },
       {"reload"}},
      {"a document from a form's POST, with a load in flight",
       [](WebProcessRecovery& r) {
         r.committed(true);
         r.loadAsked(requestLoad("http://b.test/"));
       },
       {"load http://b.test/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingView view;
    WebProcessRecovery recovery(view);
    c.before(recovery);
    recovery.processEnded(WebProcessEnd::Crashed, "http://a.test/");
    EXPECT_TRUE(recovery.pageGone());
    EXPECT_TRUE(view.done.empty());  // never from inside the engine's signal
    view.runLater();
    EXPECT_EQ(view.done, c.done);
  }
}

TEST(WebProcessRecoveryTest, NothingLoadsWhenTheOwnerTakesOverOrHasLoadedSince) {
  {
    RecordingView view;
    view.takesOver = true;
    WebProcessRecovery recovery(view);
    recovery.loadAsked(requestLoad("http://a.test/"));
    recovery.committed(false);
    recovery.processEnded(WebProcessEnd::Crashed, "http://a.test/");
    view.runLater();
    EXPECT_EQ(view.done, std::vector<std::string>{"owner"});
  }
  for (const char* since : {"load", "history", "reload"}) {
    SCOPED_TRACE(since);
    RecordingView view;
    WebProcessRecovery recovery(view);
    recovery.loadAsked(requestLoad("http://a.test/"));
    recovery.committed(false);
    recovery.processEnded(WebProcessEnd::Crashed, "http://a.test/");
    // The owner's own move comes before the reload could start: it is what shows next.
    if (std::string_view(since) == "load") {
      recovery.loadAsked(requestLoad("http://b.test/"));
    } else if (std::string_view(since) == "history") {
      recovery.historyMoveAsked();
    } else {
      // A reload of the gone page loads it, once.
      EXPECT_TRUE(recovery.reloadAsked());
    }
    view.runLater();
    EXPECT_EQ(view.done, std::string_view(since) == "reload" ? std::vector<std::string>{"reload"}
                                                             : std::vector<std::string>{});
  }
}

TEST(WebProcessRecoveryTest, AFormsPageIsNeverSentAgainUnaskedAndItsErrorGoesWithTheView) {
  RecordingView view;
  int alive = 0;
  std::vector<WebProcessError> shown;
  std::function<void()> tryAgain;
  auto recovery = std::make_unique<WebProcessRecovery>(view);
  recovery->setErrorPresenter(
      [&](const WebProcessError& error,
          std::function<void()> again) -> std::unique_ptr<WithdrawableAlert> {
        shown.push_back(error);
        tryAgain = std::move(again);
        return std::make_unique<CountedError>(alive);
      });
  recovery->committed(true);
  recovery->processEnded(WebProcessEnd::Crashed, "http://a.test/sent");
  view.runLater();
  EXPECT_TRUE(view.done.empty());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].resendsForm);
  EXPECT_EQ(WebProcessRecovery::alertMessage(shown[0]),
            "This page stopped. It came from a form you sent: Try Again sends the form again.");
  EXPECT_EQ(alive, 1);
  // The user's word sends it again, as the reload of its history entry.
  tryAgain();
  EXPECT_EQ(view.done, std::vector<std::string>{"reload"});
  EXPECT_EQ(alive, 0);

  // An error still shown when the view goes is withdrawn with it.
  recovery->committed(true);
  recovery->processEnded(WebProcessEnd::Crashed, "http://a.test/sent");
  view.runLater();
  EXPECT_EQ(alive, 1);
  recovery.reset();
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace portico::platform
