#include "platform/ui/WebProcessAlert.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/webview/WebProcessRecovery.h"

namespace portico::platform {
namespace {

// One view's part of a shown alert: its "try again" (Reload for an unresponsive page) and its
// Wait (an unresponsive page's only), emptied when the view withdraws it.
struct Part {
  std::function<void()> tryAgain;
  std::function<void()> wait;
};

// The alert on screen and the views' parts of it: the pages of several views (the page and a
// start-up advertisement behind it) often end together, and the user is asked once for all.
struct SharedAlert {
  std::weak_ptr<Application> application;
  std::shared_ptr<AlertView> alert;
  std::vector<std::shared_ptr<Part>> parts;
  // Only the errors of pages that plainly ended too often share an alert. Any other is asked
  // about alone, as its message is its own: a form's page ("try again" sends the form again), a
  // form that may have been sent, a page that could not be loaded again, a page that does not
  // answer (Wait or Reload, for that page only).
  bool shared = false;
};

bool sharesAnAlert(const WebProcessError& error) {
  return error.kind == WebProcessError::Kind::Ended && !error.resendsForm && !error.formInFlight &&
         error.loadFailure.empty();
}

std::weak_ptr<SharedAlert>& sharedAlert() {
  static std::weak_ptr<SharedAlert> shown;
  return shown;
}

// Withdraws one view's part; the last part withdrawn takes the alert off the screen.
class ShownPart final : public WithdrawableAlert {
 public:
  ShownPart(std::shared_ptr<SharedAlert> shared, std::shared_ptr<Part> part)
      : shared_(std::move(shared)), part_(std::move(part)) {}
  ~ShownPart() override {
    part_->tryAgain = nullptr;
    std::erase(shared_->parts, part_);
    if (!shared_->parts.empty()) return;
    if (std::shared_ptr<Application> application = shared_->application.lock()) {
      application->withdrawAlert(*shared_->alert);
    }
  }
  ShownPart(const ShownPart&) = delete;
  ShownPart& operator=(const ShownPart&) = delete;

 private:
  std::shared_ptr<SharedAlert> shared_;
  std::shared_ptr<Part> part_;
};

}  // namespace

WebProcessErrorPresenter webProcessErrorAlert(std::weak_ptr<Application> application) {
  return [application](const WebProcessError& error, std::function<void()> tryAgain,
                       std::function<void()> wait) -> std::unique_ptr<WithdrawableAlert> {
    auto part = std::make_shared<Part>(Part{std::move(tryAgain), std::move(wait)});
    std::shared_ptr<SharedAlert> shared = sharedAlert().lock();
    if (shared && shared->alert->isVisible() && shared->shared && sharesAnAlert(error)) {
      shared->parts.push_back(part);
      return std::make_unique<ShownPart>(shared, part);
    }
    shared = std::make_shared<SharedAlert>();
    shared->application = application;
    shared->shared = sharesAnAlert(error);
    shared->parts.push_back(part);
    shared->alert = std::make_shared<AlertView>(application, WebProcessRecovery::alertTitle(error),
                                                WebProcessRecovery::alertMessage(error));
    // An unresponsive page's question: Wait, then Reload; a form's: Don't Send, then Send Again;
    // a page whose Try Again sends a form again: Don't Send, then Try Again; any other error: Try
    // Again.
    const bool unresponsive = error.kind == WebProcessError::Kind::Unresponsive;
    const bool resend = error.kind == WebProcessError::Kind::ResendForm;
    const bool keepsForm =
        error.kind == WebProcessError::Kind::Ended && error.resendsForm && part->wait;
    const int waitButton =
        unresponsive || resend || keepsForm
            ? shared->alert->addButtonWithTitle(unresponsive ? WebProcessRecovery::kWaitTitle
                                                             : WebProcessRecovery::kDontSendTitle)
            : -1;
    shared->alert->addButtonWithTitle(unresponsive ? WebProcessRecovery::kReloadTitle
                                      : resend     ? WebProcessRecovery::kSendAgainTitle
                                                   : WebProcessRecovery::kTryAgainTitle);
    // Waiting, or keeping the form, is what the user who closes the question or presses Return
    // without reading it chooses: a reload loses what the page was doing, and a form sent again
    // may pay twice. So is the page without its form after an end.
    if (waitButton >= 0) {
      shared->alert->setCancelButtonIndex(waitButton);
      shared->alert->setDefaultButtonIndex(waitButton);
    }
    // The parts hold the alert; it holds them only weakly, through the parts' handles.
    shared->alert->setDelegate(
        {[weak = std::weak_ptr<SharedAlert>(shared), waitButton](AlertView&, int button) {
          std::shared_ptr<SharedAlert> pressed = weak.lock();
          if (!pressed) return;
          // A copy: trying again withdraws parts, and may end another page and add to a new
          // alert.
          std::vector<std::shared_ptr<Part>> parts = pressed->parts;
          for (const auto& each : parts) {
            // A view gone meanwhile (or while another tried again) has emptied its part.
            std::function<void()> call = button == waitButton ? each->wait : each->tryAgain;
            if (call) call();
          }
        }});
    sharedAlert() = shared;
    shared->alert->show();
    return std::make_unique<ShownPart>(shared, part);
  };
}

}  // namespace portico::platform
