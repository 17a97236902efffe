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

// One view's part of a shown alert: its "try again", emptied when the view withdraws it.
struct Part {
  std::function<void()> tryAgain;
};

// The alert on screen and the views' parts of it: the pages of several views (the page and a
// start-up advertisement behind it) often end together, and the user is asked once for all.
struct SharedAlert {
  std::weak_ptr<Application> application;
  std::shared_ptr<AlertView> alert;
  std::vector<std::shared_ptr<Part>> parts;
  // A form's page is asked about alone: its "try again" sends the form again, which the alert
  // says; no other view's page may join (or be joined by) it.
  bool resendsForm = false;
};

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
  return [application](const WebProcessError& error,
                       std::function<void()> tryAgain) -> std::unique_ptr<WithdrawableAlert> {
    auto part = std::make_shared<Part>(Part{std::move(tryAgain)});
    std::shared_ptr<SharedAlert> shared = sharedAlert().lock();
    if (shared && shared->alert->isVisible() && !shared->resendsForm && !error.resendsForm) {
      shared->parts.push_back(part);
      return std::make_unique<ShownPart>(shared, part);
    }
    shared = std::make_shared<SharedAlert>();
    shared->application = application;
    shared->resendsForm = error.resendsForm;
    shared->parts.push_back(part);
    shared->alert = std::make_shared<AlertView>(application, WebProcessRecovery::kAlertTitle,
                                                WebProcessRecovery::alertMessage(error));
    shared->alert->addButtonWithTitle(WebProcessRecovery::kTryAgainTitle);
    // The parts hold the alert; it holds them only weakly, through the parts' handles.
    shared->alert->setDelegate({[weak = std::weak_ptr<SharedAlert>(shared)](AlertView&, int) {
      std::shared_ptr<SharedAlert> pressed = weak.lock();
      if (!pressed) return;
      // A copy: trying again withdraws parts, and may end another page and add to a new alert.
      std::vector<std::shared_ptr<Part>> parts = pressed->parts;
      for (const auto& each : parts) {
        // A view gone meanwhile (or while another tried again) has emptied its part.
        if (std::function<void()> call = each->tryAgain) call();
      }
    }});
    sharedAlert() = shared;
    shared->alert->show();
    return std::make_unique<ShownPart>(shared, part);
  };
}

}  // namespace portico::platform
