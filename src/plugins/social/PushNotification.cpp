#include "plugins/social/PushNotification.h"

#include <utility>

#include "base/Log.h"
#include "container/ContainerLog.h"
#include "container/ContainerResources.h"
#include "container/PageEvents.h"
#include "container/PluginResult.h"
#include "container/json/JSON.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Application.h"
#include "plugins/social/SocialValues.h"
#include "sdk/push/api/PushFacade.h"

namespace portico::plugins {

using container::CommandStatus;
using container::PluginResult;
using social::callbackIdOf;

PushNotification::PushNotification(const container::PluginContext& context) : PTPlugin(context) {
  registerAction("getDeviceToken", &PushNotification::getDeviceToken);
  registerAction("registerAPN", &PushNotification::registerAPN);
  registerAction("unregisterAPN", &PushNotification::unregisterAPN);
}

PushNotification::~PushNotification() = default;

std::string PushNotification::tokenText(const base::Bytes& deviceToken) {
  std::string text;
  for (char c : container::PageEvents::dataDescription(deviceToken)) {
    if (c != '<' && c != '>') text += c;
  }
  return text;
}

void PushNotification::getDeviceToken(base::Array& arguments, base::Dictionary&) {
  // The call replaces the one waiting for a registration outcome and is answered at once, so
  // nothing waits any more.
  (void)waiting_.take();
  const std::string callbackId = callbackIdOf(arguments);
  if (deviceToken_.empty()) {
    error(PluginResult::resultWithStatus(CommandStatus::NoResult), callbackId);
  } else {
    success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(deviceToken_)),
            callbackId);
  }
}

void PushNotification::registerAPN(base::Array& arguments, base::Dictionary&) {
  // A call of a document that has gone has nobody to tell: nothing is asked for it.
  if (!waiting_.keep(*this, callbackIdOf(arguments))) return;
  context().platform.application->registerForRemoteNotificationTypes(
      sdk::push::kRemoteNotificationTypeBadgeSoundAlert);
}

void PushNotification::unregisterAPN(base::Array&, base::Dictionary&) {
  context().platform.application->unregisterForRemoteNotifications();
}

void PushNotification::didRegisterForRemoteNotificationsWithDeviceToken(
    const base::Bytes& deviceToken) {
  deviceToken_ = tokenText(deviceToken);
  container::containerLog("deviceToken:" + deviceToken_);
  // An outcome answers the call waiting for it, once; later outcomes (of registrations the page
  // asked for more than once) find nobody waiting.
  if (waiting_.empty()) return;
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(deviceToken_)),
          waiting_.take());
}

void PushNotification::didFailToRegisterForRemoteNotificationsWithError(const base::Error&) {
  if (waiting_.empty()) return;
  error(PluginResult::resultWithStatus(CommandStatus::Error), waiting_.take());
}

void PushNotification::notificationReceived() {
  if (!notificationMessage_) return;
  base::Result<std::string> json = container::json::JSONString(base::Value(notificationMessage_));
  notificationMessage_.reset();
  if (!json.ok()) return;
  std::string script =
      context().resources()->getPushFunction("Normal") + "(" + json.value() + ");";
  container::containerLog("notificationReceived:" + script);
  writeAfterOneSecond(script);
}

void PushNotification::writeAfterOneSecond(const std::string& script) {
  // Each notification has a timer of its own; fired ones are dropped when the next is made.
  std::erase_if(timers_, [](const auto& timer) { return !timer->isActive(); });
  timers_.push_back(context().mainRunLoop().postDelayed(
      platform::seconds(0.5), [this, script] { writeJavascript(script); }));
}

}  // namespace portico::plugins
