#include "platform/ui/WebProcessAlert.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/fake/FakeWebView.h"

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

TEST_F(WebProcessAlertTest, APageShownAgainWithdrawsItsError) {
  std::shared_ptr<FakeWebView> view = failingView("page");
  ASSERT_EQ(application->alerts().size(), 1u);
  // The owner reloads the page itself; once it shows, the error has nothing left to try.
  view->reload();
  EXPECT_EQ(application->alerts().size(), 1u);
  view->finishLoad();
  EXPECT_TRUE(application->alerts().empty());
}

TEST_F(WebProcessAlertTest, AFormsPageIsAskedAboutAloneAndSaysWhatTryingAgainDoes) {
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
  EXPECT_EQ(application->alerts().back()->message(),
            "This page stopped. It came from a form you sent: Try Again sends the form again.");
  EXPECT_EQ(form->history().size(), 1u);
}

}  // namespace
}  // namespace portico::platform
