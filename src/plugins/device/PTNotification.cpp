#include "plugins/device/PTNotification.h"

#include <memory>
#include <string_view>

#include "container/Categories.h"
#include "container/ContainerLog.h"
#include "container/PluginResult.h"
#include "platform/device/SystemSound.h"
#include "platform/ui/Application.h"
#include "plugins/common/PageOptions.h"
#include "plugins/device/CallerWatches.h"

namespace portico::plugins {
namespace {

using container::CommandStatus;
using container::PluginResult;

std::string textOf(const base::Value& value) {
  std::optional<std::string_view> text = value.asString();
  return text ? std::string(*text) : std::string();
}

}  // namespace

PTNotification::PTNotification(const container::PluginContext& context) : PTPlugin(context) {
  registerAction("alert", &PTNotification::alert);
  registerAction("prompt", &PTNotification::prompt);
  registerAction("vibrate", &PTNotification::vibrate);
}

void PTNotification::alert(base::Array& arguments, base::Dictionary& options) {
  showAlert(arguments, options, false);
}

void PTNotification::prompt(base::Array& arguments, base::Dictionary& options) {
  showAlert(arguments, options, true);
}

void PTNotification::showAlert(base::Array& arguments, base::Dictionary& options, bool prompt) {
  std::string callbackId = textOf(container::pop(arguments));
  std::string message = arguments.count() > 0 ? textOf(arguments.at(0)) : std::string();
  std::string title = std::string(stringOption(options, "title").value_or("Alert"));
  std::string buttonLabel = std::string(stringOption(options, "buttonLabel").value_or("OK"));

  auto view = std::make_shared<PTAlertView>(context().platform.application, title, message);
  // The dialog may outlive the plug-in; its answer then goes nowhere.
  // One dismissed without a button (Escape, its close; an alert has no cancel button) answers
  // 0: the button number of none, so that the page's call still gets its one answer.
  view->setDelegate(
      {alive_.bind([](PTNotification& self, platform::AlertView& alertView, int buttonIndex) {
         self.alertViewClickedButtonAtIndex(alertView, buttonIndex);
       }),
       alive_.bind([](PTNotification& self, platform::AlertView& alertView) {
         self.alertViewClickedButtonAtIndex(alertView, -1);
       })});
  view->setCallbackId(std::move(callbackId));
  if (prompt) {
    view->setCancelButtonIndex(view->addButtonWithTitle(buttonLabel));
  } else {
    // The pieces past the alert's last button are left unread: a page may send thousands.
    std::string_view labels = buttonLabel;
    for (;;) {
      size_t comma = labels.find(',');
      if (view->addButtonWithTitle(labels.substr(0, comma)) < 0 || comma == labels.npos) break;
      labels.remove_prefix(comma + 1);
    }
  }
  if (!context().platform.application) {
    container::containerLog("PTNotification: no application shows alerts.");
    return;
  }
  // A document that has ended is shown nothing.
  if (callerEnded()) return;
  view->show();
  std::erase_if(shown_, [](const Shown& open) { return open.view.expired(); });
  std::weak_ptr<PTAlertView> open = view;
  shown_.push_back(Shown{open, tieToCaller([this, open] {
                           std::shared_ptr<PTAlertView> gone = open.lock();
                           if (gone && gone->isVisible()) {
                             context().platform.application->withdrawAlert(*gone);
                           }
                         })});
}

void PTNotification::alertViewClickedButtonAtIndex(platform::AlertView& alertView,
                                                   int buttonIndex) {
  auto* view = dynamic_cast<PTAlertView*>(&alertView);
  if (view == nullptr) return;
  // Answered: its document's end has nothing left to withdraw.
  std::erase_if(shown_, [view](const Shown& open) {
    std::shared_ptr<PTAlertView> shown = open.view.lock();
    return !shown || shown.get() == view;
  });
  PluginResult result =
      PluginResult::resultWithStatus(CommandStatus::OK, base::Value(int64_t{buttonIndex} + 1));
  success(result, view->callbackId());
}

void PTNotification::vibrate(base::Array&, base::Dictionary&) {
  if (context().platform.systemSound) {
    context().platform.systemSound->play(platform::kSystemSoundIdVibrate);
  }
}

}  // namespace portico::plugins
