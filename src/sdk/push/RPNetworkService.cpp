/*
 * Watches the network and keeps the push session in step with it. RPReachability wraps a platform
 * target, turns its flags into small status numbers and posts a notification when they change.
 * RPNetworkService owns the session and one such watcher; on a notification it closes the session
 * and sets it up again if a network is there. The notifications travel through the client's
 * private center, which must exist before the service is made.
 */
#include "sdk/push/RPNetworkService.h"

#include "platform/net/Reachability.h"
#include "sdk/push/RPClient.h"
#include "sdk/push/RPSession.h"
#include "sdk/push/RPUserDefaults.h"

namespace portico::sdk::push {

namespace net = platform::net;

// Gives 1 for Wi-Fi, 2 for the mobile network and 0 for no route; trySetupSession() relies on 0
// meaning that there is no network.
int RPReachability::networkStatusForFlags(uint32_t flags) {
  switch (net::reachabilityState(flags).route) {
    case net::ReachabilityState::Route::kWiFi:
      return 1;
    case net::ReachabilityState::Route::kWWAN:
      return 2;
    case net::ReachabilityState::Route::kNone:
      break;
  }
  return 0;
}

int RPReachability::localWiFiStatusForFlags(uint32_t flags) {
  return net::reachabilityState(flags).localWiFi ? 1 : 0;
}

RPReachability::RPReachability(std::unique_ptr<net::ReachabilityTarget> target)
    : target_(std::move(target)) {}

RPReachability::~RPReachability() { stopNotifier(); }

// Returns null when the platform cannot make the target, so callers must check. An object that is
// returned holds a target, which the status methods use without a check.
std::unique_ptr<RPReachability> RPReachability::reachabilityWithHostName(
    net::ReachabilityProvider& provider, std::string_view hostName) {
  auto target = provider.createWithName(hostName);
  if (!target.ok()) return nullptr;
  return std::unique_ptr<RPReachability>(new RPReachability(std::move(*target)));
}

std::unique_ptr<RPReachability> RPReachability::reachabilityWithAddress(
    net::ReachabilityProvider& provider, const net::SocketAddress& address) {
  auto target = provider.createWithAddress(address);
  if (!target.ok()) return nullptr;
  return std::unique_ptr<RPReachability>(new RPReachability(std::move(*target)));
}

std::unique_ptr<RPReachability> RPReachability::reachabilityForInternetConnection(
    net::ReachabilityProvider& provider) {
  return reachabilityWithAddress(provider, net::internetReachabilityAddress());
}

std::unique_ptr<RPReachability> RPReachability::reachabilityForLocalWiFi(
    net::ReachabilityProvider& provider) {
  auto reachability = reachabilityWithAddress(provider, net::localWiFiReachabilityAddress());
  // Switches currentReachabilityStatus() to the local Wi-Fi reading, where the result is 0 or 1
  // and never 2.
  if (reachability) reachability->localWiFi_ = true;
  return reachability;
}

// The callback holds plain pointers to this object and the center, so the center must stay alive
// until stopNotifier(), which the destructor calls. It is set before scheduling, so that the first
// change already finds it.
bool RPReachability::startNotifier(platform::RunLoop& loop, platform::NotificationCenter& center) {
  platform::NotificationCenter* centre = &center;
  if (!target_
           ->setCallback([this, centre](uint32_t) {
             centre->post(kRPNetworkReachabilityChangedNotification, this);
           })
           .ok()) {
    return false;
  }
  return target_->scheduleWithRunLoop(loop).ok();
}

void RPReachability::stopNotifier() {
  if (!target_) return;
  target_->unscheduleFromRunLoop();
}

int RPReachability::currentReachabilityStatus() {
  base::Result<uint32_t> flags = target_->flags();
  // Flags that cannot be read count as no network.
  if (!flags.ok()) return 0;
  return localWiFi_ ? localWiFiStatusForFlags(*flags) : networkStatusForFlags(*flags);
}

bool RPReachability::connectionRequired() {
  base::Result<uint32_t> flags = target_->flags();
  return flags.ok() && net::reachabilityState(*flags).connectionRequired;
}

RPNetworkService::RPNetworkService(RPClient& client) : client_(client) {
  // Made before the observer is added, since reachabilityChanged() uses session_ without a check.
  session_ = std::make_unique<RPSession>(client);
  if (platform::NotificationCenter* centre = client.clientNotificationCenter()) {
    observer_ =
        centre->addObserver(kRPNetworkReachabilityChangedNotification, nullptr,
                            [this](const platform::Notification&) { reachabilityChanged(); });
  }
  if (client.services().reachability) {
    internetReachability_ =
        RPReachability::reachabilityForInternetConnection(*client.services().reachability);
  }
  if (internetReachability_ && client.clientNotificationCenter()) {
    (void)internetReachability_->startNotifier(client.workerLoop(),
                                               *client.clientNotificationCenter());
  }
}

RPNetworkService::~RPNetworkService() {
  // The observer goes first, so that no notification can reach reachabilityChanged() while the
  // session is being taken down.
  observer_.remove();
  internetReachability_.reset();
  session_.reset();
}

int RPNetworkService::currentNetworkStatus() {
  return internetReachability_ ? internetReachability_->currentReachabilityStatus() : 0;
}

// Gives up without an error when the stored state is not verified or there is no network. Later
// tries come from a reachability change, the application becoming active or a device token
// arriving. It does not check whether the session is already up, so RPSession::setup() can be
// called repeatedly.
void RPNetworkService::trySetupSession() {
  RPUserDefaults* defaults = client_.userDefaults();
  if (defaults == nullptr || !defaults->verified()) return;
  if (currentNetworkStatus() == 0) return;
  session_->setup();
}

void RPNetworkService::reachabilityChanged() {
  // Closes on every change, even from Wi-Fi to mobile, as a connection belongs to the route it was
  // opened on. If the network is gone, the session stays closed until a later try.
  session_->close();
  trySetupSession();
}

}  // namespace portico::sdk::push
