#include "platform/ui/WebProcessAlert.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/AlertView.h"
#include "platform/webview/WebProcessRecovery.h"

namespace portico::platform {
namespace {

// The alert on screen and the views it tries again: the pages of several views (the page and a
// start-up advertisement behind it) often end together, and the user is asked once for all.
struct ShownAlert {
  std::weak_ptr<AlertView> alert;
  std::shared_ptr<std::vector<std::function<void()>>> tryAgain;
};

ShownAlert& shownAlert() {
  static ShownAlert shown;
  return shown;
}

}  // namespace

WebProcessErrorPresenter webProcessErrorAlert(std::weak_ptr<Application> application) {
  return [application](WebProcessEnd reason, std::function<void()> tryAgain) {
    ShownAlert& shown = shownAlert();
    if (std::shared_ptr<AlertView> alert = shown.alert.lock(); alert && alert->isVisible()) {
      shown.tryAgain->push_back(std::move(tryAgain));
      return;
    }
    auto views = std::make_shared<std::vector<std::function<void()>>>();
    views->push_back(std::move(tryAgain));
    auto alert = std::make_shared<AlertView>(application, WebProcessRecovery::kAlertTitle,
                                             WebProcessRecovery::alertMessage(reason));
    alert->addButtonWithTitle(WebProcessRecovery::kTryAgainTitle);
    alert->setDelegate({[views](AlertView&, int) {
      // A copy: trying again may end another page and add to a new alert.
      std::vector<std::function<void()>> calls = *views;
      for (const auto& call : calls) {
        if (call) call();
      }
    }});
    shown = {alert, views};
    alert->show();
  };
}

}  // namespace portico::platform
