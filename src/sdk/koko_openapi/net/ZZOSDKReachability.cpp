/*
 * Watches whether a host or address can be reached and reports it as unreachable, WiFi or WWAN. A
 * factory creates the target and sets key_, startNotifier puts a callback on the main run loop,
 * and each flags callback ends in a notification. Direct reads and the shared object's callbacks
 * both go through networkStatusForFlags, which reads the flags differently when key_ marks local
 * WiFi. ZZOSDKInternetStatus owns one shared object whose callbacks refresh a cached status.
 */
#include "sdk/koko_openapi/net/ZZOSDKReachability.h"

#include <cstring>

#include "platform/net/Reachability.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"

namespace portico::sdk::koko_openapi {

namespace net = platform::net;

namespace {
constexpr const char* kInternetKey = "ZZOSDKInternetConnection";
constexpr const char* kLocalWiFiKey = "ZZOSDKLocalWiFiConnection";
}  // namespace

ZZOSDKReachability::ZZOSDKReachability(const ZZOSDKReachabilityServices& services,
                                       std::unique_ptr<net::ReachabilityTarget> target)
    : services_(services), reachabilityRef_(std::move(target)) {}

// The callback set by startNotifier captures a raw this, so the target has to leave the run loop
// before the object is gone.
ZZOSDKReachability::~ZZOSDKReachability() { stopNotifier(); }

std::unique_ptr<ZZOSDKReachability> ZZOSDKReachability::reachabilityWithHostName(
    const ZZOSDKReachabilityServices& services, std::string_view hostName) {
  auto target = services.reachability->createWithName(hostName);
  if (!target.ok()) return nullptr;
  std::unique_ptr<ZZOSDKReachability> r(
      new ZZOSDKReachability(services, std::move(target).value()));
  r->key_ = std::string(hostName);
  return r;
}

std::unique_ptr<ZZOSDKReachability> ZZOSDKReachability::reachabilityWithAddress(
    const ZZOSDKReachabilityServices& services, uint32_t address) {
  // The address is read byte by byte as it lies in memory, so callers must pass it in network
  // order whatever the host's byte order; makeAddressKey reads it the same way.
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  auto target =
      services.reachability->createWithAddress(net::SocketAddress::ipv4(b[0], b[1], b[2], b[3]));
  if (!target.ok()) return nullptr;
  std::unique_ptr<ZZOSDKReachability> r(
      new ZZOSDKReachability(services, std::move(target).value()));
  r->key_ = makeAddressKey(address);
  return r;
}

std::unique_ptr<ZZOSDKReachability> ZZOSDKReachability::reachabilityForInternetConnection(
    const ZZOSDKReachabilityServices& services) {
  auto r = reachabilityWithAddress(services, 0);
  if (r) r->key_ = kInternetKey;
  return r;
}

std::unique_ptr<ZZOSDKReachability> ZZOSDKReachability::reachabilityForLocalWiFi(
    const ZZOSDKReachabilityServices& services) {
  const uint8_t bytes[4] = {169, 254, 0, 0};
  uint32_t address;
  std::memcpy(&address, bytes, 4);
  auto r = reachabilityWithAddress(services, address);
  // This key is more than a label: networkStatusForFlags compares against it to choose the local
  // WiFi rule.
  if (r) r->key_ = kLocalWiFiKey;
  return r;
}

std::string ZZOSDKReachability::makeAddressKey(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

uint32_t ZZOSDKInternetStatus::status() {
  if (shared_) return cached_;
  shared_ = ZZOSDKReachability::reachabilityForInternetConnection(services_);
  // A failed creation is not remembered, so the next call tries again.
  if (!shared_) return kZZOSDKNotReachable;
  // Set before the notifier starts, so that even the first callback updates the cache and posts
  // the public notification instead of the ordinary one.
  shared_->sharedStatusChanged_ = [this](uint32_t status) { cached_ = status; };
  // A shared object that cannot be watched still answers with the status read now.
  (void)shared_->startNotifier();
  // Read after the notifier has started, so a change that happens between the two steps is not
  // missed.
  cached_ = shared_->currentReachabilityStatus();
  return cached_;
}

bool ZZOSDKReachability::startNotifier() {
  if (!reachabilityRef_) return false;
  // The callback goes in before scheduling, so no event can arrive without a receiver. A failure
  // of either step returns false.
  if (!reachabilityRef_->setCallback([this](uint32_t flags) { flagsChanged(flags); }).ok()) {
    return false;
  }
  return reachabilityRef_->scheduleWithRunLoop(*services_.mainRunLoop).ok();
}

void ZZOSDKReachability::stopNotifier() {
  if (reachabilityRef_) reachabilityRef_->unscheduleFromRunLoop();
}

void ZZOSDKReachability::flagsChanged(uint32_t flags) {
  if (sharedStatusChanged_) {
    // The cache is updated before the post, so an observer that calls
    // ZZOSDKInternetStatus::status() from the notification sees the new value.
    sharedStatusChanged_(networkStatusForFlags(flags));
    services_.notificationCenter->post(kZZOSDKPublicReachabilityChangedNotification, this);
  } else {
    services_.notificationCenter->post(kZZOSDKReachabilityChangedNotification, this);
  }
}

uint32_t ZZOSDKReachability::networkStatusForFlags(uint32_t flags) const {
  // This SDK's own reading: after Reachable, only the connection bits count, and a transient
  // link that needs a connection is the one unreachable combination of them.
  const net::ReachabilityState s = net::reachabilityState(flags);
  if (!s.reachable) return kZZOSDKNotReachable;
  // For local WiFi just a direct link counts; the WWAN and connection bits below are not looked
  // at.
  if (key_ == kLocalWiFiKey) return s.isDirect ? kZZOSDKReachableViaWiFi : kZZOSDKNotReachable;
  // Tested before the connection bits, so a reachable cellular link is WWAN even when it still
  // needs a connection.
  if (s.isWWAN) return kZZOSDKReachableViaWWAN;
  const bool otherConnectionBits =
      s.connectionOnTraffic || s.interventionRequired || s.connectionOnDemand;
  // Transient and required alone stop here. With the on-demand bit also set, the test fails and
  // the next line answers WiFi.
  if (s.transientConnection && s.connectionRequired && !otherConnectionBits) {
    return kZZOSDKNotReachable;
  }
  if (s.transientConnection) return kZZOSDKReachableViaWiFi;
  if (!s.connectionRequired && !otherConnectionBits) return kZZOSDKReachableViaWiFi;
  // A link that is not transient counts as WiFi even though it still needs a connection.
  if (s.connectionRequired) return kZZOSDKReachableViaWiFi;
  return kZZOSDKNotReachable;
}

uint32_t ZZOSDKReachability::reachabilityFlags() {
  if (!reachabilityRef_) return 0;
  auto flags = reachabilityRef_->flags();
  // A failed read looks like no flags at all, so callers can't tell it from an unreachable target.
  return flags.ok() ? *flags : 0;
}

uint32_t ZZOSDKReachability::currentReachabilityStatus() {
  if (!reachabilityRef_) return kZZOSDKNotReachable;
  auto flags = reachabilityRef_->flags();
  return flags.ok() ? networkStatusForFlags(*flags) : kZZOSDKNotReachable;
}

bool ZZOSDKReachability::isConnectionRequired() {
  return net::reachabilityState(reachabilityFlags()).connectionRequired;
}

bool ZZOSDKReachability::isConnectionOnDemand() {
  const net::ReachabilityState s = net::reachabilityState(reachabilityFlags());
  // The on-traffic and on-demand bits matter just while a connection is still required; without
  // that bit the answer is false.
  return s.connectionRequired && (s.connectionOnTraffic || s.connectionOnDemand);
}

bool ZZOSDKReachability::isInterventionRequired() {
  const net::ReachabilityState s = net::reachabilityState(reachabilityFlags());
  return s.connectionRequired && s.interventionRequired;
}

}  // namespace portico::sdk::koko_openapi
