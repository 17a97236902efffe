/*
 * Turns the platform's reachability flags into the SDK's three status values and announces
 * changes. Factory methods wrap a platform target and give it a key, which serves for comparison
 * and also selects the local Wi-Fi reading of the flags. The context owns one shared internet
 * object and its cached status, both filled by the first successful networkStatus call. After that
 * the flag callback keeps the cache current, while the instance queries read the target directly.
 */
#include "sdk/koko_openapi/ZZOSDKReachability.h"

#include <cstring>

#include "platform/net/Reachability.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"

namespace portico::sdk::koko_openapi {

namespace net = platform::net;

namespace {
constexpr const char* kInternetKey = "ZZOSDKInternetConnection";
// More than a label: networkStatusForFlags compares against this key, so giving it to another
// object through setKey changes how that object's flags are read.
constexpr const char* kLocalWiFiKey = "ZZOSDKLocalWiFiConnection";
}  // namespace

ZZOSDKReachability::ZZOSDKReachability(KokoOpenApiContext& context,
                                       std::unique_ptr<net::ReachabilityTarget> target)
    : context_(context), reachabilityRef_(std::move(target)) {}

// The callback holds a bare pointer to this object, so watching has to end before the object is
// gone.
ZZOSDKReachability::~ZZOSDKReachability() { stopNotifier(); }

std::unique_ptr<ZZOSDKReachability> ZZOSDKReachability::reachabilityWithHostName(
    KokoOpenApiContext& context, std::string_view hostName) {
  auto target = context.services().reachability->createWithName(hostName);
  if (!target.ok()) return nullptr;
  std::unique_ptr<ZZOSDKReachability> r(new ZZOSDKReachability(context, std::move(target).value()));
  r->key_ = std::string(hostName);
  return r;
}

std::unique_ptr<ZZOSDKReachability> ZZOSDKReachability::reachabilityWithAddress(
    KokoOpenApiContext& context, uint32_t address) {
  // Reading the bytes in memory order takes an address in network byte order correctly on any
  // host.
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  auto target = context.services().reachability->createWithAddress(
      net::SocketAddress::ipv4(b[0], b[1], b[2], b[3]));
  if (!target.ok()) return nullptr;
  std::unique_ptr<ZZOSDKReachability> r(new ZZOSDKReachability(context, std::move(target).value()));
  r->key_ = makeAddressKey(address);
  return r;
}

std::unique_ptr<ZZOSDKReachability> ZZOSDKReachability::reachabilityForInternetConnection(
    KokoOpenApiContext& context) {
  auto r = reachabilityWithAddress(context, 0);
  if (r) r->key_ = kInternetKey;
  return r;
}

std::unique_ptr<ZZOSDKReachability> ZZOSDKReachability::reachabilityForLocalWiFi(
    KokoOpenApiContext& context) {
  const uint8_t bytes[4] = {169, 254, 0, 0};
  uint32_t address;
  std::memcpy(&address, bytes, 4);
  auto r = reachabilityWithAddress(context, address);
  if (r) r->key_ = kLocalWiFiKey;
  return r;
}

std::string ZZOSDKReachability::makeAddressKey(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

uint32_t ZZOSDKReachability::networkStatus(KokoOpenApiContext& context) {
  std::unique_ptr<ZZOSDKReachability>& shared = context.sharedInternetReachability();
  if (shared) return context.cachedNetworkStatus;
  // The shared slot is filled before the notifier starts, because flagsChanged recognises the
  // shared object by comparing this pointer with itself.
  shared = reachabilityForInternetConnection(context);
  if (!shared) return kZZOSDKNotReachable;
  // A shared object that cannot be watched still answers with the status read now.
  (void)shared->startNotifier();
  context.cachedNetworkStatus = shared->currentReachabilityStatus();
  return context.cachedNetworkStatus;
}

bool ZZOSDKReachability::startNotifier() {
  if (!reachabilityRef_) return false;
  // The callback is set before scheduling, so no change can arrive without a receiver.
  if (!reachabilityRef_->setCallback([this](uint32_t flags) { flagsChanged(flags); }).ok()) {
    return false;
  }
  return reachabilityRef_->scheduleWithRunLoop(*context_.services().mainRunLoop).ok();
}

void ZZOSDKReachability::stopNotifier() {
  if (reachabilityRef_) reachabilityRef_->unscheduleFromRunLoop();
}

void ZZOSDKReachability::flagsChanged(uint32_t flags) {
  if (context_.sharedInternetReachability().get() == this) {
    // Updated before the post, so an observer that calls networkStatus from its handler gets the
    // new value.
    context_.cachedNetworkStatus = networkStatusForFlags(flags);
    context_.services().notificationCenter->post(kZZOSDKPublicReachabilityChangedNotification,
                                                 this);
  } else {
    context_.services().notificationCenter->post(kZZOSDKReachabilityChangedNotification, this);
  }
}

uint32_t ZZOSDKReachability::networkStatusForFlags(uint32_t flags) const {
  // This SDK's own reading: after Reachable, only the connection bits count, and a transient
  // link that needs a connection is the one unreachable combination of them.
  const net::ReachabilityState s = net::reachabilityState(flags);
  if (!s.reachable) return kZZOSDKNotReachable;
  // For local Wi-Fi only the direct bit counts after Reachable; this must come before the WWAN
  // test and the connection bits.
  if (key_ == kLocalWiFiKey) return s.isDirect ? kZZOSDKReachableViaWiFi : kZZOSDKNotReachable;
  // A WWAN link returns here, whatever its connection bits say.
  if (s.isWWAN) return kZZOSDKReachableViaWWAN;
  const bool otherConnectionBits =
      s.connectionOnTraffic || s.interventionRequired || s.connectionOnDemand;
  // Transient plus connection-required alone is unreachable; if connection-on-demand is set as
  // well, this test fails and the next one answers Wi-Fi.
  if (s.transientConnection && s.connectionRequired && !otherConnectionBits) {
    return kZZOSDKNotReachable;
  }
  if (s.transientConnection) return kZZOSDKReachableViaWiFi;
  if (!s.connectionRequired && !otherConnectionBits) return kZZOSDKReachableViaWiFi;
  if (s.connectionRequired) return kZZOSDKReachableViaWiFi;
  return kZZOSDKNotReachable;
}

uint32_t ZZOSDKReachability::reachabilityFlags() {
  // A missing target and a failed read both give 0, which the three connection queries below see
  // as no bit set.
  if (!reachabilityRef_) return 0;
  auto flags = reachabilityRef_->flags();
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
  // An automatic connection counts only while a connection is still required.
  return s.connectionRequired && (s.connectionOnTraffic || s.connectionOnDemand);
}

bool ZZOSDKReachability::isInterventionRequired() {
  const net::ReachabilityState s = net::reachabilityState(reachabilityFlags());
  return s.connectionRequired && s.interventionRequired;
}

}  // namespace portico::sdk::koko_openapi
