#include "platform/ui/AlertView.h"

#include <algorithm>

#include "platform/ui/Application.h"

namespace portico::platform {

void AlertView::show() {
  if (auto application = application_.lock()) application->showAlert(shared_from_this());
}

bool AlertView::isVisible() const {
  auto application = application_.lock();
  if (!application) return false;
  const auto& shown = application->alerts();
  return std::any_of(shown.begin(), shown.end(),
                     [this](const std::shared_ptr<AlertView>& a) { return a.get() == this; });
}

}  // namespace portico::platform
