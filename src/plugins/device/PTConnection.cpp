#include "plugins/device/PTConnection.h"

#include "container/PageEvents.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Application.h"

namespace portico::plugins {
namespace {

using container::NetworkStatus;
using container::Reachability;

constexpr double kOnlineStatusDelaySeconds = 1.0;

}  // namespace

PTConnection::PTConnection(const container::PluginContext& context)
    : PTPlugin(context), connectionType_("none") {
  prepare();
  platform::NotificationCenter& center = context.notificationCenter();
  pauseObserver_ = center.addObserver(platform::kApplicationDidEnterBackgroundNotification, nullptr,
                                      [this](const platform::Notification&) { onPause(); });
  resumeObserver_ =
      center.addObserver(platform::kApplicationWillEnterForegroundNotification, nullptr,
                         [this](const platform::Notification&) { onResume(); });
}

PTConnection::~PTConnection() {
  // The observers and the timer go with their handles; the reachability stops its notifier.
  onlineStatusTimer_.reset();
  reachabilityObserver_.remove();
  internetReach_.reset();
}

void PTConnection::prepare() {
  reachabilityObserver_ = context().notificationCenter().addObserver(
      container::kReachabilityChangedNotification, nullptr,
      [this](const platform::Notification& n) { updateConnectionType(n); });
  internetReach_ = Reachability::reachabilityForInternetConnection(context().platform);
  if (internetReach_) {
    // Without a watch the type stays as first read; the page still gets it at once.
    (void)internetReach_->startNotifier();
    connectionType_ = w3cConnectionTypeFor(internetReach_->currentReachabilityStatus());
  }
  onlineStatusTimer_ = context().mainRunLoop().postDelayed(
      platform::seconds(kOnlineStatusDelaySeconds), [this] { updateOnlineStatus(); });
}

std::string PTConnection::w3cConnectionTypeFor(NetworkStatus status) {
  switch (status) {
    case NetworkStatus::NotReachable:
      return "none";
    case NetworkStatus::ReachableViaWiFi:
      return "wifi";
    case NetworkStatus::ReachableViaWWAN:
      // Every cellular connection is reported as 2G: the platform does not tell which.
      return "2g";
  }
  return "unknown";
}

bool PTConnection::isCellularConnection(std::string_view type) {
  return type == "2g" || type == "3g" || type == "4g";
}

void PTConnection::updateConnectionType(const platform::Notification& notification) {
  if (Reachability* reachability = Reachability::fromNotificationObject(notification.object)) {
    updateReachability(reachability);
  }
}

void PTConnection::updateReachability(Reachability* reachability) {
  if (reachability != nullptr) {
    connectionType_ = w3cConnectionTypeFor(reachability->currentReachabilityStatus());
  }
  // The bridge script makes navigator.network; a page without it is left alone.
  tellPage(
      "if (navigator.network && navigator.network.connection) "
      "navigator.network.connection.type = '" +
      connectionType_ + "';");
  updateOnlineStatus();
}

void PTConnection::updateOnlineStatus() {
  NetworkStatus status =
      internetReach_ ? internetReach_->currentReachabilityStatus() : NetworkStatus::NotReachable;
  if (status == NetworkStatus::ReachableViaWiFi || status == NetworkStatus::ReachableViaWWAN) {
    tellPage(container::PageEvents::documentEventScript("online"));
  } else {
    tellPage(container::PageEvents::documentEventScript("offline"));
  }
}

void PTConnection::tellPage(std::string script) {
  // The container keeps the change until a loaded page has run it, in order with its own events;
  // outside a container it goes to whatever page shows.
  if (std::shared_ptr<container::PluginHost> host = context().host.lock()) {
    host->deliverPageEvent(std::move(script));
  } else {
    writeJavascript(script);
  }
}

void PTConnection::onPause() {
  if (internetReach_) internetReach_->stopNotifier();
}

void PTConnection::onResume() {
  // As at creation: without a watch the type is still written below.
  if (internetReach_) (void)internetReach_->startNotifier();
  updateReachability(internetReach_.get());
}

}  // namespace portico::plugins
