#include "http/WireHTTPContext.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/Exception.h"
#include "http/WireHTTPRequest.h"
#include "http/WireHTTPRequestInternal.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/net/HTTPStream.h"
#include "platform/net/ProxySettings.h"
#include "platform/net/Reachability.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoopThread.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"

namespace portico::http {

namespace {

// The context the class methods of WireHTTPRequest work on: they are class-level in the engine's
// interface, so one context is the process's (the application installs it, tests their own).
std::mutex gInstalledMutex;
std::shared_ptr<WireHTTPContext> gInstalled;  // guarded by gInstalledMutex

// The innermost batch scope of the calling thread: scopes live on a thread's stack, so each
// thread has its own chain.
thread_local WireMainThreadBatch* tInnermostBatch = nullptr;

// The application's name, version, device and locale, as the default User-Agent names them;
// empty when the bundle has no name.
std::optional<std::string> buildUserAgent(const WireHTTPContext::Services& services) {
  if (!services.bundle) return std::nullopt;
  const platform::Bundle& bundle = *services.bundle;
  auto text = [&](const char* key) -> std::optional<std::string> {
    base::Value v = bundle.objectForInfoDictionaryKey(key);
    if (auto s = v.asString(); s && !s->empty()) return std::string(*s);
    return std::nullopt;
  };
  std::optional<std::string> name = text("CFBundleDisplayName");
  if (!name) name = text("CFBundleName");
  if (!name) return std::nullopt;
  // Header values go on the wire as bytes, one byte per character: the name's UTF-8 bytes are
  // sent as they are, so a peer reading them as UTF-8 sees the name itself.
  const std::string& latin1 = *name;
  std::optional<std::string> marketing = text("CFBundleShortVersionString");
  std::optional<std::string> build = text("CFBundleVersion");
  std::string version;
  if (marketing && build) {
    version = *marketing == *build ? *marketing : *marketing + " rv:" + *build;
  } else {
    version = marketing ? *marketing : build.value_or("");
  }
  std::string model, systemName, systemVersion;
  if (const auto& device = services.deviceProfile) {
    model = device->model();
    systemName = device->systemName();
    systemVersion = device->systemVersion();
  }
  std::string locale = "en_US";
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v && std::string_view(v) != "C" && std::string_view(v) != "POSIX") {
      locale = std::string(v).substr(0, std::string(v).find_first_of(".@"));
      break;
    }
  }
  return latin1 + " " + version + " (" + model + "; " + systemName + " " + systemVersion + "; " +
         locale + ")";
}

void storeIn(std::vector<WireSessionCredentialsRef>& store, WireSessionCredentialsRef entry) {
  std::erase_if(store, [&](const WireSessionCredentialsRef& e) {
    if (e->credentials == entry->credentials) return true;
    // Every accepted pre-emptive Basic header notes its credentials anew: one such note per
    // place (host, port, scheme and realm) replaces the one before, so the store stays bounded.
    return !entry->authentication && !e->authentication && e->url && entry->url &&
           isSameHostPortScheme(*e->url, *entry->url) &&
           e->authenticationRealm == entry->authenticationRealm;
  });
  store.push_back(std::move(entry));
}

void removeFrom(std::vector<WireSessionCredentialsRef>& store,
                const base::DictionaryRef& credentials) {
  if (!credentials) return;
  auto it = std::find_if(store.begin(), store.end(), [&](const WireSessionCredentialsRef& e) {
    return e->credentials == credentials;
  });
  if (it != store.end()) store.erase(it);
}

}  // namespace

WireMainThreadBatch::WireMainThreadBatch(platform::RunLoop& main, Mode mode)
    : main_(main),
      outer_(tInnermostBatch),
      collecting_(true),
      onMainThread_(mode == kDeferOnMainThread && main.isCurrentThread()) {
  for (WireMainThreadBatch* b = outer_; b != nullptr; b = b->outer_) {
    // An outer scope of the same kind collects what this one would.
    if (&b->main_ == &main_ && b->collecting_ && b->onMainThread_ == onMainThread_) {
      collecting_ = false;
    }
  }
  tInnermostBatch = this;
}

WireMainThreadBatch::~WireMainThreadBatch() {
  tInnermostBatch = outer_;
  flush();
}

void WireMainThreadBatch::flush() {
  if (calls_.empty()) return;
  main_.post([calls = std::move(calls_)] {
    for (const auto& call : calls) call();
  });
  calls_.clear();
}

WireMainThreadBatch::Pause::Pause() : paused_(tInnermostBatch) {
  // Outermost first keeps the order in which the calls were made.
  std::vector<WireMainThreadBatch*> open;
  for (WireMainThreadBatch* b = paused_; b != nullptr; b = b->outer_) open.push_back(b);
  for (auto it = open.rbegin(); it != open.rend(); ++it) (*it)->flush();
  tInnermostBatch = nullptr;
}

WireMainThreadBatch::Pause::~Pause() { tInnermostBatch = paused_; }

WireMainThreadBatch* WireMainThreadBatch::collectingOffMain(platform::RunLoop& main) {
  if (main.isCurrentThread()) return nullptr;
  for (WireMainThreadBatch* b = tInnermostBatch; b != nullptr; b = b->outer_) {
    if (&b->main_ == &main && b->collecting_) return b;
  }
  return nullptr;
}

void WireMainThreadBatch::hold(platform::RunLoop& main, std::vector<std::function<void()>>& held) {
  WireMainThreadBatch* b = collectingOffMain(main);
  if (b == nullptr) return;
  held.insert(held.end(), std::make_move_iterator(b->calls_.begin()),
              std::make_move_iterator(b->calls_.end()));
  b->calls_.clear();
}

void WireMainThreadBatch::take(platform::RunLoop& main, std::vector<std::function<void()>>& held) {
  if (held.empty()) return;
  std::vector<std::function<void()>> calls = std::move(held);
  held.clear();
  WireMainThreadBatch* b = collectingOffMain(main);
  if (b == nullptr) {
    main.post([calls = std::move(calls)] {
      for (const auto& call : calls) call();
    });
    return;
  }
  calls.insert(calls.end(), std::make_move_iterator(b->calls_.begin()),
               std::make_move_iterator(b->calls_.end()));
  b->calls_ = std::move(calls);
}

bool WireMainThreadBatch::runsAtOnce(platform::RunLoop& main) {
  if (!main.isCurrentThread()) return false;
  for (WireMainThreadBatch* b = tInnermostBatch; b != nullptr; b = b->outer_) {
    if (&b->main_ == &main && b->collecting_ && b->onMainThread_) return false;
  }
  return true;
}

void WireMainThreadBatch::run(platform::RunLoop& main, std::function<void()> fn) {
  const bool onMain = main.isCurrentThread();
  for (WireMainThreadBatch* b = tInnermostBatch; b != nullptr; b = b->outer_) {
    if (&b->main_ == &main && b->collecting_ && (!onMain || b->onMainThread_)) {
      b->calls_.push_back(std::move(fn));
      return;
    }
  }
  if (onMain) {
    fn();
    return;
  }
  main.post(std::move(fn));
}

WireHTTPContext::Services WireHTTPContext::servicesFrom(const platform::Platform& platform) {
  return Services{
      platform.mainRunLoop,
      platform.cookieStorage,
      platform.bundle,
      platform.deviceProfile,
      platform.credentialStorage,
      platform.reachability,
      platform.notificationCenter,
      {},
      platform::net::ProxySettings::system(),
      platform.application,
      platform.sandbox ? platform.sandbox->temporaryDirectory() : std::filesystem::path()};
}

std::shared_ptr<WireHTTPContext> WireHTTPContext::create(Services services) {
  PORTICO_CHECK(services.mainRunLoop != nullptr);
  return std::shared_ptr<WireHTTPContext>(new WireHTTPContext(std::move(services)));
}

WireHTTPContext::WireHTTPContext(Services services)
    : services_(std::move(services)),
      streamConnections_(platform::net::HTTPConnectionPool::create()),
      sharedQueue_(std::make_unique<WireRequestQueue>(4)),
      throttle_(services_.now) {}

WireHTTPContext::~WireHTTPContext() {
  if (services_.notificationCenter) services_.notificationCenter->removeObserver(this);
  if (wwanWatch_) wwanWatch_->unscheduleFromRunLoop();
  // No request refers to this context any more, so the pool holds only idle connections. They
  // close with the stream pool here; the streams that parked them find it gone.
  std::vector<std::shared_ptr<platform::net::HTTPStream>> idle;
  for (const auto& record : connectionPool) {
    if (record->stream) idle.push_back(std::move(record->stream));
  }
  connectionPool.clear();
  streamConnections_.reset();
  if (!thread_) {
    for (auto& stream : idle) stream->close();
    return;
  }
  platform::RunLoop& loop = thread_->loop();
  if (loop.isCurrentThread()) {
    for (auto& stream : idle) stream->close();
  } else {
    // The streams were scheduled on the network thread; they are closed there.
    loop.post([idle = std::move(idle)] {
      for (const auto& stream : idle) stream->close();
    });
  }
  thread_.reset();  // runs what was posted, then stops (or ends on its own, see RunLoopThread)
  // The hide timer belongs to the main loop; its call finds this context gone and does nothing.
  if (hideIndicatorTimer_ && !services_.mainRunLoop->isCurrentThread()) {
    services_.mainRunLoop->deleteSoon(std::move(hideIndicatorTimer_));
  }
}

std::shared_ptr<WireHTTPContext> WireHTTPContext::install(
    std::shared_ptr<WireHTTPContext> context) {
  std::lock_guard<std::mutex> lock(gInstalledMutex);
  std::swap(gInstalled, context);
  return context;
}

std::shared_ptr<WireHTTPContext> WireHTTPContext::installed() {
  std::lock_guard<std::mutex> lock(gInstalledMutex);
  PORTICO_CHECK(gInstalled != nullptr);
  return gInstalled;
}

platform::RunLoop& WireHTTPContext::networkLoop() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (!thread_) thread_ = std::make_unique<platform::RunLoopThread>("WireHTTPRequest");
  return thread_->loop();
}

std::optional<std::string> WireHTTPContext::defaultUserAgentString() {
  std::lock_guard<std::mutex> lock(userAgentMutex_);
  if (!defaultUserAgent_) defaultUserAgent_ = buildUserAgent(services_);
  return defaultUserAgent_;
}

void WireHTTPContext::setDefaultUserAgentString(std::optional<std::string> agent) {
  std::lock_guard<std::mutex> lock(userAgentMutex_);
  defaultUserAgent_ = std::move(agent);
}

void WireHTTPContext::setShouldUpdateNetworkActivityIndicator(bool update) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock);
  updateNetworkActivityIndicator = update;
}

bool WireHTTPContext::shouldUpdateNetworkActivityIndicator() {
  std::lock_guard<std::recursive_mutex> lock(connectionLock);
  return updateNetworkActivityIndicator;
}

namespace {

// Sets the indicator of `application` on the main thread: at once when called there, else on a
// later turn of the main loop (in the order asked).
void setIndicator(platform::RunLoop& main, std::shared_ptr<platform::Application> application,
                  bool visible) {
  if (!application) return;
  WireMainThreadBatch::run(main, [application = std::move(application), visible] {
    application->setNetworkActivityIndicatorVisible(visible);
  });
}

}  // namespace

void WireHTTPContext::showNetworkActivityIndicator() {
  std::lock_guard<std::recursive_mutex> lock(connectionLock);
  indicatorShown_ = true;
  setIndicator(*services_.mainRunLoop, services_.application, true);
}

void WireHTTPContext::hideNetworkActivityIndicator() {
  std::lock_guard<std::recursive_mutex> lock(connectionLock);
  indicatorShown_ = false;
  setIndicator(*services_.mainRunLoop, services_.application, false);
}

void WireHTTPContext::hideNetworkActivityIndicatorAfterDelay() {
  // One pending hide is enough: it hides only when no request runs at its time, and a request
  // that ends later asks again.
  if (hideIndicatorTimer_ && hideIndicatorTimer_->isActive()) return;
  // The context is shared and may go on another thread, leaving the timer to the main loop to
  // delete: the call checks that the context still exists.
  hideIndicatorTimer_ = services_.mainRunLoop->postDelayed(
      platform::seconds(kHideIndicatorDelaySeconds), [weak = weak_from_this()] {
        if (std::shared_ptr<WireHTTPContext> context = weak.lock()) {
          context->hideNetworkActivityIndicatorIfNeeeded();
        }
      });
}

void WireHTTPContext::hideNetworkActivityIndicatorIfNeeeded() {
  std::lock_guard<std::recursive_mutex> lock(connectionLock);
  if (runningRequestCount == 0) hideNetworkActivityIndicator();
}

void WireHTTPContext::readStreamScheduled() {
  std::lock_guard<std::recursive_mutex> lock(connectionLock);
  ++runningRequestCount;
  // A show of this context's that no hide has followed is still in effect (the pending hide
  // finds this request running): back-to-back requests ask the main thread nothing.
  if (updateNetworkActivityIndicator && !indicatorShown_) showNetworkActivityIndicator();
}

void WireHTTPContext::readStreamUnscheduled() {
  std::lock_guard<std::recursive_mutex> lock(connectionLock);
  --runningRequestCount;
  if (!updateNetworkActivityIndicator || runningRequestCount != 0) return;
  WireMainThreadBatch::run(*services_.mainRunLoop, [weak = weak_from_this()] {
    if (auto context = weak.lock()) context->hideNetworkActivityIndicatorAfterDelay();
  });
}

std::shared_ptr<WireCacheDelegate> WireHTTPContext::defaultCache() {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  return defaultCache_;
}

void WireHTTPContext::setDefaultCache(std::shared_ptr<WireCacheDelegate> cache) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  defaultCache_ = std::move(cache);
}

bool WireHTTPContext::isMultitaskingSupported() const { return services_.deviceProfile != nullptr; }

void WireHTTPContext::setAuthenticationDialogPresenter(AuthenticationDialogPresenter presenter) {
  std::lock_guard<std::mutex> lock(presenterMutex_);
  presenter_ = std::move(presenter);
}

WireHTTPContext::AuthenticationDialogPresenter WireHTTPContext::authenticationDialogPresenter() {
  std::lock_guard<std::mutex> lock(presenterMutex_);
  return presenter_;
}

// --- The WWAN rule. ---

void WireHTTPContext::setShouldThrottleBandwidthForWWAN(bool throttle) {
  if (throttle) {
    throttleBandwidthForWWANUsingLimit(WireBandwidthThrottle::kWWANBandwidthLimit);
    return;
  }
  if (services_.notificationCenter) services_.notificationCenter->removeObserver(this);
  if (wwanWatch_) wwanWatch_->unscheduleFromRunLoop();
  wwanWatch_.reset();
  throttle_.setWWANRule(false, 0);
}

void WireHTTPContext::throttleBandwidthForWWANUsingLimit(uint64_t limit) {
  throttle_.setWWANRule(true, limit);
  if (!wwanWatch_ && services_.reachability) {
    // A watch on the internet route that announces its changes like every reachability notifier
    // of the process; the rule follows any sender's announcement.
    auto watch =
        services_.reachability->createWithAddress(platform::net::internetReachabilityAddress());
    if (watch.ok()) {
      wwanWatch_ = std::move(*watch);
      std::weak_ptr<platform::NotificationCenter> center = services_.notificationCenter;
      platform::net::ReachabilityTarget* target = wwanWatch_.get();
      base::Status set = wwanWatch_->setCallback([center, target](uint32_t) {
        if (auto c = center.lock()) c->post(kWireReachabilityChangedNotification, target);
      });
      base::Status scheduled =
          set.ok() ? wwanWatch_->scheduleWithRunLoop(*services_.mainRunLoop) : set;
      // A watch that cannot run leaves the rule to the process's other notifiers.
      if (!scheduled.ok()) wwanWatch_.reset();
    }
    if (services_.notificationCenter) {
      services_.notificationCenter->removeObserver(this);
      services_.notificationCenter->addObserver(
          this, kWireReachabilityChangedNotification, nullptr,
          [this](const platform::Notification&) { reachabilityChanged(); });
    }
  }
  reachabilityChanged();
}

void WireHTTPContext::reachabilityChanged() { throttle_.setThrottled(isNetworkReachableViaWWAN()); }

bool WireHTTPContext::isNetworkReachableViaWWAN() {
  if (!services_.reachability) return false;
  auto target =
      services_.reachability->createWithAddress(platform::net::internetReachabilityAddress());
  if (!target.ok()) return false;
  base::Result<uint32_t> flags = (*target)->flags();
  if (!flags.ok()) return false;
  return (*flags & platform::net::kReachabilityFlagsReachable) &&
         (*flags & platform::net::kReachabilityFlagsIsWWAN);
}

std::vector<platform::net::HTTPCookie> WireHTTPContext::sessionCookies() {
  std::lock_guard<std::recursive_mutex> lock(sessionCookieLock_);
  return sessionCookies_;
}

void WireHTTPContext::setSessionCookies(std::vector<platform::net::HTTPCookie> cookies) {
  std::lock_guard<std::recursive_mutex> lock(sessionCookieLock_);
  if (services_.cookieStorage) {
    for (const auto& c : sessionCookies_) services_.cookieStorage->deleteCookie(c);
  }
  sessionCookies_ = std::move(cookies);
}

void WireHTTPContext::addSessionCookie(const platform::net::HTTPCookie& cookie) {
  std::lock_guard<std::recursive_mutex> lock(sessionCookieLock_);
  for (auto it = sessionCookies_.begin(); it != sessionCookies_.end(); ++it) {
    if (it->domain == cookie.domain && it->path == cookie.path && it->name == cookie.name) {
      sessionCookies_.erase(it);
      break;
    }
  }
  sessionCookies_.push_back(cookie);
}

std::vector<WireSessionCredentialsRef> WireHTTPContext::sessionCredentials(bool proxy) {
  std::lock_guard<std::recursive_mutex> lock(sessionCredentialLock);
  return proxy ? sessionProxyCredentialsStore : sessionCredentialsStore;
}

void WireHTTPContext::storeSessionCredentials(bool proxy, WireSessionCredentialsRef entry) {
  std::lock_guard<std::recursive_mutex> lock(sessionCredentialLock);
  storeIn(proxy ? sessionProxyCredentialsStore : sessionCredentialsStore, std::move(entry));
}

void WireHTTPContext::removeSessionCredentials(bool proxy, const base::DictionaryRef& credentials) {
  std::lock_guard<std::recursive_mutex> lock(sessionCredentialLock);
  removeFrom(proxy ? sessionProxyCredentialsStore : sessionCredentialsStore, credentials);
}

void WireHTTPContext::removeFromPool(const std::shared_ptr<WireConnectionRecord>& record) {
  if (!record) return;
  connectionPool.erase(std::remove(connectionPool.begin(), connectionPool.end(), record),
                       connectionPool.end());
}

}  // namespace portico::http
