#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/Reachability.h"
#include "container/ServicePlugins.h"
#include "platform/notification/NotificationCenter.h"

namespace portico::platform {
class Timer;
class WebView;
}  // namespace portico::platform

namespace portico::plugins {

// Keeps the page informed of the network connection: it sets the page property
// "navigator.network.connection.type" to a W3C connection type ("none", "wifi", "2g",
// "unknown") and fires the document events 'online' and 'offline'. It has no page action: the
// container makes it (service "com.portico.connection") when it describes the device to a page,
// and from then on it follows reachability changes by itself. Each change goes to the page as one
// of the container's page events (PluginHost::deliverPageEvent): kept until a page has loaded and
// run it, once, in order with the others. While the application is in the background it stops
// watching, so nothing is written to the page; back in the foreground it writes the type and an
// online/offline event at once. Main thread only.
class PTConnection : public container::PTPlugin, public container::ConnectionTypeSource {
 public:
  // Starts watching the internet connection and writes the online/offline event 1.0 s later.
  explicit PTConnection(const container::PluginContext& context);
  ~PTConnection() override;

  // The current connection type; "none" until the first reachability reading.
  const std::string& connectionType() const override { return connectionType_; }

  // "none", "wifi" or "2g" for the statuses, "unknown" for any other value.
  static std::string w3cConnectionTypeFor(container::NetworkStatus status);
  // True for "2g", "3g" and "4g".
  static bool isCellularConnection(std::string_view type);

  // A reachability change notification: followed when it comes from a Reachability, ignored
  // otherwise.
  void updateConnectionType(const platform::Notification& notification);
  // Takes the type from `reachability` (kept when null), then writes the type script and the
  // online/offline event.
  void updateReachability(container::Reachability* reachability);
  // Writes 'online' when the internet can be reached (Wi-Fi or cellular), 'offline' otherwise.
  void updateOnlineStatus();
  // The application went to the background: stop watching.
  void onPause();
  // The application comes back to the foreground: watch again and tell the page at once.
  void onResume();

  // The internet reachability the plug-in watches; null when the platform has none.
  container::Reachability* internetReach() const { return internetReach_.get(); }

 private:
  void prepare();
  // Hands `script` to the page through the container's page events (to the page shown, outside a
  // container).
  void tellPage(std::string script);

  std::string connectionType_;
  std::unique_ptr<container::Reachability> internetReach_;
  std::unique_ptr<platform::Timer> onlineStatusTimer_;
  platform::ObserverToken reachabilityObserver_;
  platform::ObserverToken pauseObserver_;
  platform::ObserverToken resumeObserver_;
};

}  // namespace portico::plugins
