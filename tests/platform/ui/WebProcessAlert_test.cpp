#include "platform/ui/WebProcessAlert.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/URLError.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/platform/webview/NoViewHost.h"

namespace portico::platform {
namespace {

class WebProcessAlertTest : public ::testing::Test {
 protected:
  // A view showing `page` whose process has ended too often: its error is shown.
  std::shared_ptr<FakeWebView> failingView(const std::string& page) {
    auto view = std::make_shared<FakeWebView>();
    view->setWebProcessErrorPresenter(webProcessErrorAlert(application));
    WebViewDelegate delegate;
    delegate.shouldStartLoadWithRequest = [this, page](const net::URLRequest&, NavigationType) {
      loads.push_back(page);
      return true;
    };
    view->setDelegate(std::move(delegate));
    view->loadRequest(net::URLRequest(*net::URL::parse("http://site.test/" + page)));
    view->finishLoad();
    for (size_t end = 0; end < WebProcessRecovery::kMaxEnds; ++end) {
      view->endWebProcess(WebProcessEnd::Crashed);
    }
    return view;
  }

  std::shared_ptr<Application> application = std::make_shared<Application>();
  std::vector<std::string> loads;
};

TEST_F(WebProcessAlertTest, AViewThatGoesTakesItsPartOfTheAlertWithIt) {
  std::shared_ptr<FakeWebView> first = failingView("first");
  std::shared_ptr<FakeWebView> second = failingView("second");
  // One alert for both.
  ASSERT_EQ(application->alerts().size(), 1u);
  std::shared_ptr<AlertView> alert = application->alerts().front();
  EXPECT_EQ(alert->title(), "Page Stopped");
  EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"Try Again"});

  // The first view goes: the alert stays for the second, and tries only that one again.
  first.reset();
  ASSERT_EQ(application->alerts().size(), 1u);
  loads.clear();
  ASSERT_TRUE(application->pressAlertButton(*alert, 0));
  EXPECT_EQ(loads, std::vector<std::string>{"second"});

  // The last view of an alert goes: the alert leaves the screen, unanswered.
  for (size_t end = 0; end < WebProcessRecovery::kMaxEnds; ++end) {
    second->endWebProcess(WebProcessEnd::Crashed);
  }
  ASSERT_EQ(application->alerts().size(), 1u);
  second.reset();
  EXPECT_TRUE(application->alerts().empty());
}

// "Try Again" is no cancel: the alert closed without a choice goes, and nothing is loaded.
TEST_F(WebProcessAlertTest, AClosedTryAgainLeavesThePageAsItIs) {
  std::shared_ptr<FakeWebView> view = failingView("page");
  ASSERT_EQ(application->alerts().size(), 1u);
  std::shared_ptr<AlertView> alert = application->alerts().front();
  EXPECT_EQ(alert->defaultButtonIndex(), 0);
  loads.clear();
  EXPECT_TRUE(application->cancelAlert(*alert));
  EXPECT_TRUE(application->alerts().empty());
  EXPECT_TRUE(loads.empty());
}

TEST_F(WebProcessAlertTest, APageShownAgainWithdrawsItsError) {
  std::shared_ptr<FakeWebView> view = failingView("page");
  ASSERT_EQ(application->alerts().size(), 1u);
  // The owner reloads the page itself; once it shows, the error has nothing left to try.
  view->reload();
  EXPECT_EQ(application->alerts().size(), 1u);
  view->finishLoad();
  EXPECT_TRUE(application->alerts().empty());
}

// A page a form made ends: its own alert says what trying again does and offers Don't Send
// beside it, which is also what closing the alert (Escape) chooses: the page's address by GET.
// Only Try Again sends the form again.
TEST_F(WebProcessAlertTest, AFormsPageIsAskedAboutAloneAndSaysWhatTryingAgainDoes) {
  struct Case {
    const char* name;
    std::function<bool(Application&, AlertView&)> answer;
    const char* method;  // of the page's request after the answer
  };
  const std::vector<Case> cases = {
      {"Don't Send", [](Application& a, AlertView& alert) { return a.pressAlertButton(alert, 0); },
       "GET"},
      {"closed", [](Application& a, AlertView& alert) { return a.cancelAlert(alert); }, "GET"},
      {"Try Again", [](Application& a, AlertView& alert) { return a.pressAlertButton(alert, 1); },
       "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    application = std::make_shared<Application>();
    std::shared_ptr<FakeWebView> page = failingView("page");
    auto form = std::make_shared<FakeWebView>();
    form->setWebProcessErrorPresenter(webProcessErrorAlert(application));
    net::URLRequest sent(*net::URL::parse("http://site.test/sent"));
    sent.setHTTPMethod("POST");
    ASSERT_TRUE(form->navigate(sent, NavigationType::FormSubmitted));
    form->finishLoad();
    form->endWebProcess(WebProcessEnd::Crashed);
    // Its first end shows its own alert, and nothing is loaded.
    ASSERT_EQ(application->alerts().size(), 2u);
    std::shared_ptr<AlertView> alert = application->alerts().back();
    EXPECT_EQ(alert->message(),
              "This page stopped. It came from a form you sent: Try Again sends the form again, "
              "Don't Send shows the page without the form.");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Don't Send", "Try Again"}));
    EXPECT_EQ(alert->cancelButtonIndex(), 0);
    EXPECT_EQ(alert->defaultButtonIndex(), 0);
    EXPECT_EQ(form->history().size(), 1u);
    EXPECT_TRUE(form->loads().empty());

    ASSERT_TRUE(c.answer(*application, *alert));
    EXPECT_EQ(application->alerts().size(), 1u);
    ASSERT_TRUE(form->request());
    EXPECT_EQ(form->request()->url().absoluteString(), "http://site.test/sent");
    EXPECT_EQ(form->request()->httpMethod(), c.method);
  }
}

// Every error whose message is its own is asked about alone, beside the shared one: a form that
// may have been sent, a page that could not be loaded again, a page that does not answer.
TEST_F(WebProcessAlertTest, ErrorsWithAMessageOfTheirOwnAreAskedAboutAlone) {
  FakeRunLoop loop;
  std::shared_ptr<FakeWebView> plain = failingView("plain");
  ASSERT_EQ(application->alerts().size(), 1u);

  auto form = std::make_shared<FakeWebView>();
  form->setWebProcessErrorPresenter(webProcessErrorAlert(application));
  form->loadRequest(net::URLRequest(*net::URL::parse("http://site.test/form")));
  form->finishLoad();
  net::URLRequest sent(*net::URL::parse("http://site.test/sent"));
  sent.setHTTPMethod("POST");
  ASSERT_TRUE(form->navigate(sent, NavigationType::FormSubmitted));
  form->endWebProcess(WebProcessEnd::Crashed);

  auto down = std::make_shared<FakeWebView>();
  down->setWebProcessErrorPresenter(webProcessErrorAlert(application));
  down->loadRequest(net::URLRequest(*net::URL::parse("http://site.test/down")));
  down->finishLoad();
  down->endWebProcess(WebProcessEnd::Crashed);
  down->failLoad(net::makeURLError(net::kURLErrorCannotConnectToHost, "http://site.test/down"));

  auto busy = std::make_shared<FakeWebView>();
  busy->setWebProcessErrorPresenter(webProcessErrorAlert(application));
  busy->loadRequest(net::URLRequest(*net::URL::parse("http://site.test/busy")));
  busy->finishLoad();
  busy->setResponsive(false);
  loop.advance(WebProcessRecovery::kUnresponsiveDelay);

  struct Shown {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
  };
  std::vector<Shown> shown;
  for (const auto& alert : application->alerts()) {
    shown.push_back({alert->title(), alert->message(), alert->buttonTitles()});
  }
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].message, "This page crashed several times and was closed.");
  EXPECT_EQ(shown[1].title, "Page Stopped");
  EXPECT_EQ(shown[1].message,
            "This page stopped while it was sending a form. The form may have been sent: check "
            "before you send it again. Try Again shows the page it was sent from.");
  EXPECT_EQ(shown[1].buttons, std::vector<std::string>{"Try Again"});
  EXPECT_EQ(shown[2].title, "Page Stopped");
  EXPECT_EQ(shown[2].message,
            "This page stopped and could not be loaded again: Could not connect to the server.");
  EXPECT_EQ(shown[2].buttons, std::vector<std::string>{"Try Again"});
  EXPECT_EQ(shown[3].title, "Page Not Responding");
  EXPECT_EQ(shown[3].buttons, (std::vector<std::string>{"Wait", "Reload"}));

  // The form's "Try Again" shows the page it was sent from, asked for with GET.
  ASSERT_TRUE(application->pressAlertButton(*application->alerts()[1], 0));
  ASSERT_TRUE(form->request());
  EXPECT_EQ(form->request()->url().absoluteString(), "http://site.test/form");
  EXPECT_EQ(form->request()->httpMethod(), "GET");
}

TEST_F(WebProcessAlertTest, AnUnresponsivePageIsAskedAboutUntilItAnswersOrReloads) {
  FakeRunLoop loop;
  auto view = std::make_shared<FakeWebView>();
  view->setWebProcessErrorPresenter(webProcessErrorAlert(application));
  WebViewDelegate delegate;
  delegate.shouldStartLoadWithRequest = [this](const net::URLRequest& request, NavigationType) {
    loads.push_back(request.url().absoluteString());
    return true;
  };
  view->setDelegate(std::move(delegate));
  view->loadRequest(net::URLRequest(*net::URL::parse("http://site.test/busy")));
  view->finishLoad();
  loads.clear();
  view->setResponsive(false);
  loop.advance(WebProcessRecovery::kUnresponsiveDelay);
  ASSERT_EQ(application->alerts().size(), 1u);
  std::shared_ptr<AlertView> alert = application->alerts().front();
  EXPECT_EQ(alert->title(), "Page Not Responding");
  EXPECT_EQ(alert->message(),
            "This page is not responding. You can wait for it, or reload it (what it was doing is "
            "lost).");
  EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Wait", "Reload"}));
  // Closing the question, or Return without reading it, waits: a reload loses the page's work.
  EXPECT_EQ(alert->cancelButtonIndex(), 0);
  EXPECT_EQ(alert->defaultButtonIndex(), 0);

  // Wait: the question goes, and comes back after another delay.
  ASSERT_TRUE(application->pressAlertButton(*alert, 0));
  EXPECT_TRUE(application->alerts().empty());
  loop.advance(WebProcessRecovery::kUnresponsiveDelay);
  ASSERT_EQ(application->alerts().size(), 1u);
  // The page answers: the question is withdrawn.
  view->setResponsive(true);
  EXPECT_TRUE(application->alerts().empty());
  EXPECT_TRUE(loads.empty());

  // Reload: its process is ended and the page loads again.
  view->setResponsive(false);
  loop.advance(WebProcessRecovery::kUnresponsiveDelay);
  ASSERT_EQ(application->alerts().size(), 1u);
  ASSERT_TRUE(application->pressAlertButton(*application->alerts().front(), 1));
  EXPECT_EQ(loads, std::vector<std::string>{"http://site.test/busy"});
  view->finishLoad();
  EXPECT_TRUE(application->alerts().empty());
  EXPECT_TRUE(view->shownErrors().empty());
}

// The question before a form is sent again: Don't Send is its cancel and default, so closing it
// (Escape, its window's close) or pressing Return without reading it sends nothing; Send Again
// sends it. A question asked again replaces the one shown, and one withdrawn answers nothing.
// With nobody to ask, nothing is sent.
TEST_F(WebProcessAlertTest, AFormThatWouldBeSentAgainIsAskedAboutAndClosingItSendsNothing) {
  NoViewHost view;
  WebProcessRecovery recovery(view);
  std::vector<std::string> answers;
  auto answer = [&](const std::string& which) {
    return [&answers, which](bool send) { answers.push_back(which + (send ? " send" : " keep")); };
  };
  recovery.askToResendForm(answer("nobody"));
  EXPECT_EQ(answers, std::vector<std::string>{"nobody keep"});
  EXPECT_TRUE(application->alerts().empty());

  recovery.setErrorPresenter(webProcessErrorAlert(application));
  recovery.askToResendForm(answer("closed"));
  ASSERT_EQ(application->alerts().size(), 1u);
  std::shared_ptr<AlertView> alert = application->alerts().front();
  EXPECT_EQ(alert->title(), "Send the Form Again?");
  EXPECT_EQ(alert->message(),
            "This page came from a form you sent. Showing it again sends the form again: an "
            "order or a payment may be made twice.");
  EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Don't Send", "Send Again"}));
  EXPECT_EQ(alert->cancelButtonIndex(), 0);
  EXPECT_EQ(alert->defaultButtonIndex(), 0);
  ASSERT_TRUE(application->cancelAlert(*alert));
  EXPECT_TRUE(application->alerts().empty());

  recovery.askToResendForm(answer("replaced"));
  recovery.askToResendForm(answer("sent"));
  ASSERT_EQ(application->alerts().size(), 1u);
  ASSERT_TRUE(application->pressAlertButton(*application->alerts().front(), 1));
  EXPECT_TRUE(application->alerts().empty());

  recovery.askToResendForm(answer("withdrawn"));
  ASSERT_EQ(application->alerts().size(), 1u);
  recovery.withdrawResendQuestion();
  EXPECT_TRUE(application->alerts().empty());
  EXPECT_EQ(answers, (std::vector<std::string>{"nobody keep", "closed keep", "sent send"}));
}

}  // namespace
}  // namespace portico::platform
