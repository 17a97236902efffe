#include "platform/runloop/glib/GlibRunLoop.h"

#include <glib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/runloop/LoopSupport.h"

namespace portico::platform {

// A descriptor watch kept in the loop's epoll set (see GlibRunLoop::Impl::epollFd).
struct EpollWatchState {
  int fd = -1;
  uint64_t id = 0;      // the registration's key in the set
  uint32_t events = 0;  // epoll events asked for
  bool active = true;   // not cancelled, and the loop lives
  // Inside its callback: not armed, and armed again when the callback returns.
  bool inCallback = false;
  std::function<void(unsigned)> fn;  // moved out while the callback runs
};

struct GlibRunLoop::Impl {
  ~Impl();

  // Ends every watch and drops every pending callback; what their destruction posts is dropped
  // too. Called while the loop still takes posts.
  void dropCallbacks();

  // The epoll set, made on first use; false when the kernel gives none.
  bool ensureEpoll();
  // Registers `w` (a new watch) in the set; false when the descriptor cannot be (a regular file,
  // or one another watch of this loop already holds), and the watch is then a GLib source.
  bool addToEpoll(const std::shared_ptr<EpollWatchState>& w);
  // Arms `w` again for its events (each registration reports once, then waits to be re-armed).
  void rearm(EpollWatchState& w);
  void removeFromEpoll(EpollWatchState& w);
  void dispatchEpoll();

  // Runs what is ready: the posts queued when the dispatch began, then the due timers, checking
  // after every callback whether the innermost run should return.
  void dispatchReady();
  bool hasReadyWork(gint* timeoutMs) const;

  GMainContext* context = nullptr;
  bool pushedAsThreadDefault = false;
  std::thread::id owner;
  GSource* tasks = nullptr;
  std::set<GSource*> fdSources;  // attached watches, destroyed with the loop
  // Most descriptor watches sit in one epoll set, itself one descriptor of the context: GLib wakes
  // the context on every change of its poll set, even one made on the loop's own thread, so a
  // watch added and removed per exchange (a socket's, per request) would cost the loop two extra
  // turns; an epoll change costs one call. Registrations are one-shot: a descriptor closed while
  // another process still holds it can never be taken out of the set, and may then report once
  // more, to a watch that is gone.
  int epollFd = -1;
  GSource* epollSource = nullptr;
  gpointer epollTag = nullptr;  // null while the loop is held
  uint64_t nextWatchId = 0;
  std::unordered_map<uint64_t, std::shared_ptr<EpollWatchState>> epollWatches;
  // The watch whose registration a descriptor number has: a watch whose descriptor was closed and
  // whose number another watch then took removes nothing when it goes.
  std::unordered_map<int, uint64_t> epollOwner;
  bool held = false;    // a DispatchHold keeps the loop's own work waiting
  int dispatching = 0;  // depth of dispatchReady() calls under way
  // A hold ended inside dispatchReady(): the posts and timers sit out the context's next turn.
  bool yieldTurn = false;
  PostQueue posts;
  TimerQueue timers;
  RunFrames frames;
};

namespace {

TimePoint steadyNow() { return std::chrono::steady_clock::now(); }

struct TaskSource {
  GSource source;
  GlibRunLoop::Impl* impl;
};

// A wait under a hold turns the context nested, and GLib's nested turn forgets what the outer
// turn still had to dispatch: every source after this one, the loop's descriptor watches
// included. Were this source ready again at once (a queue that never empties, each post
// waiting), it would come first in every turn and those watches would never run; so after such a
// dispatch it reports nothing ready for one turn, without letting the context sleep.
gboolean taskPrepare(GSource* source, gint* timeout) noexcept {
  GlibRunLoop::Impl* impl = reinterpret_cast<TaskSource*>(source)->impl;
  if (impl->yieldTurn && !impl->held) {
    *timeout = 0;
    return FALSE;
  }
  return impl->hasReadyWork(timeout);
}

gboolean taskCheck(GSource* source) noexcept {
  GlibRunLoop::Impl* impl = reinterpret_cast<TaskSource*>(source)->impl;
  if (impl->yieldTurn && !impl->held) {
    impl->yieldTurn = false;
    return FALSE;
  }
  return impl->hasReadyWork(nullptr);
}

gboolean taskDispatch(GSource* source, GSourceFunc, gpointer) noexcept {
  reinterpret_cast<TaskSource*>(source)->impl->dispatchReady();
  return G_SOURCE_CONTINUE;
}

// GLib takes source functions by non-const pointer; the tables are never written.
GSourceFuncs kTaskFuncs = {taskPrepare, taskCheck, taskDispatch, nullptr, nullptr, nullptr};

// What a watch's source and its handle share.
struct WatchState {
  std::function<void(unsigned)> fn;  // moved out while the callback runs
  bool active = true;
};

struct FdSource {
  GSource source;
  int fd;
  GIOCondition condition;
  gpointer tag;                       // null while the loop is held: the descriptor is not polled
  std::shared_ptr<WatchState> state;  // constructed in place after g_source_new
};

// Takes the watch's descriptor out of the context's poll set (`polled` false) or puts it back.
void setPolled(FdSource* fs, bool polled) {
  if (polled && fs->tag == nullptr) {
    fs->tag = g_source_add_unix_fd(&fs->source, fs->fd, fs->condition);
  } else if (!polled && fs->tag != nullptr) {
    g_source_remove_unix_fd(&fs->source, fs->tag);
    fs->tag = nullptr;
  }
}

GIOCondition toCondition(unsigned events) {
  unsigned condition = 0;
  if (events & kReadable) condition |= G_IO_IN | G_IO_PRI;
  if (events & kWritable) condition |= G_IO_OUT;
  // Errors and hang-ups are always polled; they are reported as readable.
  return static_cast<GIOCondition>(condition | G_IO_HUP | G_IO_ERR);
}

gboolean fdCheck(GSource* source) noexcept {
  auto* fs = reinterpret_cast<FdSource*>(source);
  return fs->tag != nullptr && g_source_query_unix_fd(source, fs->tag) != 0;
}

gboolean fdDispatch(GSource* source, GSourceFunc, gpointer) noexcept {
  auto* fs = reinterpret_cast<FdSource*>(source);
  if (fs->tag == nullptr) return G_SOURCE_CONTINUE;
  unsigned revents = g_source_query_unix_fd(source, fs->tag);
  unsigned events = 0;
  if (revents & (G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR | G_IO_NVAL)) events |= kReadable;
  if (revents & G_IO_OUT) events |= kWritable;
  std::shared_ptr<WatchState> state = fs->state;
  if (events == 0 || !state->active || !state->fn) return G_SOURCE_CONTINUE;
  std::function<void(unsigned)> fn = std::move(state->fn);
  fn(events);
  if (state->active && !state->fn) state->fn = std::move(fn);
  return G_SOURCE_CONTINUE;
}

void fdFinalize(GSource* source) noexcept {
  reinterpret_cast<FdSource*>(source)->state.~shared_ptr<WatchState>();
}

// Never written either, like kTaskFuncs.
GSourceFuncs kFdFuncs = {nullptr, fdCheck, fdDispatch, fdFinalize, nullptr, nullptr};

class GlibFdWatch final : public FdWatch {
 public:
  GlibFdWatch(std::weak_ptr<GlibRunLoop::Impl> impl, FdSource* source)
      : impl_(std::move(impl)), source_(source) {}
  ~GlibFdWatch() override {
    cancel();
    g_source_unref(&source_->source);
  }

  void cancel() override {
    std::shared_ptr<WatchState> state = source_->state;
    if (!state->active) return;
    state->active = false;
    std::function<void(unsigned)> released = std::move(state->fn);
    if (auto impl = impl_.lock()) {
      impl->fdSources.erase(&source_->source);
      g_source_destroy(&source_->source);
    }
  }

  void setEvents(unsigned events) override {
    if (!source_->state->active || impl_.expired()) return;
    // GLib wakes the context on every change of a polled descriptor, also from the loop's own
    // thread: asking again for the same events changes nothing and costs no turn.
    const GIOCondition condition = toCondition(events);
    if (condition == source_->condition) return;
    source_->condition = condition;
    if (source_->tag != nullptr) {
      g_source_modify_unix_fd(&source_->source, source_->tag, source_->condition);
    }
  }

 private:
  std::weak_ptr<GlibRunLoop::Impl> impl_;
  FdSource* source_;  // one reference held
};

struct EpollSource {
  GSource source;
  GlibRunLoop::Impl* impl;
};

gboolean epollCheck(GSource* source) noexcept {
  GlibRunLoop::Impl* impl = reinterpret_cast<EpollSource*>(source)->impl;
  return impl->epollTag != nullptr && g_source_query_unix_fd(source, impl->epollTag) != 0;
}

gboolean epollDispatch(GSource* source, GSourceFunc, gpointer) noexcept {
  reinterpret_cast<EpollSource*>(source)->impl->dispatchEpoll();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kEpollFuncs = {nullptr, epollCheck, epollDispatch, nullptr, nullptr, nullptr};

uint32_t toEpollEvents(unsigned events) {
  uint32_t e = 0;
  if (events & kReadable) e |= EPOLLIN | EPOLLPRI;
  if (events & kWritable) e |= EPOLLOUT;
  // Errors and hang-ups are always reported (as readable).
  return e;
}

class EpollFdWatch final : public FdWatch {
 public:
  EpollFdWatch(std::weak_ptr<GlibRunLoop::Impl> impl, std::shared_ptr<EpollWatchState> state)
      : impl_(std::move(impl)), state_(std::move(state)) {}
  ~EpollFdWatch() override { cancel(); }

  void cancel() override {
    if (!state_->active) return;
    state_->active = false;
    std::function<void(unsigned)> released = std::move(state_->fn);
    if (auto impl = impl_.lock()) {
      impl->removeFromEpoll(*state_);
      impl->epollWatches.erase(state_->id);
    }
  }

  void setEvents(unsigned events) override {
    const uint32_t wanted = toEpollEvents(events);
    if (!state_->active || wanted == state_->events) return;
    state_->events = wanted;
    // A watch inside its callback is armed again, with these events, when the callback returns.
    if (auto impl = impl_.lock(); impl && !state_->inCallback) impl->rearm(*state_);
  }

 private:
  std::weak_ptr<GlibRunLoop::Impl> impl_;
  std::shared_ptr<EpollWatchState> state_;
};

gboolean wakeOnly(gpointer) noexcept { return G_SOURCE_CONTINUE; }

}  // namespace

bool GlibRunLoop::Impl::ensureEpoll() {
  if (epollSource != nullptr) return true;
  epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return false;
  epollSource = g_source_new(&kEpollFuncs, sizeof(EpollSource));
  reinterpret_cast<EpollSource*>(epollSource)->impl = this;
  // A watch's callback may run a nested loop (a synchronous wait) that must still hear the
  // other watches; the watch being called is not armed meanwhile, so it is not called again.
  g_source_set_can_recurse(epollSource, TRUE);
  g_source_set_name(epollSource, "portico fd watches");
  if (!held) epollTag = g_source_add_unix_fd(epollSource, epollFd, G_IO_IN);
  g_source_attach(epollSource, context);
  return true;
}

bool GlibRunLoop::Impl::addToEpoll(const std::shared_ptr<EpollWatchState>& w) {
  if (!ensureEpoll()) return false;
  epoll_event ev{};
  ev.events = w->events | EPOLLONESHOT;
  ev.data.u64 = w->id;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, w->fd, &ev) != 0) {
    // Registered already: by a live watch of this loop (two watches on one descriptor), or by
    // one whose descriptor was closed while another process still held it open.
    auto owner = epollOwner.find(w->fd);
    bool ownerLive = owner != epollOwner.end() && epollWatches.count(owner->second) != 0;
    if (errno != EEXIST || ownerLive || epoll_ctl(epollFd, EPOLL_CTL_MOD, w->fd, &ev) != 0) {
      return false;
    }
  }
  epollOwner[w->fd] = w->id;
  epollWatches.emplace(w->id, w);
  return true;
}

void GlibRunLoop::Impl::rearm(EpollWatchState& w) {
  auto owner = epollOwner.find(w.fd);
  if (owner == epollOwner.end() || owner->second != w.id) return;
  epoll_event ev{};
  ev.events = w.events | EPOLLONESHOT;
  ev.data.u64 = w.id;
  epoll_ctl(epollFd, EPOLL_CTL_MOD, w.fd, &ev);
}

void GlibRunLoop::Impl::removeFromEpoll(EpollWatchState& w) {
  auto owner = epollOwner.find(w.fd);
  if (owner == epollOwner.end() || owner->second != w.id) return;
  epollOwner.erase(owner);
  epoll_ctl(epollFd, EPOLL_CTL_DEL, w.fd, nullptr);
}

void GlibRunLoop::Impl::dispatchEpoll() {
  if (held) return;
  epoll_event ready[64];
  int n = epoll_wait(epollFd, ready, 64, 0);
  for (int i = 0; i < n; ++i) {
    auto it = epollWatches.find(ready[i].data.u64);
    if (it == epollWatches.end()) continue;  // gone since: its registration is spent
    std::shared_ptr<EpollWatchState> w = it->second;
    // A report of a watch whose callback is under way further up (a nested run) is left to that
    // callback's return, which arms it again.
    if (w->inCallback) continue;
    if (held) {
      // A callback began a hold: the rest wait for its end, armed again so that they report
      // once more.
      rearm(*w);
      continue;
    }
    const uint32_t e = ready[i].events;
    unsigned events = 0;
    if (e & (EPOLLIN | EPOLLPRI | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) events |= kReadable;
    if (e & EPOLLOUT) events |= kWritable;
    if (events != 0 && w->active && w->fn) {
      std::function<void(unsigned)> fn = std::move(w->fn);
      w->inCallback = true;
      fn(events);
      w->inCallback = false;
      if (w->active && !w->fn) w->fn = std::move(fn);
    }
    if (w->active) rearm(*w);
  }
}

void GlibRunLoop::Impl::dropCallbacks() {
  // A callback destroyed here may end a watch (which changes the sets) or post: the callbacks are
  // taken out first and destroyed after.
  std::vector<std::function<void(unsigned)>> dropped;
  for (auto& [id, w] : epollWatches) {
    w->active = false;
    if (w->fn) dropped.push_back(std::move(w->fn));
    w->fn = nullptr;
  }
  for (GSource* source : fdSources) {
    auto* fs = reinterpret_cast<FdSource*>(source);
    fs->state->active = false;
    if (fs->state->fn) dropped.push_back(std::move(fs->state->fn));
    fs->state->fn = nullptr;
  }
  dropped.clear();
  dropPendingWork(posts, timers);
}

GlibRunLoop::Impl::~Impl() {
  dropCallbacks();
  for (auto& [id, w] : epollWatches) {
    w->active = false;
    w->fn = nullptr;
  }
  epollWatches.clear();
  if (epollSource != nullptr) {
    g_source_destroy(epollSource);
    g_source_unref(epollSource);
  }
  if (epollFd >= 0) ::close(epollFd);
  for (GSource* source : fdSources) {
    auto* fs = reinterpret_cast<FdSource*>(source);
    fs->state->active = false;
    fs->state->fn = nullptr;
    g_source_destroy(source);
  }
  timers.clear();
  posts.clear();
  g_source_destroy(tasks);
  g_source_unref(tasks);
  if (pushedAsThreadDefault) g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

bool GlibRunLoop::Impl::hasReadyWork(gint* timeoutMs) const {
  if (timeoutMs) *timeoutMs = -1;
  if (held) return false;
  if (!posts.empty()) {
    if (timeoutMs) *timeoutMs = 0;
    return true;
  }
  std::optional<TimePoint> due = timers.nextDue();
  if (!due) return false;
  TimePoint now = steadyNow();
  if (*due <= now) {
    if (timeoutMs) *timeoutMs = 0;
    return true;
  }
  if (timeoutMs) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    *timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<gint>(ms);
  }
  return false;
}

void GlibRunLoop::Impl::dispatchReady() {
  if (held) return;
  ++dispatching;
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{dispatching};
  // Only the posts present now: a callback that posts again runs in a later iteration, so other
  // sources (descriptors, GTK) are not starved.
  size_t count = posts.size();
  for (size_t i = 0; i < count; ++i) {
    std::optional<std::function<void()>> fn = posts.pop();
    if (!fn) break;
    (*fn)();
    // A callback that began a hold and left it in place (a wait that outlives it) stops the rest.
    if (frames.shouldStop() || held) return;
  }
  uint64_t mark = timers.mark();
  TimePoint now = steadyNow();
  while (timers.fireOne(now, mark)) {
    if (frames.shouldStop() || held) return;
  }
}

GlibRunLoop::GlibRunLoop(bool worker) : impl_(std::make_shared<Impl>()) {
  impl_->owner = std::this_thread::get_id();
  if (worker) {
    impl_->context = g_main_context_new();
    g_main_context_push_thread_default(impl_->context);
    impl_->pushedAsThreadDefault = true;
  } else {
    impl_->context = g_main_context_ref(g_main_context_default());
  }
  impl_->tasks = g_source_new(&kTaskFuncs, sizeof(TaskSource));
  reinterpret_cast<TaskSource*>(impl_->tasks)->impl = impl_.get();
  // A callback may run a nested loop (a synchronous wait) that must keep dispatching posts.
  g_source_set_can_recurse(impl_->tasks, TRUE);
  g_source_set_name(impl_->tasks, "portico run loop");
  g_source_attach(impl_->tasks, impl_->context);
  attachToThread();
}

std::unique_ptr<GlibRunLoop> GlibRunLoop::createForMainThread() {
  return std::unique_ptr<GlibRunLoop>(new GlibRunLoop(false));
}

std::unique_ptr<GlibRunLoop> GlibRunLoop::createForWorkerThread() {
  return std::unique_ptr<GlibRunLoop>(new GlibRunLoop(true));
}

GlibRunLoop::~GlibRunLoop() {
  detachFromThread();
  impl_->dropCallbacks();
  impl_.reset();
}

void GlibRunLoop::post(std::function<void()> fn) {
  // Only the post that finds the queue empty wakes the loop: until the loop has taken every post
  // out, the wake-up of that first one is still pending or the loop is dispatching, and either way
  // it checks the queue again before it sleeps. A post from the loop's own thread wakes nothing:
  // that thread is not waiting, and it looks at the queue before it waits again.
  if (impl_->posts.push(std::move(fn)) && !isCurrentThread()) {
    g_main_context_wakeup(impl_->context);
  }
}

std::unique_ptr<Timer> GlibRunLoop::postDelayed(Duration delay, std::function<void()> fn) {
  if (delay < Duration::zero()) delay = Duration::zero();
  return impl_->timers.schedule(now() + delay, Duration::zero(), std::move(fn));
}

std::unique_ptr<Timer> GlibRunLoop::repeating(Duration interval, std::function<void()> fn) {
  if (interval <= Duration::zero()) interval = std::chrono::milliseconds(1);
  return impl_->timers.schedule(now() + interval, interval, std::move(fn));
}

std::unique_ptr<FdWatch> GlibRunLoop::watchFd(int fd, unsigned events,
                                              std::function<void(unsigned)> fn) {
  auto w = std::make_shared<EpollWatchState>();
  w->fd = fd;
  w->id = ++impl_->nextWatchId;
  w->events = toEpollEvents(events);
  w->fn = std::move(fn);
  if (impl_->addToEpoll(w)) return std::make_unique<EpollFdWatch>(impl_, std::move(w));
  fn = std::move(w->fn);
  GSource* source = g_source_new(&kFdFuncs, sizeof(FdSource));
  auto* fs = reinterpret_cast<FdSource*>(source);
  new (&fs->state) std::shared_ptr<WatchState>(std::make_shared<WatchState>());
  fs->state->fn = std::move(fn);
  fs->fd = fd;
  fs->condition = toCondition(events);
  fs->tag = nullptr;
  setPolled(fs, !impl_->held);
  g_source_set_name(source, "portico fd watch");
  g_source_attach(source, impl_->context);
  impl_->fdSources.insert(source);
  return std::make_unique<GlibFdWatch>(impl_, fs);
}

bool GlibRunLoop::isCurrentThread() const { return std::this_thread::get_id() == impl_->owner; }

TimePoint GlibRunLoop::now() const { return steadyNow(); }

void GlibRunLoop::run() { runUntil({}, Duration::max()); }

bool GlibRunLoop::runUntil(const std::function<bool()>& predicate, Duration timeout) {
  RunLoop* outer = current();
  setCurrent(this);
  RunFrames::Scope scope(impl_->frames, &predicate);
  // Waiting longer than a day is waiting forever.
  bool bounded = timeout < std::chrono::hours(24);
  TimePoint deadline = bounded ? now() + timeout : TimePoint::max();
  GSource* wake = nullptr;
  if (bounded) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, Duration::zero()));
    wake = g_timeout_source_new(static_cast<guint>(ms.count()));
    g_source_set_callback(wake, wakeOnly, nullptr, nullptr);
    g_source_attach(wake, impl_->context);
  }
  bool result = false;
  while (true) {
    if (predicate && predicate()) {
      result = true;
      break;
    }
    if (scope.quitRequested() || (bounded && now() >= deadline)) break;
    g_main_context_iteration(impl_->context, TRUE);
  }
  if (wake) {
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  setCurrent(outer);
  return result;
}

void GlibRunLoop::setDispatchHeld(bool held) {
  impl_->held = held;
  if (!held && impl_->dispatching > 0) impl_->yieldTurn = true;
  for (GSource* source : impl_->fdSources) setPolled(reinterpret_cast<FdSource*>(source), !held);
  if (impl_->epollSource != nullptr) {
    if (held && impl_->epollTag != nullptr) {
      g_source_remove_unix_fd(impl_->epollSource, impl_->epollTag);
      impl_->epollTag = nullptr;
    } else if (!held && impl_->epollTag == nullptr) {
      impl_->epollTag = g_source_add_unix_fd(impl_->epollSource, impl_->epollFd, G_IO_IN);
    }
  }
  // The context may be about to sleep with the held work left out of its last look.
  if (!held) g_main_context_wakeup(impl_->context);
}

void GlibRunLoop::quit() {
  impl_->frames.quit();
  g_main_context_wakeup(impl_->context);
}

}  // namespace portico::platform
