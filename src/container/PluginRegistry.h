#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform {
class WebView;
}

namespace portico::container {

class PTPlugin;

// The plug-in classes the container can make, by class name (the names the settings file's
// "Plugins" map points to). Each module registers its classes in one explicit list function
// (registerContainerPlugins for the container's own); the application merges the lists into the
// registry it hands to the container. Main thread only.
class PluginRegistry {
 public:
  // Makes one plug-in for the web view; `settings` is the settings file's entry under the class
  // name, or null when there is none. May return null when the plug-in cannot be made.
  using Factory = std::function<std::shared_ptr<PTPlugin>(
      std::shared_ptr<platform::WebView> webView, base::DictionaryRef settings)>;

  // Registers (or replaces) the class `className`.
  void registerClass(std::string className, Factory factory);
  // Registers T, made with T(webView, settings).
  template <typename T>
  void registerClass(std::string className) {
    registerClass(std::move(className),
                  [](std::shared_ptr<platform::WebView> webView, base::DictionaryRef settings) {
                    return std::make_shared<T>(std::move(webView), std::move(settings));
                  });
  }

  // The factory of `className` (exact name), or null.
  const Factory* find(std::string_view className) const;
  bool contains(std::string_view className) const { return find(className) != nullptr; }

 private:
  std::map<std::string, Factory, std::less<>> factories_;
};

// Registers the container's own plug-in classes.
void registerContainerPlugins(PluginRegistry& registry);

}  // namespace portico::container
