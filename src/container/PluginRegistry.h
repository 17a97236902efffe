#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "container/PluginContext.h"

namespace portico::container {

class PTPlugin;

// The plug-in classes the container can make, by class name (the names the settings file's
// "Plugins" map points to). Each module registers its classes in one explicit list function
// (registerContainerPlugins for the container's own); the application merges the lists into the
// registry it hands to the container. Main thread only.
class PluginRegistry {
 public:
  // Makes one plug-in with `context` (its web view, its settings — the settings file's entry under
  // the class name, or null —, the platform services, the container and the SDK facades). May
  // return null when the plug-in cannot be made.
  using Factory = std::function<std::shared_ptr<PTPlugin>(const PluginContext& context)>;

  // Registers (or replaces) the class `className`.
  void registerClass(std::string className, Factory factory);
  // Registers T, made with T(context).
  template <typename T>
  void registerClass(std::string className) {
    registerClass(std::move(className),
                  [](const PluginContext& context) { return std::make_shared<T>(context); });
  }

  // The factory of `className` (exact name), or null.
  const Factory* find(std::string_view className) const;
  bool contains(std::string_view className) const { return find(className) != nullptr; }

 private:
  std::map<std::string, Factory, std::less<>> factories_;
};

// Registers the container's own plug-in classes ("Properties", "PTDebugConsole",
// "PTSplashScreen"; see ContainerPlugins.h).
void registerContainerPlugins(PluginRegistry& registry);

}  // namespace portico::container
