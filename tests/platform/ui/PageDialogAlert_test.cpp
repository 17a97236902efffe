#include "platform/ui/PageDialogAlert.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"

namespace portico::platform {
namespace {

// A page's dialog that the user dismisses without choosing (Escape, its window's close, the
// application's close) answers the page as cancelled: an alert is dismissed, a confirm false, a
// prompt null (not OK, whatever was typed), the question to leave stays. Return presses OK.
TEST(PageDialogAlertTest, ADismissedDialogAnswersThePageAsCancelled) {
  struct Case {
    PageDialog::Kind kind;
    std::string cancelled;  // the page's answer to a dismissal
    std::string defaultTitle;
  };
  const std::vector<Case> cases = {
      {PageDialog::Kind::Alert, "ok", "OK"},
      {PageDialog::Kind::Confirm, "cancel", "OK"},
      {PageDialog::Kind::Prompt, "cancel", "OK"},
      {PageDialog::Kind::Leave, "cancel", "Leave"},
  };
  for (const Case& c : cases) {
    auto application = std::make_shared<Application>();
    std::vector<std::string> answers;
    std::unique_ptr<WithdrawableAlert> shown = pageDialogAlert(application)(
        PageDialog{c.kind, "Sure?", "typed", "http://site.test/"},
        [&](bool ok, std::string) { answers.push_back(ok ? "ok" : "cancel"); });
    ASSERT_EQ(application->alerts().size(), 1u);
    const std::shared_ptr<AlertView> alert = application->alerts().front();
    EXPECT_EQ(alert->buttonTitles().at(static_cast<size_t>(alert->defaultButtonIndex())),
              c.defaultTitle);
    EXPECT_TRUE(application->cancelAlert(*alert));
    EXPECT_EQ(answers, std::vector<std::string>{c.cancelled}) << alert->kind();
    EXPECT_TRUE(application->alerts().empty());
  }
}

}  // namespace
}  // namespace portico::platform
