#include "platform/runloop/LoopSupport.h"

#include <atomic>

namespace portico::platform {

using Key = std::pair<TimePoint, uint64_t>;

struct TimerQueue::State {
  std::function<void()> fn;  // guarded by Core::mutex; moved out while the callback runs
  Duration interval{0};
  Key key;                         // guarded by Core::mutex
  std::atomic<bool> active{true};  // written under Core::mutex
};

// A handle may be cancelled on another thread than the loop's (an object holding one can be
// released anywhere), so the timers are guarded by a mutex. It is never held while a callback runs
// or while a callback's captures are destroyed: those may cancel other timers.
struct TimerQueue::Core {
  std::mutex mutex;
  std::map<Key, std::shared_ptr<State>> timers;  // guarded by mutex
  uint64_t nextSeq = 0;                          // guarded by mutex
};

class TimerQueue::Handle final : public Timer {
 public:
  Handle(std::weak_ptr<Core> core, std::shared_ptr<State> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  ~Handle() override { cancel(); }

  void cancel() override {
    // Released outside the lock, here unless the callback is running (then it was moved out and
    // is released when it returns).
    std::function<void()> released;
    std::shared_ptr<Core> core = core_.lock();
    if (!core) {
      // The queue is gone and dropped every timer with it.
      state_->active = false;
      return;
    }
    std::lock_guard<std::mutex> lock(core->mutex);
    if (!state_->active) return;
    state_->active = false;
    released = std::move(state_->fn);
    core->timers.erase(state_->key);
  }
  bool isActive() const override { return state_->active; }

 private:
  std::weak_ptr<Core> core_;
  std::shared_ptr<State> state_;
};

TimerQueue::TimerQueue() : core_(std::make_shared<Core>()) {}

TimerQueue::~TimerQueue() { clear(); }

std::unique_ptr<Timer> TimerQueue::schedule(TimePoint due, Duration interval,
                                            std::function<void()> fn) {
  auto state = std::make_shared<State>();
  state->fn = std::move(fn);
  if (interval > Duration::zero() && interval < std::chrono::milliseconds(1)) {
    interval = std::chrono::milliseconds(1);
  }
  state->interval = interval;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    state->key = {due, core_->nextSeq++};
    core_->timers.emplace(state->key, state);
  }
  return std::make_unique<Handle>(core_, state);
}

std::optional<TimePoint> TimerQueue::nextDue() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (core_->timers.empty()) return std::nullopt;
  return core_->timers.begin()->first.first;
}

uint64_t TimerQueue::mark() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->nextSeq;
}

bool TimerQueue::fireOne(TimePoint now, uint64_t mark) {
  // The callback may destroy the last handle or the queue itself; the core stays alive until the
  // rescheduling below is done.
  std::shared_ptr<Core> core = core_;
  std::shared_ptr<State> state;
  std::function<void()> fn;
  bool repeating = false;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    auto it = core->timers.begin();
    while (it != core->timers.end() && it->first.first <= now && it->first.second >= mark) ++it;
    if (it == core->timers.end() || it->first.first > now) return false;
    state = it->second;
    core->timers.erase(it);
    repeating = state->interval > Duration::zero();
    if (!repeating) state->active = false;
    fn = std::move(state->fn);
  }
  fn();
  if (repeating) {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (state->active) {
      TimePoint next = state->key.first + state->interval;
      if (next <= now) next = now + state->interval;
      state->fn = std::move(fn);
      state->key = {next, core->nextSeq++};
      core->timers.emplace(state->key, state);
    }
  }
  return true;  // a callback not kept goes here, after the lock
}

size_t TimerQueue::size() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->timers.size();
}

void TimerQueue::clear() {
  std::map<Key, std::shared_ptr<State>> dropped;
  std::vector<std::function<void()>> released;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    dropped.swap(core_->timers);
    for (auto& [key, state] : dropped) {
      state->active = false;
      released.push_back(std::move(state->fn));
    }
  }
}

void dropPendingWork(PostQueue& posts, TimerQueue& timers) {
  do {
    timers.clear();
    posts.clear();
  } while (!posts.empty() || timers.size() != 0);
}

bool PostQueue::push(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool wasEmpty = posts_.empty();
  posts_.push_back(std::move(fn));
  return wasEmpty;
}

std::optional<std::function<void()>> PostQueue::pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (posts_.empty()) return std::nullopt;
  std::function<void()> fn = std::move(posts_.front());
  posts_.pop_front();
  return fn;
}

size_t PostQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posts_.size();
}

void PostQueue::clear() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(posts_);
  }
}

RunFrames::Scope::Scope(RunFrames& frames, const std::function<bool()>* predicate)
    : frames_(frames), predicate_(predicate) {
  std::lock_guard<std::mutex> lock(frames_.mutex_);
  frames_.frames_.push_back(this);
}

RunFrames::Scope::~Scope() {
  std::lock_guard<std::mutex> lock(frames_.mutex_);
  frames_.frames_.pop_back();
}

bool RunFrames::Scope::quitRequested() const {
  std::lock_guard<std::mutex> lock(frames_.mutex_);
  return quit_;
}

void RunFrames::quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!frames_.empty()) frames_.back()->quit_ = true;
}

bool RunFrames::shouldStop() const {
  const std::function<bool()>* predicate = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames_.empty()) return false;
    if (frames_.back()->quit_) return true;
    predicate = frames_.back()->predicate_;
  }
  return predicate && *predicate && (*predicate)();
}

}  // namespace portico::platform
