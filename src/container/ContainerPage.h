#pragma once

#include <memory>

namespace portico::platform {
class WebView;
}

namespace portico::container {

class ContainerResources;

// The page side of a container: the web view it shows and the resources it runs with. The
// delegate owns one and fills it (a subclass may set the web view before launch; launch makes
// the view when none is set and remakes the resources with the settings it read); the objects
// that talk to the page for the delegate (AppLifecycle, PushEvents, PageLoadEvents) read it
// through a reference and never outlive the delegate. Main thread only.
struct ContainerPage {
  // The container's web view; null before launch makes it.
  std::shared_ptr<platform::WebView> webView;
  // The bundle and settings helpers; never null.
  std::shared_ptr<const ContainerResources> resources;
};

}  // namespace portico::container
