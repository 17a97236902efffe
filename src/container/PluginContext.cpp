/*
 * Turns the context's nullable platform pointers into references, checking each before it is
 * dereferenced, and falls back to new resources when the context carries none.
 */
#include "container/PluginContext.h"

#include "base/Exception.h"
#include "container/ContainerResources.h"

namespace portico::container {

platform::RunLoop& PluginContext::mainRunLoop() const {
  PORTICO_CHECK(platform.mainRunLoop != nullptr);
  return *platform.mainRunLoop;
}

platform::NotificationCenter& PluginContext::notificationCenter() const {
  PORTICO_CHECK(platform.notificationCenter != nullptr);
  return *platform.notificationCenter;
}

platform::Sandbox& PluginContext::sandbox() const {
  PORTICO_CHECK(platform.sandbox != nullptr);
  return *platform.sandbox;
}

platform::Bundle& PluginContext::bundle() const {
  PORTICO_CHECK(platform.bundle != nullptr);
  return *platform.bundle;
}

std::shared_ptr<const ContainerResources> PluginContext::resources() const {
  if (containerResources) return containerResources;
  // The new object is not stored in the context, so each such call returns a different instance.
  return std::make_shared<const ContainerResources>(platform);
}

}  // namespace portico::container
