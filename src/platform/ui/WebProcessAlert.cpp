#include "platform/ui/WebProcessAlert.h"

#include <functional>
#include <string>
#include <utility>

#include "platform/ui/AlertView.h"
#include "platform/webview/WebProcessRecovery.h"

namespace portico::platform {

WebProcessErrorPresenter webProcessErrorAlert(std::weak_ptr<Application> application) {
  return [application](WebProcessEnd reason, std::function<void()> tryAgain) {
    auto alert = std::make_shared<AlertView>(application, WebProcessRecovery::kAlertTitle,
                                             WebProcessRecovery::alertMessage(reason));
    alert->addButtonWithTitle(WebProcessRecovery::kTryAgainTitle);
    alert->setDelegate({[tryAgain = std::move(tryAgain)](AlertView&, int) {
      if (tryAgain) tryAgain();
    }});
    alert->show();
  };
}

}  // namespace portico::platform
