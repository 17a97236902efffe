#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "sdk/push/RPAddressController.h"
#include "sdk/push/api/PushFacade.h"

namespace portico::platform {
class Application;
class Bundle;
class DeviceProfile;
class PasteboardServer;
class RunLoopThread;
class UserDefaults;
struct Platform;
namespace net {
class ReachabilityProvider;
}
}  // namespace portico::platform

namespace portico::sdk::common {
class SharedUDID;
}

namespace portico::sdk::push {

class RPClient;

// What the push SDK is made with: the application's platform services and its push settings.
struct RPServiceServices {
  std::shared_ptr<platform::RunLoop> mainLoop;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  std::shared_ptr<platform::Bundle> bundle;
  std::shared_ptr<platform::UserDefaults> userDefaults;
  std::shared_ptr<platform::PasteboardServer> pasteboards;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  std::shared_ptr<platform::net::ReachabilityProvider> reachability;
  std::shared_ptr<platform::Application> application;
  // The application's Library folder.
  std::filesystem::path libraryDirectory;
  // The push servers (RPService's second argument).
  RPAddressSettings addresses;
  // The loop the client runs on. Null: a thread of its own ("com.portico.rpush.thread"). Tests
  // pass their main loop so that everything runs on the virtual clock.
  std::shared_ptr<platform::RunLoop> workerLoop;
  // Seconds since 1970 now; the system clock when empty.
  std::function<double()> now;
  // A name's first IPv4 address; the system resolver when empty.
  std::function<std::optional<std::string>(const std::string&)> resolve;

  // The services of an installed platform set: a worker thread of its own, the system clock and
  // resolver, default addresses.
  static RPServiceServices from(const platform::Platform& platform);
};

// The push SDK's one object and its face to the application: it owns the worker loop and the
// client state on it, hands every request to the worker without waiting, reports the
// application's activity and passes remote notifications and the device token on. Made by the
// application's launcher (or a test) and installed as the push facade. Main thread only; the
// client lives on the worker.
class RPService final : public PushFacade {
 public:
  explicit RPService(RPServiceServices services);
  // The SDK over `services` talking to the servers of `addresses` (which replace the services'
  // own).
  RPService(RPServiceServices services, RPAddressSettings addresses);
  ~RPService() override;
  RPService(const RPService&) = delete;
  RPService& operator=(const RPService&) = delete;

  // PushFacade.
  void registerForRemoteNotificationTypes(int types) override;
  void setupWithOption(const base::DictionaryRef& launchOptions) override;
  void registerDeviceToken(const base::Bytes& deviceToken) override;
  void handleRemoteNotification(const base::DictionaryRef& notification) override;
  std::string sharedUDID() override;
  void setTags(std::optional<TagSet> tags, std::optional<std::string> alias,
               TagAliasCallback callback, std::weak_ptr<void> target) override;
  TagSet filterValidTags(const TagSet& tags) override;

  void handleRemoteNotificationAtLaunch(const base::DictionaryRef& notification, bool atLaunch);
  void reportActive();
  void reportInactive();
  // Does nothing: the client keeps its state on every change.
  void close() {}

  // False on a simulated device model: the service then does nothing at all.
  bool isRunning() const { return client_ != nullptr; }
  // Runs `fn` with the client on the worker (for tests and diagnostics); nothing when not running.
  void performOnClient(std::function<void(RPClient&)> fn);

 private:
  void addAppStateNotifications();

  RPServiceServices services_;
  std::unique_ptr<platform::RunLoopThread> thread_;
  std::shared_ptr<platform::RunLoop> worker_;
  std::shared_ptr<common::SharedUDID> sharedUDID_;
  // The client, made and used on the worker only.
  std::shared_ptr<std::unique_ptr<RPClient>> client_;
  std::vector<platform::ObserverToken> observers_;
};

}  // namespace portico::sdk::push
