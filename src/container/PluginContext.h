#pragma once

#include <memory>

#include "base/Value.h"
#include "container/Services.h"
#include "platform/Platform.h"

namespace portico::platform {
class ViewController;
}

namespace portico::container {

class ContainerResources;
class PageDocuments;
class PluginHost;
class ReplySlots;

// Everything a plug-in reaches outside itself, handed to its constructor by the container (through
// PluginRegistry's factory): its web view, its settings, the process's platform services, the
// container's resources, reply slots and host interface, its view controller, and the SDK facades
// installed. A plug-in takes its services from here and nowhere else. Copyable; holds shared
// references. Main thread only.
struct PluginContext {
  // The web view the plug-in answers in; null for a plug-in made outside a container.
  std::shared_ptr<platform::WebView> webView;
  // The settings file's entry under the plug-in's class name; null when there is none.
  base::DictionaryRef settings;
  // The platform services the process runs with (main run loop, notification center, sandbox,
  // bundle, reachability, ...).
  platform::Platform platform;
  // The container that made the plug-in, through what plug-ins may ask of it; empty outside a
  // container.
  std::weak_ptr<PluginHost> host;
  // The view controller plug-in screens are presented on (PTPlugin::appViewController); null
  // when the container has none yet.
  std::shared_ptr<platform::ViewController> viewController;
  // The SDK facades plug-ins may use; null slots are SDKs not installed.
  Services services;
  // The bundle, home and settings-file helpers the container made at launch; a plug-in made
  // outside a container gets ones of `platform` from resources().
  std::shared_ptr<const ContainerResources> containerResources;
  // The documents the web view shows, which the work a plug-in starts for a call is tied to
  // (PTPlugin::tieToCaller); null outside a container that tracks them (nothing is then tied).
  std::shared_ptr<PageDocuments> documents;
  // The slots plug-ins park in while they wait for a reply from another application; empty
  // outside a container. Weak: a slot holds the plug-in that parked in it.
  std::weak_ptr<ReplySlots> replySlots;

  // The main run loop, the notification center, the application's home and its bundle. The
  // container always supplies them; calling one that is missing is a fault of the caller that made
  // the context.
  platform::RunLoop& mainRunLoop() const;
  platform::NotificationCenter& notificationCenter() const;
  platform::Sandbox& sandbox() const;
  platform::Bundle& bundle() const;
  // `containerResources`, or, for a context made without them, new resources of `platform`
  // without launch settings. Never null.
  std::shared_ptr<const ContainerResources> resources() const;
};

}  // namespace portico::container
