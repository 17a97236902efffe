// The network watch of ZuzurivOAuth during a browser or web-view login.
#include "platform/runloop/RunLoop.h"
#include "platform/ui/AlertView.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"
#include "sdk/koko_openapi/net/ZZOSDKReachability.h"

namespace portico::sdk::koko_openapi {

// The old watch is stopped while reachHost_ still points to its host, because the observer is
// registered under that pointer. False tells the caller to treat the network as missing; an
// unreachable host returns before a timer or observer exists.
bool ZuzurivOAuth::StartNotifyNetWork() {
  StopNotifyNetWork();
  reachHost_.reset();
  reachHost_ =
      ZZOSDKReachability::reachabilityWithHostName(context_.reachabilityServices(), redirectURI_);
  if (!reachHost_ || reachHost_->currentReachabilityStatus() == kZZOSDKNotReachable) return false;
  std::weak_ptr<ZuzurivOAuth> weak = weak_from_this();
  timer_ = context_.services().mainRunLoop->repeating(std::chrono::seconds(1), [weak] {
    if (auto self = weak.lock()) self->onNetworkTimer();
  });
  platform::NotificationCenter& center = *context_.services().notificationCenter;
  // Removing first keeps a single registration for this host, so one change is not handled twice.
  center.removeObserver(this, kZZOSDKReachabilityChangedNotification, reachHost_.get());
  center.addObserver(this, kZZOSDKReachabilityChangedNotification, reachHost_.get(),
                     [weak](const platform::Notification&) {
                       if (auto self = weak.lock()) self->reachabilityChanged();
                     });
  return reachHost_->startNotifier();
}

void ZuzurivOAuth::StopNotifyNetWork() {
  // reachHost_ itself is kept, so calling this again, or before any start, does no harm.
  timer_.reset();
  if (reachHost_) {
    context_.services().notificationCenter->removeObserver(
        this, kZZOSDKReachabilityChangedNotification, reachHost_.get());
  }
}

void ZuzurivOAuth::onNetworkTimer() {
  // The timer keeps running: the alert comes back every second while the network is away.
  if (reachHost_ && reachHost_->currentReachabilityStatus() == kZZOSDKNotReachable) {
    showNetworkAlert();
  }
}

// A reported loss ends the watch before the alert, so the timer does not repeat it. The timer's
// own check leaves the watch running.
void ZuzurivOAuth::reachabilityChanged() {
  if (reachHost_ && reachHost_->currentReachabilityStatus() == kZZOSDKNotReachable) {
    StopNotifyNetWork();
    showNetworkAlert();
  }
}

void ZuzurivOAuth::showNetworkAlert() { showAlert("网络错误", "网络连接不可用。", "我知道啦"); }

}  // namespace portico::sdk::koko_openapi
