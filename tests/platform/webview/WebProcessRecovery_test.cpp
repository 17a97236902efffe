#include "platform/webview/WebProcessRecovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/URLError.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/platform/webview/NoViewHost.h"

namespace portico::platform {
namespace {

using Step = WebProcessRecovery::Step;
using std::chrono::seconds;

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
    NoViewHost view;
    WebProcessRecovery recovery(view);
    WebProcessRecovery::TimePoint start;
    std::vector<Step> steps;
    for (int at : c.endsAt) steps.push_back(recovery.countEnd(start + seconds(at)));
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(WebProcessRecoveryTest, TryingAgainCountsTheEndsAfresh) {
  NoViewHost view;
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
  void reloadCurrentEntry(bool resendAgreed) override {
    done.push_back(resendAgreed ? "reload, form agreed" : "reload");
  }
  void loadEntryWithoutForm() override { done.push_back("get the entry"); }
  void runSoon(std::function<void()> fn) override { soon.push_back(std::move(fn)); }
  void endProcess() override { done.push_back("end"); }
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

// The errors a recovery hands its presenter, with their buttons, each alive until withdrawn.
struct Presented {
  int alive = 0;
  std::vector<WebProcessError> errors;
  std::function<void()> tryAgain;
  std::function<void()> wait;

  WebProcessErrorPresenter presenter() {
    return [this](const WebProcessError& error, std::function<void()> again,
                  std::function<void()> waitForIt) -> std::unique_ptr<WithdrawableAlert> {
      errors.push_back(error);
      tryAgain = std::move(again);
      wait = std::move(waitForIt);
      return std::make_unique<CountedError>(alive);
    };
  }
};

// A page that a form's POST made ends: nothing loads until the user says how to go on. Try Again
// sends the form again, as the reload of its history entry, which asks nothing more; Don't Send
// (also what closing the error does) asks for the page's address by GET, and so does every try
// after that GET failed: the form is never sent again once the user said not to.
TEST(WebProcessRecoveryTest, AFormsPageIsNeverSentAgainUnaskedAndItsErrorGoesWithTheView) {
  const base::Error down =
      net::makeURLError(net::kURLErrorCannotConnectToHost, "http://a.test/sent");
  struct Case {
    const char* name;
    bool send;  // Try Again, else Don't Send
    std::vector<std::string> done;
  };
  const std::vector<Case> cases = {
      {"try again", true, {"reload, form agreed"}},
      {"don't send", false, {"get the entry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingView view;
    Presented presented;
    auto recovery = std::make_unique<WebProcessRecovery>(view);
    recovery->setErrorPresenter(presented.presenter());
    recovery->committed(true);
    recovery->processEnded(WebProcessEnd::Crashed, "http://a.test/sent");
    view.runLater();
    EXPECT_TRUE(view.done.empty());
    ASSERT_EQ(presented.errors.size(), 1u);
    EXPECT_TRUE(presented.errors[0].resendsForm);
    EXPECT_EQ(WebProcessRecovery::alertMessage(presented.errors[0]),
              "This page stopped. It came from a form you sent: Try Again sends the form again, "
              "Don't Send shows the page without the form.");
    ASSERT_TRUE(presented.wait) << "no way on that sends nothing";
    EXPECT_EQ(presented.alive, 1);
    (c.send ? presented.tryAgain : presented.wait)();
    EXPECT_EQ(view.done, c.done);
    EXPECT_EQ(presented.alive, 0);
    if (!c.send) {
      // Its GET fails: the error says so, and trying again asks for the GET again.
      recovery->loadFailed(down);
      view.runLater();
      ASSERT_EQ(presented.errors.size(), 2u);
      EXPECT_FALSE(presented.errors[1].resendsForm);
      EXPECT_FALSE(presented.wait);
      presented.tryAgain();
      EXPECT_EQ(view.done, (std::vector<std::string>{"get the entry", "get the entry"}));
    }
    // A page shows: the next end of a page from a form asks again; an error still shown when
    // the view goes is withdrawn with it.
    recovery->committed(true);
    recovery->processEnded(WebProcessEnd::Crashed, "http://a.test/sent");
    view.runLater();
    EXPECT_EQ(presented.alive, 1);
    EXPECT_TRUE(presented.errors.back().resendsForm);
    recovery.reset();
    EXPECT_EQ(presented.alive, 0);
  }
}

// A form on its way when the process ends may have reached the server: nothing loads, the user is
// told, and trying again loads the page it was sent from (never the form again). A load the owner
// asked for since it was sent is what shows next, as after any end.
TEST(WebProcessRecoveryTest, AFormOnItsWayIsToldOfAndTryingAgainShowsThePageItWasSentFrom) {
  struct Case {
    const char* name;
    std::function<void(WebProcessRecovery&)> before;
    std::vector<std::string> done;     // after the end
    std::vector<std::string> retried;  // after trying again, when the error was shown
    const char* message;               // the error's, when shown
  };
  const std::string sentFromHere =
      "This page stopped while it was sending a form. The form may have been sent: check before "
      "you send it again. Try Again shows the page it was sent from.";
  const std::vector<Case> cases = {
      {"from a page",
       [](WebProcessRecovery& r) {
         r.loadAsked(requestLoad("http://a.test/form"));
         r.committed(false);
       },
       {},
       {"reload"},
       sentFromHere.c_str()},
      {"from a text",
       [](WebProcessRecovery& r) {
         r.loadAsked(textLoad("<form>"));
         r.committed(false);
       },
       {},
       {"html <form>"},
       sentFromHere.c_str()},
      {"from a page that came from a form",
       [](WebProcessRecovery& r) { r.committed(true); },
       {},
       {"reload, form agreed"},
       "This page stopped while it was sending a form. The form may have been sent: check before "
       "you send it again. The page it was sent from came from a form too: Try Again sends that "
       "form again, Don't Send shows it without the form."},
      {"with a load the owner asked for since",
       [](WebProcessRecovery& r) {
         r.loadAsked(requestLoad("http://a.test/form"));
         r.committed(false);
         r.loadAsked(requestLoad("http://b.test/"));
       },
       {"load http://b.test/"},
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingView view;
    Presented presented;
    WebProcessRecovery recovery(view);
    recovery.setErrorPresenter(presented.presenter());
    c.before(recovery);
    recovery.processEnded(WebProcessEnd::Crashed, "http://a.test/form", true);
    view.runLater();
    EXPECT_EQ(view.done, c.done);
    if (c.message == nullptr) {
      EXPECT_TRUE(presented.errors.empty());
      continue;
    }
    ASSERT_EQ(presented.errors.size(), 1u);
    EXPECT_TRUE(presented.errors[0].formInFlight);
    EXPECT_EQ(WebProcessRecovery::alertTitle(presented.errors[0]), "Page Stopped");
    EXPECT_EQ(WebProcessRecovery::alertMessage(presented.errors[0]), c.message);
    // A way on that sends nothing is offered where trying again would send a form.
    EXPECT_EQ(static_cast<bool>(presented.wait), presented.errors[0].resendsForm);
    presented.tryAgain();
    EXPECT_EQ(view.done, c.retried);
    EXPECT_EQ(presented.alive, 0);
  }
}

// Loading the page again after its end fails (its server is down): the error is shown, saying
// why, and again at every failed try, until a try shows the page.
TEST(WebProcessRecoveryTest, ALoadAgainThatFailsShowsTheErrorEveryTime) {
  const base::Error down = net::makeURLError(net::kURLErrorCannotConnectToHost, "http://a.test/");
  RecordingView view;
  Presented presented;
  WebProcessRecovery recovery(view);
  recovery.setErrorPresenter(presented.presenter());
  recovery.loadAsked(requestLoad("http://a.test/"));
  recovery.committed(false);
  recovery.processEnded(WebProcessEnd::Crashed, "http://a.test/");
  view.runLater();
  EXPECT_EQ(view.done, std::vector<std::string>{"reload"});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    recovery.loadFailed(down);
    view.runLater();
    ASSERT_EQ(presented.errors.size(), static_cast<size_t>(attempt));
    EXPECT_EQ(presented.alive, 1);
    EXPECT_EQ(WebProcessRecovery::alertTitle(presented.errors.back()), "Page Stopped");
    EXPECT_EQ(WebProcessRecovery::alertMessage(presented.errors.back()),
              "This page stopped and could not be loaded again: Could not connect to the server.");
    presented.tryAgain();
    EXPECT_EQ(presented.alive, 0);
    EXPECT_EQ(view.done.size(), static_cast<size_t>(attempt + 1));
    EXPECT_EQ(view.done.back(), "reload");
  }
  recovery.committed(false);
  EXPECT_FALSE(recovery.pageGone());

  // The load the owner had asked for, when it fails again, is what trying again asks for.
  recovery.loadAsked(requestLoad("http://b.test/"));
  recovery.processEnded(WebProcessEnd::Crashed, "http://a.test/");
  view.runLater();
  EXPECT_EQ(view.done.back(), "load http://b.test/");
  recovery.loadFailed(down);
  view.runLater();
  ASSERT_EQ(presented.errors.size(), 4u);
  presented.tryAgain();
  EXPECT_EQ(view.done.back(), "load http://b.test/");
}

TEST(WebProcessRecoveryTest, OnlyAFailedLoadOfTheGonePageShowsTheError) {
  const base::Error down = net::makeURLError(net::kURLErrorCannotConnectToHost, "http://a.test/");
  struct Case {
    const char* name;
    std::function<void(WebProcessRecovery&)> after;  // after the end's reload has started
  };
  const std::vector<Case> cases = {
      {"the reload cancelled",
       [](WebProcessRecovery& r) {
         r.loadFailed(net::makeURLError(net::kURLErrorCancelled, "http://a.test/"));
       }},
      {"the owner's own load since",
       [&](WebProcessRecovery& r) {
         r.loadAsked(requestLoad("http://b.test/"));
         r.loadFailed(down);
       }},
      {"the reload refused, then another load failing",
       [&](WebProcessRecovery& r) {
         r.loadEnded();
         r.loadFailed(down);
       }},
      {"a failure once the page shows",
       [&](WebProcessRecovery& r) {
         r.committed(false);
         r.loadFailed(down);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingView view;
    Presented presented;
    WebProcessRecovery recovery(view);
    recovery.setErrorPresenter(presented.presenter());
    recovery.loadAsked(requestLoad("http://a.test/"));
    recovery.committed(false);
    recovery.processEnded(WebProcessEnd::Crashed, "http://a.test/");
    view.runLater();
    c.after(recovery);
    view.runLater();
    EXPECT_TRUE(presented.errors.empty());
  }
}

// A page unresponsive for the delay is asked about: Wait asks again after another delay, Reload
// ends its process; an answer from the page, or its process's end, takes the question back.
TEST(WebProcessRecoveryTest, APageUnresponsiveForTheDelayIsAskedAboutUntilItAnswers) {
  FakeRunLoop loop;
  RecordingView view;
  Presented presented;
  WebProcessRecovery recovery(view);
  recovery.setErrorPresenter(presented.presenter());
  recovery.loadAsked(requestLoad("http://a.test/"));
  recovery.committed(false);

  recovery.responsivenessChanged(false);
  loop.advance(WebProcessRecovery::kUnresponsiveDelay - std::chrono::milliseconds(1));
  EXPECT_TRUE(presented.errors.empty());
  loop.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(presented.errors.size(), 1u);
  const WebProcessError& question = presented.errors[0];
  EXPECT_EQ(question.kind, WebProcessError::Kind::Unresponsive);
  EXPECT_EQ(WebProcessRecovery::alertTitle(question), "Page Not Responding");
  EXPECT_EQ(WebProcessRecovery::alertMessage(question),
            "This page is not responding. You can wait for it, or reload it (what it was doing is "
            "lost).");
  ASSERT_TRUE(presented.wait);
  // Asked once, however long it stays so, until the user waits.
  loop.advance(WebProcessRecovery::kUnresponsiveDelay * 3);
  EXPECT_EQ(presented.errors.size(), 1u);
  presented.wait();
  EXPECT_EQ(presented.alive, 0);
  loop.advance(WebProcessRecovery::kUnresponsiveDelay - std::chrono::milliseconds(1));
  EXPECT_EQ(presented.errors.size(), 1u);
  loop.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(presented.errors.size(), 2u);

  // The page answers: the question goes, and none comes.
  recovery.responsivenessChanged(true);
  EXPECT_EQ(presented.alive, 0);
  loop.advance(WebProcessRecovery::kUnresponsiveDelay * 2);
  EXPECT_EQ(presented.errors.size(), 2u);
  // Unresponsive for less than the delay: nothing is asked.
  recovery.responsivenessChanged(false);
  loop.advance(WebProcessRecovery::kUnresponsiveDelay / 2);
  recovery.responsivenessChanged(true);
  loop.advance(WebProcessRecovery::kUnresponsiveDelay * 2);
  EXPECT_EQ(presented.errors.size(), 2u);

  // Reload ends the page's process: the view reports the end, and the page loads again.
  recovery.responsivenessChanged(false);
  loop.advance(WebProcessRecovery::kUnresponsiveDelay);
  ASSERT_EQ(presented.errors.size(), 3u);
  presented.tryAgain();
  EXPECT_EQ(view.done, std::vector<std::string>{"end"});
  EXPECT_EQ(presented.alive, 0);
  recovery.processEnded(WebProcessEnd::TerminatedByAPI, "http://a.test/");
  view.runLater();
  EXPECT_EQ(view.done, (std::vector<std::string>{"end", "reload"}));

  // A process that ends while the page is asked about takes the question with it.
  recovery.committed(false);
  recovery.responsivenessChanged(false);
  loop.advance(WebProcessRecovery::kUnresponsiveDelay);
  ASSERT_EQ(presented.errors.size(), 4u);
  EXPECT_EQ(presented.alive, 1);
  recovery.processEnded(WebProcessEnd::Crashed, "http://a.test/");
  EXPECT_EQ(presented.alive, 0);
  loop.advance(WebProcessRecovery::kUnresponsiveDelay * 2);
  EXPECT_EQ(presented.errors.size(), 4u);
}

}  // namespace
}  // namespace portico::platform
