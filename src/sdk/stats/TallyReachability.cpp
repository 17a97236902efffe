/*
 * Answers reachability questions by reading the target's flags afresh and decoding them, and can
 * also watch the target for changes. startNotifier creates a thread, and the callback is installed
 * and scheduled on that thread's run loop. Each change then goes through reachabilityChanged,
 * which runs a block on the watch's thread and posts a notification to the main loop. stopNotifier
 * undoes this in reverse, and the destructor relies on it because the callback holds a raw pointer
 * to the object.
 */
#include "sdk/stats/TallyReachability.h"

#include <atomic>
#include <future>

#include "base/Log.h"
#include "platform/net/Reachability.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoopThread.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::sdk::stats {

using namespace platform::net;

// State that exists only while watching; a non-null watch_ is what marks the object as watching.
struct TallyReachability::Watch {
  WatchServices services;
  platform::WeakFactory<Watch> alive{this};  // ends the notifications already posted
  // Declared last, so that it is destroyed first if a failed start discards the whole struct.
  std::unique_ptr<platform::RunLoopThread> thread;
};

std::unique_ptr<TallyReachability> TallyReachability::reachabilityWithHostname(
    ReachabilityProvider& provider, const std::string& hostName) {
  auto target = provider.createWithName(hostName);
  if (!target.ok()) return nullptr;
  return std::make_unique<TallyReachability>(std::move(target).value());
}

std::unique_ptr<TallyReachability> TallyReachability::reachabilityWithAddress(
    ReachabilityProvider& provider, const SocketAddress& address) {
  auto target = provider.createWithAddress(address);
  if (!target.ok()) return nullptr;
  return std::make_unique<TallyReachability>(std::move(target).value());
}

std::unique_ptr<TallyReachability> TallyReachability::reachabilityForInternetConnection(
    ReachabilityProvider& provider) {
  return reachabilityWithAddress(provider, internetReachabilityAddress());
}

std::unique_ptr<TallyReachability> TallyReachability::reachabilityForLocalWiFi(
    ReachabilityProvider& provider) {
  return reachabilityWithAddress(provider, localWiFiReachabilityAddress());
}

TallyReachability::TallyReachability(std::unique_ptr<ReachabilityTarget> target)
    : target_(std::move(target)) {}

// The watch has to end while target_ still exists, since the unscheduling block uses it.
TallyReachability::~TallyReachability() { stopNotifier(); }

uint32_t TallyReachability::reachabilityFlags() const {
  if (!target_) return 0;
  auto flags = target_->flags();
  return flags.ok() ? *flags : 0;
}

bool TallyReachability::isReachableWithFlags(uint32_t flags) const {
  // This SDK's own reading: a transient link that still needs a connection does not count, nor
  // does the cellular network when it is not allowed.
  const ReachabilityState s = reachabilityState(flags);
  if (!s.reachable) return false;
  // A required connection alone does not rule the target out; it does so only together with a
  // transient link.
  if (s.connectionRequired && s.transientConnection) return false;
  return !(s.isWWAN && !reachableOnWWAN_);
}

bool TallyReachability::isReachable() const { return isReachableWithFlags(reachabilityFlags()); }

// Reads the link type alone and ignores reachableOnWWAN_. With cellular disallowed and a reachable
// cellular link, this answers true while isReachable answers false and the status is
// kNotReachable.
bool TallyReachability::isReachableViaWWAN() const {
  const ReachabilityState s = reachabilityState(reachabilityFlags());
  return s.reachable && s.isWWAN;
}

bool TallyReachability::isReachableViaWiFi() const {
  const ReachabilityState s = reachabilityState(reachabilityFlags());
  return s.reachable && !s.isWWAN;
}

bool TallyReachability::connectionRequired() const {
  return reachabilityState(reachabilityFlags()).connectionRequired;
}

bool TallyReachability::isConnectionOnDemand() const {
  const ReachabilityState s = reachabilityState(reachabilityFlags());
  return s.connectionRequired && (s.connectionOnTraffic || s.connectionOnDemand);
}

bool TallyReachability::isInterventionRequired() const {
  const ReachabilityState s = reachabilityState(reachabilityFlags());
  return s.connectionRequired && s.interventionRequired;
}

TallyReachability::Status TallyReachability::currentReachabilityStatus() const {
  // Read once, so that the reachability test and the choice of link describe the same moment even
  // if the network changes in between.
  uint32_t flags = reachabilityFlags();
  if (!isReachableWithFlags(flags)) return kNotReachable;
  return reachabilityState(flags).isWWAN ? kReachableViaWWAN : kReachableViaWiFi;
}

std::string TallyReachability::currentReachabilityString() const {
  // The bundle carries no localized table for these keys, so each text is its key.
  switch (currentReachabilityStatus()) {
    case kReachableViaWWAN:
      return "Cellular";
    case kReachableViaWiFi:
      return "WiFi";
    default:
      return "No Connection";
  }
}

std::string TallyReachability::flagsText(uint32_t flags) {
  return reachabilityFlagLetters(flags, "WR ctiCDld");
}

std::string TallyReachability::currentReachabilityFlags() const {
  return flagsText(reachabilityFlags());
}

bool TallyReachability::startNotifier(WatchServices services) {
  // A second start while watching is refused and leaves the running watch and its services as they
  // were.
  if (watch_ || !target_) return false;
  auto watch = std::make_unique<Watch>();
  watch->services = std::move(services);
  watch->thread = std::make_unique<platform::RunLoopThread>("StatReachability");
  std::promise<bool> scheduled;
  // Callback and schedule are set up on the watch's own thread because RunLoop::current() must be
  // the loop that will deliver the changes.
  watch->thread->loop().post([this, &scheduled] {
    auto callback = target_->setCallback([this](uint32_t flags) { reachabilityChanged(flags); });
    if (!callback.ok()) {
      base::logf("SCNetworkReachabilitySetCallback() failed: %s",
                 callback.error().localizedDescription().c_str());
      scheduled.set_value(false);
      return;
    }
    auto status = target_->scheduleWithRunLoop(*platform::RunLoop::current());
    if (!status.ok()) {
      base::logf("SCNetworkReachabilitySetDispatchQueue() failed: %s",
                 status.error().localizedDescription().c_str());
      // Removing the callback cannot fail in a way that matters here: the target is not watched.
      (void)target_->setCallback({});
      scheduled.set_value(false);
      return;
    }
    scheduled.set_value(true);
  });
  // Waits for the outcome, which also keeps the promise in scope for the block that captured it by
  // reference. On failure the local watch is discarded with its thread and watch_ stays null, so a
  // later start can try again.
  if (!scheduled.get_future().get()) return false;
  watch_ = std::move(watch);
  return true;
}

// Must not be called from reachableBlock or unreachableBlock: they run on the thread that is
// joined here.
void TallyReachability::stopNotifier() {
  if (!watch_) return;
  // Posted rather than called directly, so that the target is unscheduled from the same loop it
  // was scheduled on.
  watch_->thread->loop().post([this] {
    target_->unscheduleFromRunLoop();
    (void)target_->setCallback({});  // clearing a callback has nothing to report
  });
  // Runs the unscheduling and joins, so no change is delivered from here on.
  watch_->thread.reset();
  // A notification already posted to the main loop finds the watch gone and stays silent.
  watch_->alive.invalidate();
  watch_.reset();
}

void TallyReachability::reachabilityChanged(uint32_t flags) {
  // The class's own reading decides, so a change to a cellular link that is not allowed runs
  // unreachableBlock. A reachable change with no reachableBlock set runs neither.
  if (isReachableWithFlags(flags)) {
    if (reachableBlock) reachableBlock(*this);
  } else if (unreachableBlock) {
    unreachableBlock(*this);
  }
  // Both services are optional; without either one the blocks still run and only the notification
  // is left out.
  if (!watch_ || !watch_->services.mainRunLoop || !watch_->services.notificationCenter) return;
  std::weak_ptr<Watch> alive = watch_->alive.weak();
  auto center = watch_->services.notificationCenter;
  const void* object = this;
  // The closure holds the center by shared ownership and this object only as a bare address. The
  // address is passed on only while the watch is alive, which is checked when the main loop gets
  // to the closure, not when it is posted.
  watch_->services.mainRunLoop->post([alive, center, object] {
    if (!alive.expired()) center->post(kReachabilityChangedNotification, object);
  });
}

}  // namespace portico::sdk::stats
