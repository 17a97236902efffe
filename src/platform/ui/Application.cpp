#include "platform/ui/Application.h"

#include <algorithm>

#include "platform/runloop/RunLoop.h"
#include "platform/ui/AlertView.h"

namespace portico::platform {

void Application::showAlert(std::shared_ptr<AlertView> alert) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  if (!alert || std::find(alerts_.begin(), alerts_.end(), alert) != alerts_.end()) return;
  alerts_.push_back(std::move(alert));
  screensDidChange();
}

bool Application::pressAlertButton(const AlertView& alert, size_t index) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  auto it = std::find_if(alerts_.begin(), alerts_.end(),
                         [&](const std::shared_ptr<AlertView>& a) { return a.get() == &alert; });
  if (it == alerts_.end() || index >= (*it)->buttonTitles().size()) return false;
  // Held while its delegate runs: the application lets go of it first.
  std::shared_ptr<AlertView> pressed = *it;
  alerts_.erase(it);
  screensDidChange();
  if (auto clicked = pressed->delegate().clickedButtonAtIndex) {
    clicked(*pressed, static_cast<int>(index));
  }
  return true;
}

void Application::screensDidChange() {
  if (screensChanged_) {
    auto handler = screensChanged_;
    handler();
  }
}

}  // namespace portico::platform
