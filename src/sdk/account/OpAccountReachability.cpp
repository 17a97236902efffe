/*
 * Turns the raw flags of a platform reachability target into a status value and into change
 * notifications. The four factories all end in wrap and differ in the target they ask for and in
 * the localWiFi mark, which later picks one of two readings of the same flags. Status questions
 * read the flags afresh each time, so they work whether or not a notifier runs. The notifier adds
 * a callback on the same target, and scheduled_ pairs its start with its stop.
 */
#include "sdk/account/OpAccountReachability.h"

#include "platform/net/Reachability.h"
#include "platform/notification/NotificationCenter.h"

namespace portico::sdk::account {

namespace net = platform::net;

namespace {

std::unique_ptr<OpAccountReachability> wrap(
    base::Result<std::unique_ptr<net::ReachabilityTarget>> target, bool localWiFi) {
  // A failed result and a successful one holding a null pointer both give null, so a constructed
  // object has a target and the other methods use target_ unchecked.
  if (!target.ok() || !*target) return nullptr;
  return std::make_unique<OpAccountReachability>(std::move(*target), localWiFi);
}

}  // namespace

std::unique_ptr<OpAccountReachability> OpAccountReachability::reachabilityWithHostName(
    net::ReachabilityProvider& provider, std::string_view hostName) {
  return wrap(provider.createWithName(hostName), false);
}

std::unique_ptr<OpAccountReachability> OpAccountReachability::reachabilityWithAddress(
    net::ReachabilityProvider& provider, const net::SocketAddress& address) {
  return wrap(provider.createWithAddress(address), false);
}

std::unique_ptr<OpAccountReachability> OpAccountReachability::reachabilityForInternetConnection(
    net::ReachabilityProvider& provider) {
  return reachabilityWithAddress(provider, net::internetReachabilityAddress());
}

std::unique_ptr<OpAccountReachability> OpAccountReachability::reachabilityForLocalWiFi(
    net::ReachabilityProvider& provider) {
  return wrap(provider.createWithAddress(net::localWiFiReachabilityAddress()), true);
}

OpAccountReachability::OpAccountReachability(std::unique_ptr<net::ReachabilityTarget> target,
                                             bool localWiFi)
    : target_(std::move(target)), localWiFi_(localWiFi) {}

// The target's callback holds a bare this, so the watch has to end before the members go.
OpAccountReachability::~OpAccountReachability() { stopNotifier(); }

bool OpAccountReachability::startNotifier(platform::RunLoop& loop,
                                          std::shared_ptr<platform::NotificationCenter> center) {
  std::weak_ptr<platform::NotificationCenter> weakCenter = center;
  // The callback is set before scheduling, so no change can arrive without a handler. It holds the
  // center weakly: once the center is gone, changes are dropped. The new flags are not passed on;
  // an observer asks the sender for its status.
  bool set = target_
                 ->setCallback([this, weakCenter](uint32_t) {
                   if (auto posting = weakCenter.lock()) {
                     posting->post(kOpAccountNetworkReachabilityChangedNotification, this);
                   }
                 })
                 .ok();
  if (!set) return false;
  scheduled_ = target_->scheduleWithRunLoop(loop).ok();
  return scheduled_;
}

void OpAccountReachability::stopNotifier() {
  // Makes a second stop, or a stop after a failed start, do nothing.
  if (!scheduled_) return;
  target_->unscheduleFromRunLoop();
  scheduled_ = false;
}

OpAccountReachability::Status OpAccountReachability::currentReachabilityStatus() const {
  base::Result<uint32_t> flags = target_->flags();
  if (!flags.ok()) return kNotReachable;
  return localWiFi_ ? localWiFiStatusForFlags(*flags) : networkStatusForFlags(*flags);
}

bool OpAccountReachability::connectionRequired() const {
  base::Result<uint32_t> flags = target_->flags();
  return flags.ok() && net::reachabilityState(*flags).connectionRequired;
}

OpAccountReachability::Status OpAccountReachability::networkStatusForFlags(uint32_t flags) {
  switch (net::reachabilityState(flags).route) {
    case net::ReachabilityState::Route::kWiFi:
      return kReachableViaWiFi;
    case net::ReachabilityState::Route::kWWAN:
      return kReachableViaWWAN;
    case net::ReachabilityState::Route::kNone:
      break;
  }
  return kNotReachable;
}

OpAccountReachability::Status OpAccountReachability::localWiFiStatusForFlags(uint32_t flags) {
  // The route is ignored here: a target routed over Wi-Fi but without the localWiFi mark still
  // counts as not reachable.
  return net::reachabilityState(flags).localWiFi ? kReachableViaWiFi : kNotReachable;
}

}  // namespace portico::sdk::account
