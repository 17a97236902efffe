/*
 * Keeps an alert's buttons within their limits and reaches the application through a weak pointer,
 * so once that is gone show() does nothing and isVisible() is false.
 */
#include "platform/ui/AlertView.h"

#include <algorithm>

#include "base/Text.h"
#include "platform/ui/Application.h"

namespace portico::platform {

int AlertView::addButtonWithTitle(std::string_view title) {
  if (buttonTitles_.size() >= kMaxButtons) return -1;
  buttonTitles_.emplace_back(base::text::truncateUtf16(title, kMaxButtonTitleLength));
  return static_cast<int>(buttonTitles_.size()) - 1;
}

int AlertView::defaultButtonIndex() const {
  const int count = static_cast<int>(buttonTitles_.size());
  // The setter stores any index, so the range is checked here: with two buttons, cancel 0 and
  // default 5, the loop below returns 1.
  if (defaultButtonIndex_ >= 0 && defaultButtonIndex_ < count) return defaultButtonIndex_;
  for (int i = 0; i < count; ++i) {
    if (i != cancelButtonIndex_) return i;
  }
  return count > 0 ? 0 : -1;
}

void AlertView::show() {
  // A shared_ptr must already own the alert, or shared_from_this() throws.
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
