#include "sdk/stats/TallyContext.h"

#include <cstdarg>
#include <cstdio>

#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/net/WiFiNetwork.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/SerialQueue.h"
#include "platform/storage/UserDefaults.h"
#include "sdk/common/SharedUDID.h"
#include "sdk/stats/Tally.h"
#include "sdk/stats/TallyDataConfigHolder.h"
#include "sdk/stats/TallyDispatcher.h"
#include "sdk/stats/TallyHelper.h"
#include "sdk/stats/TallySharedUDID.h"
#include "sdk/stats/TallyStore.h"

namespace portico::sdk::stats {

void tallyDebug(const TallyConfig& config, const char* format, ...) {
  if (!config.debugEnable()) return;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  base::log(buffer);
}

TallyServices TallyServices::from(const platform::Platform& platform) {
  return TallyServices{platform.mainRunLoop,     platform.notificationCenter,
                       platform.sandbox,         platform.bundle,
                       platform.userDefaults,    platform.pasteboards,
                       platform.deviceProfile,   platform.urlLoader,
                       platform.reachability,    platform::net::WiFiNetwork::create(),
                       platform::Clock::system()};
}

TallyContext::TallyContext(TallyServices services, TallyRegistrations registrations)
    : services_(std::move(services)),
      config_(std::move(registrations)),
      analysisQueue_(std::make_unique<platform::SerialQueue>("ZuzurivAnalysis")),
      storeQueue_(std::make_unique<platform::SerialQueue>("StatStore")),
      dispatcherQueue_(std::make_unique<platform::SerialQueue>("HttpDispatcher")) {
  auto clock = services_.clock;
  sharedUDID_ = std::make_unique<common::SharedUDID>(
      TallySharedUDID::variant(),
      common::SharedUDIDServices{services_.userDefaults, services_.pasteboards, [clock] {
                                   auto seconds = std::chrono::duration<double>(
                                       clock->now().time_since_epoch());
                                   return base::Date{seconds.count()};
                                 }});
  tally_ = std::make_unique<Tally>(*this);
}

TallyContext::~TallyContext() {
  closing_ = true;
  // Each queue runs what it already holds (with every object still alive); what those blocks
  // submit from now on is dropped.
  analysisQueue_.reset();
  storeQueue_.reset();
  dispatcherQueue_.reset();
  tally_.reset();
}

Tally& TallyContext::tally() { return *tally_; }

void TallyContext::startWithAppkey(std::string_view appkey) { tally_->startWithAppkey(appkey); }

void TallyContext::trackCustomKeyValueEvent(std::string_view eventId, base::DictionaryRef props,
                                            const std::optional<std::string>& appkey,
                                            bool isRealTime) {
  tally_->trackCustomKeyValueEvent(std::string(eventId), std::move(props), appkey, isRealTime);
}

TallyHelper& TallyContext::helper() {
  if (TallyHelper* ready = helperReady_.load()) return *ready;
  std::lock_guard lock(createMutex_);
  if (!helper_) {
    helper_ = std::make_unique<TallyHelper>(*this);
    helperReady_ = helper_.get();
  }
  return *helper_;
}

TallyStore& TallyContext::store() {
  if (TallyStore* ready = storeReady_.load()) return *ready;
  std::lock_guard lock(createMutex_);
  if (!store_) {
    store_ = std::make_unique<TallyStore>(*this);
    storeReady_ = store_.get();
  }
  return *store_;
}

TallyDispatcher& TallyContext::dispatcher() {
  if (TallyDispatcher* ready = dispatcherReady_.load()) return *ready;
  std::lock_guard lock(createMutex_);
  if (!dispatcher_) {
    dispatcher_ = std::make_unique<TallyDispatcher>(*this);
    dispatcherReady_ = dispatcher_.get();
  }
  return *dispatcher_;
}

TallyDataConfigHolder* TallyContext::configHolder() { return holderReady_.load(); }

TallyDataConfigHolder& TallyContext::initConfigHolder(const std::function<void()>& block) {
  if (TallyDataConfigHolder* ready = holderReady_.load()) return *ready;
  // Made outside the creation lock: loading the stored configurations reaches the store and
  // the helper, which take that lock themselves. Only the facade's start makes the holder, and
  // it does so under its own lock, once.
  store();
  helper();
  auto holder = std::make_unique<TallyDataConfigHolder>(*this, block);
  std::lock_guard lock(createMutex_);
  if (!holder_) {
    holder_ = std::move(holder);
    holderReady_ = holder_.get();
  }
  return *holder_;
}

common::SharedUDID& TallyContext::sharedUDID() { return *sharedUDID_; }

platform::SerialQueue& TallyContext::queue(TallyQueue queue) const {
  switch (queue) {
    case TallyQueue::kAnalysis:
      return *analysisQueue_;
    case TallyQueue::kStore:
      return *storeQueue_;
    case TallyQueue::kDispatcher:
      break;
  }
  return *dispatcherQueue_;
}

void TallyContext::submit(TallyQueue q, std::function<void()> fn) {
  if (closing_) return;
  submitted_ += 1;
  queue(q).async(std::move(fn));
}

void TallyContext::runSync(TallyQueue q, const std::function<void()>& fn) {
  platform::SerialQueue& serial = queue(q);
  if (serial.isCurrent() || closing_) {
    fn();
    return;
  }
  serial.sync(fn);
}

bool TallyContext::isCurrent(TallyQueue q) const { return queue(q).isCurrent(); }

void TallyContext::waitUntilIdle() {
  while (true) {
    uint64_t before = submitted_.load();
    for (TallyQueue q : {TallyQueue::kAnalysis, TallyQueue::kStore, TallyQueue::kDispatcher}) {
      queue(q).sync([] {});
    }
    if (submitted_.load() == before) return;
  }
}

int64_t TallyContext::now() const { return services_.clock->unixSeconds(); }

}  // namespace portico::sdk::stats
