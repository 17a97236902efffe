/*
 * Serves scripted reachability flags to targets that share one State with their provider. The
 * setters change the flags under the State's mutex and then have each live target compare its
 * flags with those it last noted; a scheduled target that finds a difference posts a callback to
 * its run loop. Targets enter themselves in the State when made and leave it when destroyed. They
 * hold it by shared pointer, so they can still answer after the provider is gone.
 */
#include "platform/net/fake/FakeReachabilityProvider.h"

#include <errno.h>

#include <mutex>
#include <set>

#include "platform/net/Socket.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform::net {
namespace {
class FakeTarget;
}

// The mutex is recursive because it is taken again while held: createWithName() holds it while the
// constructor of FakeTarget locks it, and setFlags() holds it through both notify() functions.
struct FakeReachabilityProvider::State {
  // Guards everything of the provider and its targets: targets may be made and asked on other
  // threads (an SDK's queues) while the test changes the flags.
  std::recursive_mutex mutex;
  uint32_t defaultFlags = kReachabilityFlagsReachable;
  std::map<std::string, uint32_t> flags;
  bool readable = true;
  bool creationFails = false;
  bool schedulingFails = false;
  std::set<FakeTarget*> targets;

  uint32_t flagsFor(const std::string& key) const {
    auto it = flags.find(key);
    return it == flags.end() ? defaultFlags : it->second;
  }
};

namespace {

class FakeTarget : public ReachabilityTarget {
 public:
  FakeTarget(std::shared_ptr<FakeReachabilityProvider::State> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)) {
    std::lock_guard lock(state_->mutex);
    state_->targets.insert(this);
  }
  ~FakeTarget() override {
    std::lock_guard lock(state_->mutex);
    state_->targets.erase(this);
  }

  base::Result<uint32_t> flags() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->readable) return posixError(EIO);
    return state_->flagsFor(key_);
  }
  // Tasks already posted look the callback up when they run, so they use the new one.
  base::Status setCallback(Callback callback) override {
    std::lock_guard lock(state_->mutex);
    callback_ = std::move(callback);
    return base::Status::success();
  }
  base::Status scheduleWithRunLoop(RunLoop& loop) override {
    std::lock_guard lock(state_->mutex);
    if (state_->schedulingFails) return posixError(EIO);
    if (loop_ != nullptr) return posixError(EALREADY);
    loop_ = &loop;
    // The flags at scheduling time are the baseline: a change made earlier is not reported by a
    // later setter that leaves this target's flags alone.
    last_ = state_->flagsFor(key_);
    return base::Status::success();
  }
  // Raising the generation cancels tasks already posted, even when the target is scheduled again
  // before they run: one posted in generation 0 finds 1 and returns.
  void unscheduleFromRunLoop() override {
    std::lock_guard lock(state_->mutex);
    loop_ = nullptr;
    ++generation_;
  }

  bool scheduled() const { return loop_ != nullptr; }

  // Posts the callback when scheduled and (unless `always`) the flags changed.
  void notify(bool always) {
    std::lock_guard lock(state_->mutex);
    if (loop_ == nullptr) return;
    uint32_t now = state_->flagsFor(key_);
    if (!always && now == last_) return;
    last_ = now;
    std::weak_ptr<FakeTarget> alive = alive_.weak();
    uint64_t generation = generation_;
    // The task holds the State itself, so the mutex it locks outlives the target, and it checks
    // alive before it looks at the target's members. It carries the flags of its own change, so
    // two quick changes post both values.
    loop_->post([this, state = state_, alive, generation, now] {
      Callback callback;
      {
        std::lock_guard lock(state->mutex);
        if (alive.expired() || generation != generation_ || loop_ == nullptr || !callback_) return;
        callback = callback_;
      }
      // The copy keeps the callable alive if the callback replaces itself, and with the mutex
      // released other threads can use the provider meanwhile.
      callback(now);
    });
  }

 private:
  std::shared_ptr<FakeReachabilityProvider::State> state_;
  std::string key_;
  Callback callback_;
  RunLoop* loop_ = nullptr;
  uint32_t last_ = 0;
  uint64_t generation_ = 0;
  WeakFactory<FakeTarget> alive_{this};  // ends the callbacks handed out
};

std::string addressKey(const SocketAddress& address) { return address.addressText(); }

}  // namespace

FakeReachabilityProvider::FakeReachabilityProvider() : state_(std::make_shared<State>()) {}
FakeReachabilityProvider::~FakeReachabilityProvider() = default;

base::Result<std::unique_ptr<ReachabilityTarget>> FakeReachabilityProvider::createWithName(
    std::string_view hostName) {
  std::lock_guard lock(state_->mutex);
  if (state_->creationFails || hostName.empty()) return posixError(EINVAL);
  auto numeric = SocketAddress::parse(hostName);
  std::string key = numeric ? addressKey(*numeric) : std::string(hostName);
  return std::unique_ptr<ReachabilityTarget>(new FakeTarget(state_, std::move(key)));
}

base::Result<std::unique_ptr<ReachabilityTarget>> FakeReachabilityProvider::createWithAddress(
    const SocketAddress& address) {
  std::lock_guard lock(state_->mutex);
  if (state_->creationFails) return posixError(EINVAL);
  return std::unique_ptr<ReachabilityTarget>(new FakeTarget(state_, addressKey(address)));
}

void FakeReachabilityProvider::setDefaultFlags(uint32_t flags) {
  std::lock_guard lock(state_->mutex);
  state_->defaultFlags = flags;
  notify(true);
}

void FakeReachabilityProvider::setFlags(const SocketAddress& address, uint32_t flags) {
  std::lock_guard lock(state_->mutex);
  state_->flags[addressKey(address)] = flags;
  notify(true);
}

void FakeReachabilityProvider::setFlags(std::string_view hostName, uint32_t flags) {
  std::lock_guard lock(state_->mutex);
  auto numeric = SocketAddress::parse(hostName);
  state_->flags[numeric ? addressKey(*numeric) : std::string(hostName)] = flags;
  notify(true);
}

void FakeReachabilityProvider::fireChanges() { notify(false); }

// The flag is inverted on its way to the targets: the setters pass true and only changed targets
// post; fireChanges() passes false and unchanged scheduled ones post as well.
void FakeReachabilityProvider::notify(bool onlyChanged) {
  std::lock_guard lock(state_->mutex);
  // Copy: a callback never runs inside this call, but keep iteration independent of the set.
  std::set<FakeTarget*> targets = state_->targets;
  for (FakeTarget* target : targets) target->notify(!onlyChanged);
}

void FakeReachabilityProvider::setFlagsReadable(bool readable) {
  std::lock_guard lock(state_->mutex);
  state_->readable = readable;
}
void FakeReachabilityProvider::setCreationFails(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->creationFails = fails;
}
void FakeReachabilityProvider::setSchedulingFails(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->schedulingFails = fails;
}

size_t FakeReachabilityProvider::targetCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets.size();
}

size_t FakeReachabilityProvider::scheduledCount() const {
  std::lock_guard lock(state_->mutex);
  size_t n = 0;
  for (FakeTarget* target : state_->targets) n += target->scheduled() ? 1 : 0;
  return n;
}

}  // namespace portico::platform::net
