#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/ServicePlugins.h"
#include "plugins/social/PendingCall.h"

namespace portico::platform {
class Timer;
}

namespace portico::plugins {

// The page's side of remote notifications (service "com.portico.pushnotification"): the page asks
// for registration ("registerAPN") and for the device token ("getDeviceToken"), and the container
// hands the plug-in the registration outcome, answered to the last stored callback id, and each
// received notification, which it passes to the page's "Normal" push function 0.5 s later. A
// later call replaces the one waiting (which then stays unanswered), and a call answered is
// waiting no more: no call gets two answers. The waiting call is dropped when the document that
// made it ends. Notifications go to whatever page shows. Main thread only.
class PushNotification : public container::PTPlugin, public container::PushNotificationHandler {
 public:
  explicit PushNotification(const container::PluginContext& context);
  ~PushNotification() override;

  // Page actions.
  void getDeviceToken(base::Array& arguments, base::Dictionary& options);
  void registerAPN(base::Array& arguments, base::Dictionary& options);
  void unregisterAPN(base::Array& arguments, base::Dictionary& options);

  // PushNotificationHandler.
  void didRegisterForRemoteNotificationsWithDeviceToken(const base::Bytes& deviceToken) override;
  void didFailToRegisterForRemoteNotificationsWithError(const base::Error& error) override;
  void setNotificationMessage(const base::DictionaryRef& notification) override {
    notificationMessage_ = notification;
  }
  void notificationReceived() override;

  // The device token's description text without "<" and ">" (the spaces stay).
  static std::string tokenText(const base::Bytes& deviceToken);

  // The call waiting for the registration outcome; empty when none waits.
  const std::string& callbackId() const { return waiting_.id(); }
  const std::string& deviceToken() const { return deviceToken_; }

 private:
  void writeAfterOneSecond(const std::string& script);

  social::PendingCall waiting_;
  std::string deviceToken_;  // empty until the first successful registration
  base::DictionaryRef notificationMessage_;
  std::vector<std::unique_ptr<platform::Timer>> timers_;
};

}  // namespace portico::plugins
