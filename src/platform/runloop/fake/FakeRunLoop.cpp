#include "platform/runloop/fake/FakeRunLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "platform/runloop/LoopSupport.h"

namespace portico::platform {
namespace {

struct Watch {
  int fd;
  unsigned events;
  std::function<void(unsigned)> fn;  // moved out while the callback runs
  bool active = true;
};

short toPollEvents(unsigned events) {
  short out = 0;
  if (events & kReadable) out |= POLLIN | POLLPRI;
  if (events & kWritable) out |= POLLOUT;
  return out;
}

unsigned fromPollEvents(short revents) {
  unsigned events = 0;
  if (revents & (POLLIN | POLLPRI | POLLHUP | POLLERR | POLLNVAL)) events |= kReadable;
  if (revents & POLLOUT) events |= kWritable;
  return events;
}

int toPollTimeout(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(d, Duration::zero())).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

struct FakeRunLoop::Impl {
  ~Impl();

  // Ends every watch and drops every pending callback; what their destruction posts is dropped
  // too. Called while the loop still takes posts.
  void dropCallbacks();

  // Runs one round of ready work: the posts queued when it began, the ready descriptors, the due
  // timers. With `checkStop` it returns as soon as the innermost run should stop. True when any
  // callback ran.
  bool runRound(bool checkStop);
  void runUntilIdle() {
    while (runRound(false)) {
    }
  }
  // Waits up to `timeout` of real time for a post or a ready descriptor; true when one came.
  bool waitForInput(Duration timeout);
  std::vector<pollfd> pollSet(std::vector<std::shared_ptr<Watch>>& watched, bool withWake) const;
  void drainWake();

  TimePoint now{std::chrono::hours(1)};  // a fixed origin keeps runs reproducible
  std::thread::id owner;
  int wakeFd = -1;
  Duration idleRealWait = std::chrono::milliseconds(20);
  std::vector<std::shared_ptr<Watch>> watches;
  PostQueue posts;
  TimerQueue timers;
  RunFrames frames;
  bool held = false;  // a DispatchHold keeps every callback waiting
};

namespace {

class FakeFdWatch final : public FdWatch {
 public:
  FakeFdWatch(std::weak_ptr<FakeRunLoop::Impl> impl, std::shared_ptr<Watch> watch)
      : impl_(std::move(impl)), watch_(std::move(watch)) {}
  ~FakeFdWatch() override { cancel(); }

  void cancel() override {
    if (!watch_->active) return;
    watch_->active = false;
    std::function<void(unsigned)> released = std::move(watch_->fn);
    if (auto impl = impl_.lock()) std::erase(impl->watches, watch_);
  }
  void setEvents(unsigned events) override { watch_->events = events; }

 private:
  std::weak_ptr<FakeRunLoop::Impl> impl_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace

void FakeRunLoop::Impl::dropCallbacks() {
  // A callback destroyed here may end a watch (which changes `watches`) or post: the callbacks
  // are taken out first and destroyed after.
  std::vector<std::function<void(unsigned)>> dropped;
  for (auto& w : watches) {
    w->active = false;
    if (w->fn) dropped.push_back(std::move(w->fn));
    w->fn = nullptr;
  }
  dropped.clear();
  dropPendingWork(posts, timers);
}

FakeRunLoop::Impl::~Impl() {
  dropCallbacks();
  if (wakeFd >= 0) close(wakeFd);
}

std::vector<pollfd> FakeRunLoop::Impl::pollSet(std::vector<std::shared_ptr<Watch>>& watched,
                                               bool withWake) const {
  std::vector<pollfd> fds;
  for (const auto& w : watches) {
    if (!w->active) continue;
    watched.push_back(w);
    fds.push_back({w->fd, toPollEvents(w->events), 0});
  }
  if (withWake) fds.push_back({wakeFd, POLLIN, 0});
  return fds;
}

void FakeRunLoop::Impl::drainWake() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = read(wakeFd, &count, sizeof count);
}

bool FakeRunLoop::Impl::runRound(bool checkStop) {
  if (held) return false;
  bool ran = false;
  drainWake();
  size_t count = posts.size();
  for (size_t i = 0; i < count; ++i) {
    std::optional<std::function<void()>> fn = posts.pop();
    if (!fn) break;
    (*fn)();
    ran = true;
    if (checkStop && frames.shouldStop()) return true;
  }

  std::vector<std::shared_ptr<Watch>> watched;
  std::vector<pollfd> fds = pollSet(watched, false);
  if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      unsigned events = fromPollEvents(fds[i].revents);
      std::shared_ptr<Watch>& w = watched[i];
      if (events == 0 || !w->active || !w->fn) continue;
      std::function<void(unsigned)> fn = std::move(w->fn);
      fn(events);
      if (w->active && !w->fn) w->fn = std::move(fn);
      ran = true;
      if (checkStop && frames.shouldStop()) return true;
    }
  }

  uint64_t mark = timers.mark();
  while (timers.fireOne(now, mark)) {
    ran = true;
    if (checkStop && frames.shouldStop()) return true;
  }
  return ran;
}

bool FakeRunLoop::Impl::waitForInput(Duration timeout) {
  if (!posts.empty()) return true;
  std::vector<std::shared_ptr<Watch>> watched;
  std::vector<pollfd> fds = pollSet(watched, true);
  int rc = poll(fds.data(), fds.size(), toPollTimeout(timeout));
  return rc > 0;
}

FakeRunLoop::FakeRunLoop() : impl_(std::make_shared<Impl>()) {
  impl_->owner = std::this_thread::get_id();
  impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  PORTICO_CHECK(impl_->wakeFd >= 0);
  attachToThread();
}

FakeRunLoop::~FakeRunLoop() {
  detachFromThread();
  impl_->dropCallbacks();
  impl_.reset();
}

void FakeRunLoop::advance(Duration delta) {
  TimePoint target = impl_->now + std::max(delta, Duration::zero());
  if (impl_->held) {
    // What falls due meanwhile runs once the hold has ended.
    impl_->now = target;
    return;
  }
  impl_->runUntilIdle();
  while (true) {
    std::optional<TimePoint> next = impl_->timers.nextDue();
    if (!next || *next > target) break;
    impl_->now = std::max(impl_->now, *next);
    impl_->runUntilIdle();
  }
  impl_->now = target;
}

void FakeRunLoop::runUntilIdle() { impl_->runUntilIdle(); }

Duration FakeRunLoop::idleRealWait() const { return impl_->idleRealWait; }

void FakeRunLoop::setIdleRealWait(Duration wait) { impl_->idleRealWait = wait; }

size_t FakeRunLoop::pendingTimerCount() const { return impl_->timers.size(); }

void FakeRunLoop::post(std::function<void()> fn) {
  impl_->posts.push(std::move(fn));
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->wakeFd, &one, sizeof one);
}

std::unique_ptr<Timer> FakeRunLoop::postDelayed(Duration delay, std::function<void()> fn) {
  return impl_->timers.schedule(impl_->now + std::max(delay, Duration::zero()), Duration::zero(),
                                std::move(fn));
}

std::unique_ptr<Timer> FakeRunLoop::repeating(Duration interval, std::function<void()> fn) {
  if (interval <= Duration::zero()) interval = std::chrono::milliseconds(1);
  return impl_->timers.schedule(impl_->now + interval, interval, std::move(fn));
}

std::unique_ptr<FdWatch> FakeRunLoop::watchFd(int fd, unsigned events,
                                              std::function<void(unsigned)> fn) {
  auto watch = std::make_shared<Watch>(Watch{fd, events, std::move(fn)});
  impl_->watches.push_back(watch);
  return std::make_unique<FakeFdWatch>(impl_, std::move(watch));
}

bool FakeRunLoop::isCurrentThread() const { return std::this_thread::get_id() == impl_->owner; }

TimePoint FakeRunLoop::now() const { return impl_->now; }

void FakeRunLoop::run() { runUntil({}, Duration::max()); }

bool FakeRunLoop::runUntil(const std::function<bool()>& predicate, Duration timeout) {
  RunLoop* outer = current();
  setCurrent(this);
  RunFrames::Scope scope(impl_->frames, &predicate);
  Impl& impl = *impl_;
  bool bounded = timeout < std::chrono::hours(24);
  TimePoint deadline = bounded ? impl.now + std::max(timeout, Duration::zero()) : TimePoint::max();
  bool result = false;
  while (true) {
    if (predicate && predicate()) {
      result = true;
      break;
    }
    if (scope.quitRequested()) break;
    if (impl.held) {
      // Nothing can run before the hold ends, which only the caller can do.
      if (bounded) impl.now = std::max(impl.now, deadline);
      break;
    }
    if (impl.runRound(true)) continue;
    // A quit() from another thread after the round took the wake-up left only its flag: look at
    // it again before sleeping, or the wait would miss it.
    if (scope.quitRequested()) break;
    std::optional<TimePoint> next = impl.timers.nextDue();
    if (next && *next <= deadline) {
      if (impl.idleRealWait > Duration::zero() && impl.waitForInput(impl.idleRealWait)) continue;
      impl.now = std::max(impl.now, *next);
      continue;
    }
    if (bounded && impl.now >= deadline) break;
    // Nothing is scheduled before the deadline: only outside input can make progress.
    Duration remaining = bounded ? deadline - impl.now : Duration(std::chrono::hours(1));
    auto start = std::chrono::steady_clock::now();
    bool got = impl.waitForInput(remaining);
    Duration waited = std::chrono::steady_clock::now() - start;
    impl.now += std::min(waited, remaining);
    if (!got && bounded) impl.now = deadline;
  }
  setCurrent(outer);
  return result;
}

void FakeRunLoop::setDispatchHeld(bool held) { impl_->held = held; }

void FakeRunLoop::quit() {
  impl_->frames.quit();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->wakeFd, &one, sizeof one);
}

}  // namespace portico::platform
