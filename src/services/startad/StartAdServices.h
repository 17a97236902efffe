#pragma once

#include <filesystem>
#include <memory>

namespace portico::platform {
class Clock;
class NotificationCenter;
class RunLoop;
struct Platform;
namespace net {
class URLLoader;
}
}  // namespace portico::platform

namespace portico::services::startad {

// The platform services the start-up advertisement works with: the main run loop (where its
// loads report), the URL loader (the application's, so that the container's whitelist hook sees
// every request), the wall clock, the application's caches folder (the database and the images)
// and the notification center the launch manager, a page plug-in too, observes. Copyable; holds
// shared references.
struct StartAdServices {
  std::shared_ptr<platform::RunLoop> mainRunLoop;
  std::shared_ptr<platform::net::URLLoader> urlLoader;
  std::shared_ptr<platform::Clock> clock;
  std::filesystem::path cachesDirectory;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;

  // The services of an installed platform set, with the system clock.
  static StartAdServices from(const platform::Platform& platform);
};

}  // namespace portico::services::startad
