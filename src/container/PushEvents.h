#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/Error.h"
#include "base/Value.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/WeakFactory.h"
#include "sdk/push/api/PushFacade.h"

namespace portico::platform {
class Application;
class RunLoop;
struct Platform;
}  // namespace portico::platform

namespace portico::container {

class PageEventQueue;
class PluginHost;
class PushNotificationHandler;
struct ContainerPage;

// The launch-options key of the remote notification the application was launched with.
inline constexpr const char* kLaunchOptionsRemoteNotificationKey =
    "UIApplicationLaunchOptionsRemoteNotificationKey";

// The container's push handling: the push service (set up at launch when the settings say
// "UseRPush"), the device token, remote notifications, the push service's messages, and the
// page script kept for the push functions until a page has loaded. The push plug-in (service
// "com.portico.pushnotification") is told of tokens and remote notifications; the page is told
// through the "PushFunctionName" functions of the settings file, as page events (PageEventQueue:
// not waited for, and kept while no page is live). PorticoDelegate owns it and
// hands it the application's remote-notification calls and the page loads. Main thread only.
class PushEvents {
 public:
  // Push handling that talks to `push` (the inert facade when null), finds the push plug-in
  // through `plugins`, reads the settings of `page` and tells the page through `events`, all of
  // which outlive it; it observes `platform`'s notification center, reads its application's
  // state and delays on its main loop.
  PushEvents(std::shared_ptr<sdk::push::PushFacade> push, const platform::Platform& platform,
             PluginHost& plugins, const ContainerPage& page, PageEventQueue& events);
  ~PushEvents();
  PushEvents(const PushEvents&) = delete;
  PushEvents& operator=(const PushEvents&) = delete;

  // The launch: no page has loaded yet; with "UseRPush" the push service's messages are observed
  // (once) and the service is registered and set up with `launchOptions`; the remote
  // notification the application was launched with (when `launchOptions` has one) is kept as the
  // page script launchPushScript() makes. `launchOptions` may be null.
  void launch(const base::DictionaryRef& launchOptions);
  // A page has loaded: a kept script is handed over as a page event 0.5 s later, once (several
  // loads start several deliveries; the first takes the script). Messages from now on are page
  // events at once.
  void pageDidLoad();

  // The system gave the application its push device token: with "UseRPush" it goes to the push
  // service and its description text is kept in rpushToken; the push plug-in always gets it.
  void didRegisterForRemoteNotificationsWithDeviceToken(const base::Bytes& deviceToken);
  // Registration for remote notifications failed: without "UseRPush" the push plug-in is told.
  void didFailToRegisterForRemoteNotificationsWithError(const base::Error& error);
  // A remote notification arrived: to the push service with "UseRPush", logged when the
  // application is active, kept as launchNotification otherwise, and handed to the push plug-in.
  void didReceiveRemoteNotification(const base::DictionaryRef& userInfo);
  // A remote notification with a fetch handler: to the push service; `completionHandler` gets
  // the fetch result 1 (no new data).
  void didReceiveRemoteNotificationFetchCompletionHandler(
      const base::DictionaryRef& userInfo, const std::function<void(int)>& completionHandler);
  // A message of the push service: its user info, as JSON, goes to the page's "Normal" push
  // function as a page event (kept in order while no page is live) once a page has loaded since
  // launch, else to the "Close" function after the first page load (replacing a message kept
  // before).
  void networkDidReceiveMessage(const platform::Notification& notification);
  // The page script for the remote notification the application was launched with: the "Close"
  // push function called with the notification as an object literal.
  std::string launchPushScript(const base::DictionaryRef& notification) const;

  // The push service: the facade given, or the inert one.
  const std::shared_ptr<sdk::push::PushFacade>& push() const { return push_; }
  // The description text of the device token ("<...>") kept with "UseRPush"; empty when none
  // came.
  const std::string& rpushToken() const { return rpushToken_; }
  void setRpushToken(std::string token) { rpushToken_ = std::move(token); }
  // The last remote notification that arrived while the application was not active.
  const base::DictionaryRef& launchNotification() const { return launchNotification_; }
  void setLaunchNotification(base::DictionaryRef n) { launchNotification_ = std::move(n); }
  // The page script kept until the next page load; empty when none.
  const std::string& pushNotificationString() const { return pushNotificationString_; }
  void setPushNotificationString(std::string script) {
    pushNotificationString_ = std::move(script);
  }

 private:
  // The push plug-in as a push handler, or null.
  PushNotificationHandler* pushNotificationPlugin();

  std::shared_ptr<sdk::push::PushFacade> push_;
  std::shared_ptr<platform::NotificationCenter> notificationCenter_;
  std::shared_ptr<platform::RunLoop> mainRunLoop_;
  std::shared_ptr<platform::Application> application_;
  PluginHost& plugins_;
  const ContainerPage& page_;
  PageEventQueue& events_;
  platform::ObserverToken messageObservation_;
  bool pageLoaded_ = false;
  base::DictionaryRef launchNotification_;
  std::string pushNotificationString_;
  std::string rpushToken_;
  // The pending 0.5 s deliveries of a kept script.
  platform::WeakFactory<PushEvents> deliveries_{this};
};

}  // namespace portico::container
