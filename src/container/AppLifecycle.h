#pragma once

#include <functional>
#include <memory>

#include "base/Error.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {
class Application;
class NotificationCenter;
struct Platform;
}  // namespace portico::platform

namespace portico::container {

class PageEventQueue;
struct ContainerPage;

// The application's lifecycle as the container sees it: it makes itself the platform
// application's delegate, and each lifecycle call of the shell runs the matching handler below
// and then posts the platform's notification of the same name (platform::kApplication...
// Notification), which plug-ins observe. The page hears of becoming active and of going to the
// background; termination empties the application's temporary folder. PorticoDelegate owns it
// and installs it first thing at launch. Main thread only.
class AppLifecycle {
 public:
  // The device-token outcomes the platform reports through the same delegate; either may be
  // empty (the outcome is then dropped).
  struct TokenHandlers {
    std::function<void(const base::Bytes& deviceToken)> didRegister;
    std::function<void(const base::Error& error)> didFail;
  };

  // Lifecycle handling of `platform`'s application and notification center, telling the page
  // its events through `events` (see PageEventQueue); `page` gives the resources. Both outlive it.
  AppLifecycle(const platform::Platform& platform, const ContainerPage& page,
               PageEventQueue& events);
  ~AppLifecycle();
  AppLifecycle(const AppLifecycle&) = delete;
  AppLifecycle& operator=(const AppLifecycle&) = delete;

  // Makes this object the platform application's delegate, handing the token outcomes to
  // `tokens`. Calls that come after this object is gone only post their notifications.
  void install(TokenHandlers tokens);

  // Tells the page "Portico.fireDocumentEvent('resume');" (a page event: see PageEventQueue).
  void applicationDidBecomeActive();
  void applicationWillResignActive() {}
  // Tells the page "Portico.fireDocumentEvent('pause');" (a page event).
  void applicationDidEnterBackground();
  void applicationWillEnterForeground() {}
  // Empties the application's temporary folder (ContainerResources::clearTemporaryDirectory).
  void applicationWillTerminate();
  void applicationDidReceiveMemoryWarning() {}

 private:
  std::shared_ptr<platform::Application> application_;
  std::shared_ptr<platform::NotificationCenter> notificationCenter_;
  const ContainerPage& page_;
  PageEventQueue& events_;
  platform::WeakFactory<AppLifecycle> alive_{this};
};

}  // namespace portico::container
