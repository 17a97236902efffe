#include "platform/runloop/glib/GlibRunLoop.h"

#include <glib.h>

#include <climits>
#include <new>
#include <set>
#include <thread>

#include "platform/runloop/LoopSupport.h"

namespace portico::platform {

struct GlibRunLoop::Impl {
  ~Impl();

  // Runs what is ready: the posts queued when the dispatch began, then the due timers, checking
  // after every callback whether the innermost run should return.
  void dispatchReady();
  bool hasReadyWork(gint* timeoutMs) const;

  GMainContext* context = nullptr;
  bool pushedAsThreadDefault = false;
  std::thread::id owner;
  GSource* tasks = nullptr;
  std::set<GSource*> fdSources;  // attached watches, destroyed with the loop
  bool held = false;             // a DispatchHold keeps the loop's own work waiting
  int dispatching = 0;           // depth of dispatchReady() calls under way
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

gboolean wakeOnly(gpointer) noexcept { return G_SOURCE_CONTINUE; }

}  // namespace

GlibRunLoop::Impl::~Impl() {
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
  // The context may be about to sleep with the held work left out of its last look.
  if (!held) g_main_context_wakeup(impl_->context);
}

void GlibRunLoop::quit() {
  impl_->frames.quit();
  g_main_context_wakeup(impl_->context);
}

}  // namespace portico::platform
