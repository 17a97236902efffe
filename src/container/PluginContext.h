#pragma once

#include <memory>

#include "base/Value.h"
#include "container/Services.h"
#include "platform/Platform.h"

namespace portico::platform {
class ViewController;
}

namespace portico::container {

class PorticoDelegate;

// Everything a plug-in reaches outside itself, handed to its constructor by the container (through
// PluginRegistry's factory): its web view, its settings, the process's platform services, the
// container and its view controller, and the SDK facades installed. A plug-in takes its services
// from here and nowhere else. Copyable; holds shared references. Main thread only.
struct PluginContext {
  // The web view the plug-in answers in; null for a plug-in made outside a container.
  std::shared_ptr<platform::WebView> webView;
  // The settings file's entry under the plug-in's class name; null when there is none.
  base::DictionaryRef settings;
  // The platform services the process runs with (main run loop, notification center, sandbox,
  // bundle, reachability, ...).
  platform::Platform platform;
  // The container that made the plug-in (PTPlugin::appDelegate); empty outside a container.
  std::weak_ptr<PorticoDelegate> appDelegate;
  // The view controller plug-in screens are presented on (PTPlugin::appViewController); null
  // when the container has none yet.
  std::shared_ptr<platform::ViewController> viewController;
  // The SDK facades plug-ins may use; null slots are SDKs not installed.
  Services services;

  // The main run loop, the notification center, the application's home and its bundle. The
  // container always supplies them; calling one that is missing is a fault of the caller that made
  // the context.
  platform::RunLoop& mainRunLoop() const;
  platform::NotificationCenter& notificationCenter() const;
  platform::Sandbox& sandbox() const;
  platform::Bundle& bundle() const;
};

}  // namespace portico::container
