/*
 * Turns the shell's lifecycle callbacks into handler calls followed by platform notifications.
 * install() fills one delegate with closures built by a local helper, adds the two token callbacks
 * as given, and hands it to the application. When a lifecycle closure fires, it calls its handler
 * on this object if that still exists, then posts through the notification center. Becoming active
 * and entering the background send the page a script through events_, termination clears temporary
 * files, and the other handlers are empty.
 */
#include "container/AppLifecycle.h"

#include <utility>

#include "container/ContainerPage.h"
#include "container/ContainerResources.h"
#include "container/PageEventQueue.h"
#include "container/PageEvents.h"
#include "platform/Platform.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/ui/Application.h"

namespace portico::container {

AppLifecycle::AppLifecycle(const platform::Platform& platform, const ContainerPage& page,
                           PageEventQueue& events)
    : application_(platform.application),
      notificationCenter_(platform.notificationCenter),
      page_(page),
      events_(events) {}

AppLifecycle::~AppLifecycle() = default;

void AppLifecycle::install(TokenHandlers tokens) {
  // The delegate can outlive this object, so its closures hold it weakly; a plain this would
  // dangle. The center is held strongly, so it can still be posted to then.
  std::weak_ptr<AppLifecycle> weak = alive_.weak();
  std::shared_ptr<platform::NotificationCenter> center = notificationCenter_;
  // The handler runs first, then the notification goes out, as the phone platform does.
  auto forward = [weak, center](void (AppLifecycle::*handler)(), const char* notification) {
    // The notification name is captured as a pointer, not copied: whatever is passed to forward
    // must live as long as the delegate.
    return [weak, center, handler, notification] {
      if (auto self = weak.lock()) ((*self).*handler)();
      center->post(notification);
    };
  };
  platform::ApplicationDelegate delegate;
  delegate.applicationDidBecomeActive = forward(&AppLifecycle::applicationDidBecomeActive,
                                                platform::kApplicationDidBecomeActiveNotification);
  delegate.applicationWillResignActive =
      forward(&AppLifecycle::applicationWillResignActive,
              platform::kApplicationWillResignActiveNotification);
  delegate.applicationDidEnterBackground =
      forward(&AppLifecycle::applicationDidEnterBackground,
              platform::kApplicationDidEnterBackgroundNotification);
  delegate.applicationWillEnterForeground =
      forward(&AppLifecycle::applicationWillEnterForeground,
              platform::kApplicationWillEnterForegroundNotification);
  delegate.applicationWillTerminate = forward(&AppLifecycle::applicationWillTerminate,
                                              platform::kApplicationWillTerminateNotification);
  delegate.applicationDidReceiveMemoryWarning =
      forward(&AppLifecycle::applicationDidReceiveMemoryWarning,
              platform::kApplicationDidReceiveMemoryWarningNotification);
  // These bypass forward: no notification follows them, and they run even after this object has
  // gone, so their captures must allow for that.
  delegate.didRegisterForRemoteNotificationsWithDeviceToken = std::move(tokens.didRegister);
  delegate.didFailToRegisterForRemoteNotificationsWithError = std::move(tokens.didFail);
  application_->setDelegate(std::move(delegate));
}

// The page's answers to the lifecycle scripts mean nothing to the container: they are not
// waited for, so a busy page holds up neither the change nor the notification after it.

void AppLifecycle::applicationDidBecomeActive() { events_.deliver(PageEvents::kResumeScript); }

void AppLifecycle::applicationDidEnterBackground() { events_.deliver(PageEvents::kPauseScript); }

void AppLifecycle::applicationWillTerminate() { page_.resources->clearTemporaryDirectory(); }

}  // namespace portico::container
