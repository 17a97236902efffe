/*
 * Connects the application's main thread to a push client that lives on a worker loop. The
 * constructor fills in missing services, then posts the client's creation to the worker before it
 * subscribes to application notifications; later requests go through performOnClient, which posts
 * them and returns at once. Times and application state are read on the calling side, before
 * posting. On a simulated device the client holder is dropped, so requests to the client end
 * quietly, while the device identifier and tag filtering still work.
 */
#include "sdk/push/RPService.h"

#include <chrono>

#include "base/Text.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/net/Resolver.h"
#include "platform/runloop/RunLoopThread.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "sdk/common/SharedUDID.h"
#include "sdk/push/RPClient.h"
#include "sdk/push/RPTagAlias.h"
#include "sdk/push/RPUserDefaults.h"
#include "sdk/push/RPUtilities.h"

namespace portico::sdk::push {
namespace {

// Counting in microseconds before dividing keeps the fraction: 1,500,000 becomes 1.5 seconds.
double systemNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) /
         1e6;
}

std::optional<std::string> resolveWithSystem(const std::string& host) {
  auto addresses =
      platform::net::Resolver::resolveNow(host, 0, platform::net::Resolver::Family::kIPv4);
  // A failed lookup and an empty answer look the same to the caller.
  if (!addresses.ok() || addresses->empty()) return std::nullopt;
  return addresses->front().addressText();
}

// A non-owning shared pointer to a loop someone else keeps alive.
std::shared_ptr<platform::RunLoop> borrowed(platform::RunLoop& loop) {
  // The deleter does nothing, so a copy of this pointer does not extend the loop's life: the
  // thread that owns the loop must outlast every use.
  return std::shared_ptr<platform::RunLoop>(&loop, [](platform::RunLoop*) {});
}

}  // namespace

// Leaves addresses, workerLoop, now and resolve at their defaults, for the constructor to deal
// with. The sandbox is dereferenced here, so it must be set.
RPServiceServices RPServiceServices::from(const platform::Platform& platform) {
  RPServiceServices services;
  services.mainLoop = platform.mainRunLoop;
  services.notificationCenter = platform.notificationCenter;
  services.bundle = platform.bundle;
  services.userDefaults = platform.userDefaults;
  services.pasteboards = platform.pasteboards;
  services.deviceProfile = platform.deviceProfile;
  services.reachability = platform.reachability;
  services.application = platform.application;
  services.libraryDirectory = platform.sandbox->libraryDirectory();
  return services;
}

RPService::RPService(RPServiceServices services, RPAddressSettings addresses)
    : RPService([&] {
        // The addresses are replaced before the delegated constructor runs, because that
        // constructor already copies them into the client's services.
        services.addresses = std::move(addresses);
        return std::move(services);
      }()) {}

// client_ has two levels: a null outer pointer means the service is not running, a null inner one
// that the client is not built yet or already destroyed.
RPService::RPService(RPServiceServices services)
    : services_(std::move(services)), client_(std::make_shared<std::unique_ptr<RPClient>>()) {
  // Must come before the clock and resolver are copied below; reportActive and reportInactive also
  // call the clock without testing it.
  if (!services_.now) services_.now = &systemNow;
  if (!services_.resolve) services_.resolve = &resolveWithSystem;
  common::SharedUDIDServices udidServices;
  udidServices.userDefaults = services_.userDefaults;
  udidServices.pasteboards = services_.pasteboards;
  udidServices.now = [now = services_.now] { return base::Date{now()}; };
  // Made before the simulator check, so sharedUDID() has an object to ask even when no client
  // exists.
  sharedUDID_ = std::make_shared<common::SharedUDID>(RPSharedUDIDVariant(), udidServices);

  std::string model = services_.deviceProfile ? services_.deviceProfile->model() : std::string();
  // Lower-casing lets "iPhone Simulator" match. Without a device profile the model is empty, and
  // the service runs as on a real device.
  if (base::text::toLower(model).ends_with("simulator")) {
    RPLog(kRPLogWarningLoud,
          "Rpush service will NOT work on simulator since APNS is NOT supported on simulator");
    client_.reset();
    return;
  }
  if (services_.workerLoop) {
    // A loop passed in is shared and no thread is started; thread_ then stays null.
    worker_ = services_.workerLoop;
  } else {
    thread_ =
        std::make_unique<platform::RunLoopThread>(std::string(kRPVendorPrefix) + ".rpush.thread");
    worker_ = borrowed(thread_->loop());
  }

  RPClientServices clientServices;
  clientServices.workerLoop = worker_;
  clientServices.mainLoop = services_.mainLoop;
  clientServices.notificationCenter = services_.notificationCenter;
  clientServices.reachability = services_.reachability;
  clientServices.deviceProfile = services_.deviceProfile;
  clientServices.libraryDirectory = services_.libraryDirectory;
  clientServices.addresses = services_.addresses;
  clientServices.now = services_.now;
  clientServices.resolve = services_.resolve;
  // Held weakly so that the client does not prolong the identifier object's life; once that is
  // gone the client gets an empty text.
  std::weak_ptr<common::SharedUDID> udid = sharedUDID_;
  clientServices.sharedUdid = [udid] {
    auto strong = udid.lock();
    return strong ? RPDeviceIdentifier(strong->value()) : std::string();
  };

  RPClientFacts facts;
  if (services_.deviceProfile) {
    facts.systemVersion = services_.deviceProfile->systemVersion();
    facts.modelName = services_.deviceProfile->model();
  }
  if (services_.bundle) {
    facts.bundleIdentifier = services_.bundle->bundleIdentifier();
    // Parsing stops at the first character that is not a digit: "42" gives 42, "1.2.3" gives 1,
    // and a text without leading digits gives 0.
    facts.bundleVersion =
        static_cast<uint32_t>(std::strtoul(services_.bundle->version().c_str(), nullptr, 10));
    facts.pushConfigUrl = services_.bundle->pathForResource("PushConfig", "plist");
    facts.emProvisionUrl = services_.bundle->pathForResource("embedded", "mobileprovision");
  }
  auto holder = client_;
  // Posted before the observers are added and before a caller can make a request, so the client is
  // created ahead of the work that uses it. The task holds the holder itself, not this service.
  worker_->post([holder, clientServices = std::move(clientServices), facts = std::move(facts)] {
    *holder = std::make_unique<RPClient>(clientServices, facts);
    (*holder)->setup();
  });
  addAppStateNotifications();
}

RPService::~RPService() {
  // The observers capture this service, so they go before anything they use is torn down.
  observers_.clear();
  if (!client_) return;
  // Already on the worker's thread, the client can be destroyed directly. Otherwise its
  // destruction is posted behind the requests already waiting.
  if (worker_->isCurrentThread()) {
    client_->reset();
  } else {
    worker_->post([holder = client_] { holder->reset(); });
  }
  // The thread runs what was posted, the client's destruction included, before it ends.
  thread_.reset();
}

// fn runs after this call may have returned, so it must own what it captures. The second test, on
// the worker, covers a task that finds the client gone.
void RPService::performOnClient(std::function<void(RPClient&)> fn) {
  if (!client_) return;
  worker_->post([holder = client_, fn = std::move(fn)] {
    if (*holder) fn(**holder);
  });
}

void RPService::addAppStateNotifications() {
  if (!services_.notificationCenter) return;
  platform::NotificationCenter& centre = *services_.notificationCenter;
  auto observe = [&](const char* name, std::function<void()> fn) {
    observers_.push_back(centre.addObserver(
        name, nullptr, [fn = std::move(fn)](const platform::Notification&) { fn(); }));
  };
  observe(platform::kApplicationWillTerminateNotification,
          [this] { performOnClient([](RPClient& c) { c.synchronize(); }); });
  observe(platform::kApplicationDidBecomeActiveNotification,
          [this] { performOnClient([](RPClient& c) { c.onDidBecomeActive(); }); });
  observe(platform::kApplicationDidEnterBackgroundNotification, [this] {
    // Posted before the synchronize request, so the client has the inactivity report when it
    // synchronizes.
    reportInactive();
    performOnClient([](RPClient& c) { c.synchronize(); });
  });
  observe(platform::kApplicationWillEnterForegroundNotification, [this] { reportActive(); });
}

void RPService::registerForRemoteNotificationTypes(int types) {
  if (services_.application) services_.application->registerForRemoteNotificationTypes(types);
}

void RPService::setupWithOption(const base::DictionaryRef& launchOptions) {
  base::DictionaryRef remote =
      launchOptions ? launchOptions->get(kLaunchOptionsRemoteNotificationKey).asDictionary()
                    : nullptr;
  // Activity is reported even without launch options, and ahead of the launch notification.
  reportActive();
  handleRemoteNotificationAtLaunch(remote, true);
}

void RPService::registerDeviceToken(const base::Bytes& deviceToken) {
  performOnClient([token = deviceToken](RPClient& c) { c.updateDeviceToken(token); });
}

void RPService::handleRemoteNotification(const base::DictionaryRef& notification) {
  handleRemoteNotificationAtLaunch(notification, false);
}

void RPService::handleRemoteNotificationAtLaunch(const base::DictionaryRef& notification,
                                                 bool atLaunch) {
  if (!notification || notification->empty()) return;
  // Stays 2000 when the notification did not come at launch and there is no application object to
  // ask for its state.
  int code = 2000;
  if (atLaunch) {
    code = 2003;
  } else if (services_.application) {
    // The state is read now because it may have changed by the time the worker runs. Only the
    // resulting code is passed on: a notification arriving in the foreground sends 2001.
    switch (services_.application->applicationState()) {
      case platform::ApplicationState::Active:
        code = 2001;
        break;
      case platform::ApplicationState::Inactive:
        code = 2002;
        break;
      case platform::ApplicationState::Background:
        code = 2004;
        break;
    }
  }
  performOnClient([code](RPClient& c) { c.handleRemoteNotification(code); });
}

void RPService::reportActive() {
  // Taken before posting, so a busy worker does not shift the reported time.
  double now = services_.now();
  performOnClient([now](RPClient& c) { c.reportActive(now); });
}

void RPService::reportInactive() {
  double now = services_.now();
  performOnClient([now](RPClient& c) { c.reportInactive(now); });
}

std::string RPService::sharedUDID() { return RPDeviceIdentifier(sharedUDID_->value()); }

void RPService::setTags(std::optional<TagSet> tags, std::optional<std::string> alias,
                        TagAliasCallback callback, std::weak_ptr<void> target) {
  RPSetTagAliasArg arg;
  arg.tags = std::move(tags);
  arg.alias = std::move(alias);
  // A target never given counts as expired too. With neither callback nor target nothing is
  // logged, and in all cases the request itself still goes ahead.
  bool hasTarget = !target.expired();
  if (callback && hasTarget) {
    // The target is checked again when the answer arrives: a target gone by then hears nothing.
    arg.callback = [callback = std::move(callback), target = std::move(target)](
                       int code, const std::optional<TagSet>& t,
                       const std::optional<std::string>& a) {
      if (auto strong = target.lock()) callback(code, t, a);
    };
  } else if (!callback && hasTarget) {
    RPLog(kRPLogWarning, "setTagsAlias callback will NOT be invoked due to nil callback selector");
  } else if (callback && !hasTarget) {
    RPLog(kRPLogWarning, "setTagsAlias callback will NOT be invoked due to nil target");
  }
  if (!client_) {
    // The service does nothing on a simulated device; the caller still hears back, with the code
    // a request that got no answer ends with.
    if (arg.callback && services_.mainLoop) {
      // Posted rather than called, so the caller never hears back from inside its own setTags
      // call. The tags and alias come back as they were passed in.
      services_.mainLoop->post(
          [callback = std::move(arg.callback), tags = std::move(arg.tags),
           alias = std::move(arg.alias)] { callback(kTagAliasTimedOut, tags, alias); });
    }
    return;
  }
  // The shared holder lets the copyable task give its argument away by move; that is sound because
  // the task runs once.
  auto shared = std::make_shared<RPSetTagAliasArg>(std::move(arg));
  performOnClient([shared](RPClient& c) { c.setTagAlias(std::move(*shared)); });
}

TagSet RPService::filterValidTags(const TagSet& tags) {
  return RPTagAliasValidation::filterValidTags(tags);
}

}  // namespace portico::sdk::push
