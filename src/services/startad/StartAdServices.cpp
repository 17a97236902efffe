/*
 * Gathers the advertisement's services from the platform set by sharing its pointers, except the
 * clock, which comes from the system.
 */
#include "services/startad/StartAdServices.h"

#include "platform/Platform.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/Sandbox.h"

namespace portico::services::startad {

StartAdServices StartAdServices::from(const platform::Platform& platform) {
  StartAdServices services;
  services.mainRunLoop = platform.mainRunLoop;
  services.urlLoader = platform.urlLoader;
  services.clock = platform::Clock::system();
  // The sandbox is dereferenced here, so it must be set in the platform.
  services.cachesDirectory = platform.sandbox->cachesDirectory();
  services.notificationCenter = platform.notificationCenter;
  return services;
}

}  // namespace portico::services::startad
