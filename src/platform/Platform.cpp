#include "platform/Platform.h"

#include "base/Exception.h"

namespace portico::platform {
namespace {
std::unique_ptr<Platform>& installed() {
  static std::unique_ptr<Platform> p;
  return p;
}
}  // namespace

Platform& current() {
  PORTICO_CHECK(installed() != nullptr);
  return *installed();
}

bool hasCurrent() { return installed() != nullptr; }

std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform) {
  std::swap(installed(), platform);
  return platform;
}

}  // namespace portico::platform
