/*
 * Turns the flag word of a platform reachability target into a NetworkStatus and relays the
 * target's changes to a notification center. The factories return null when the provider fails or
 * gives no target; otherwise the constructor enters the object in a process-wide set, which the
 * destructor takes it out of, so that fromNotificationObject can recognise a sender by its pointer
 * alone. startNotifier sets the callback and then schedules the target, and scheduled_ becomes
 * true only after both succeed. The notification carries no status: an observer calls
 * currentReachabilityStatus, which reads the flags afresh.
 */
#include "container/Reachability.h"

#include <set>
#include <string>

#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/net/Reachability.h"
#include "platform/net/SocketAddress.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"

namespace portico::container {
namespace {

using namespace platform::net;  // the reachability names

// Live Reachability objects, so that a change notification can be told from one of another
// sender. Main thread only, like the objects.
std::set<const Reachability*>& liveObjects() {
  static std::set<const Reachability*> objects;
  return objects;
}

}  // namespace

Reachability::Reachability(std::unique_ptr<ReachabilityTarget> target,
                           std::shared_ptr<platform::NotificationCenter> center)
    : reachabilityRef_(std::move(target)), center_(std::move(center)) {
  liveObjects().insert(this);
}

Reachability::~Reachability() {
  // The run loop lets go of the target before its callback is cleared. The clearing is needed even
  // when nothing is scheduled, because a startNotifier that failed at scheduling leaves a callback
  // holding `this`.
  stopNotifier();
  // Clearing the callback cannot fail in a way that matters: the target goes with this object.
  if (reachabilityRef_) (void)reachabilityRef_->setCallback({});
  liveObjects().erase(this);
}

std::unique_ptr<Reachability> Reachability::reachabilityWithHostName(
    const platform::Platform& platform, std::string_view hostName) {
  base::Result<std::unique_ptr<ReachabilityTarget>> target =
      platform.reachability->createWithName(hostName);
  if (!target.ok() || !target.value()) return nullptr;
  return std::unique_ptr<Reachability>(
      new Reachability(std::move(target.value()), platform.notificationCenter));
}

std::unique_ptr<Reachability> Reachability::reachabilityWithAddress(
    const platform::Platform& platform, const SocketAddress& address) {
  base::Result<std::unique_ptr<ReachabilityTarget>> target =
      platform.reachability->createWithAddress(address);
  if (!target.ok() || !target.value()) return nullptr;
  return std::unique_ptr<Reachability>(
      new Reachability(std::move(target.value()), platform.notificationCenter));
}

std::unique_ptr<Reachability> Reachability::reachabilityForInternetConnection(
    const platform::Platform& platform) {
  return reachabilityWithAddress(platform, internetReachabilityAddress());
}

std::unique_ptr<Reachability> Reachability::reachabilityForLocalWiFi(
    const platform::Platform& platform) {
  std::unique_ptr<Reachability> reach =
      reachabilityWithAddress(platform, localWiFiReachabilityAddress());
  // Makes currentReachabilityStatus use the local Wi-Fi test; connectionRequired takes no notice
  // of it.
  if (reach) reach->alwaysReturnLocalWiFiStatus_ = true;
  return reach;
}

Reachability* Reachability::fromNotificationObject(const void* object) {
  auto& objects = liveObjects();
  // The cast serves only to compare addresses. Nothing is read through `object`, so a foreign
  // pointer or null just finds no entry.
  auto it = objects.find(static_cast<const Reachability*>(object));
  return it == objects.end() ? nullptr : const_cast<Reachability*>(*it);
}

bool Reachability::startNotifier() {
  if (!reachabilityRef_) return false;
  platform::RunLoop* loop = platform::RunLoop::current();
  if (loop == nullptr) return false;
  // Keeps a second start from scheduling the target twice. When a later step fails, a notifier
  // that was running before stays stopped.
  stopNotifier();
  // The target belongs to this object and is unscheduled before it goes, so the callback never
  // outlives `this`. The flags passed are not looked at: observers ask for the current status.
  base::Status set = reachabilityRef_->setCallback(
      [this](uint32_t) { center_->post(kReachabilityChangedNotification, this); });
  if (!set.ok()) return false;
  // On failure scheduled_ is still false, so stopNotifier will not unschedule a target that was
  // never scheduled.
  if (!reachabilityRef_->scheduleWithRunLoop(*loop).ok()) return false;
  scheduled_ = true;
  return true;
}

void Reachability::stopNotifier() {
  if (!reachabilityRef_ || !scheduled_) return;
  reachabilityRef_->unscheduleFromRunLoop();
  scheduled_ = false;
}

NetworkStatus Reachability::currentReachabilityStatus() {
  if (!reachabilityRef_) return NetworkStatus::NotReachable;
  base::Result<uint32_t> flags = reachabilityRef_->flags();
  if (!flags.ok()) return NetworkStatus::NotReachable;
  return alwaysReturnLocalWiFiStatus_ ? localWiFiStatusForFlags(flags.value())
                                      : networkStatusForFlags(flags.value());
}

bool Reachability::connectionRequired() {
  if (!reachabilityRef_) return false;
  base::Result<uint32_t> flags = reachabilityRef_->flags();
  if (!flags.ok()) return false;
  return reachabilityState(flags.value()).connectionRequired;
}

std::string Reachability::flagStatusLine(uint32_t flags, std::string_view testName) {
  std::string line = "Reachability Flag Status: " + reachabilityFlagLetters(flags, "WR tcCiDld");
  line += ' ';
  line += testName;
  return line;
}

NetworkStatus Reachability::networkStatusForFlags(uint32_t flags) {
  base::log(flagStatusLine(flags, "networkStatusForFlags"));
  switch (reachabilityState(flags).route) {
    case ReachabilityState::Route::kWiFi:
      return NetworkStatus::ReachableViaWiFi;
    case ReachabilityState::Route::kWWAN:
      return NetworkStatus::ReachableViaWWAN;
    // kNone shares the final return with any value outside the enumerators.
    case ReachabilityState::Route::kNone:
      break;
  }
  return NetworkStatus::NotReachable;
}

NetworkStatus Reachability::localWiFiStatusForFlags(uint32_t flags) {
  base::log(flagStatusLine(flags, "localWiFiStatusForFlags"));
  // Has two outcomes only: a cellular route is never reported here, whatever networkStatusForFlags
  // says for the same flags.
  return reachabilityState(flags).localWiFi ? NetworkStatus::ReachableViaWiFi
                                            : NetworkStatus::NotReachable;
}

}  // namespace portico::container
