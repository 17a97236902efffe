#pragma once

#include <filesystem>
#include <memory>

namespace portico::platform {
class Clock;
class RunLoop;
namespace net {
class URLLoader;
}
}  // namespace portico::platform

namespace portico::services::startad {

// The platform services the start-up advertisement works with: the main run loop (where its
// loads report), the URL loader (the application's, so that the container's whitelist hook sees
// every request), the wall clock and the application's caches folder (the database and the
// images). Copyable; holds shared references.
struct StartAdServices {
  std::shared_ptr<platform::RunLoop> mainRunLoop;
  std::shared_ptr<platform::net::URLLoader> urlLoader;
  std::shared_ptr<platform::Clock> clock;
  std::filesystem::path cachesDirectory;
};

}  // namespace portico::services::startad
