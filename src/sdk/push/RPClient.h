#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "platform/runloop/RunLoop.h"
#include "sdk/push/RPAddressController.h"
#include "sdk/push/RPPacket.h"
#include "sdk/push/RPPushConfig.h"

namespace portico::platform {
class NotificationCenter;
class PasteboardServer;
class UserDefaults;
class DeviceProfile;
namespace net {
class ReachabilityProvider;
}
}  // namespace portico::platform

namespace portico::sdk::push {

class RPUserDefaults;
class RPTagAlias;
class RPMessageCenter;
class RPNetworkService;
class RPSession;
struct RPSetTagAliasArg;

// What the push client works with, handed over by the application (or a test).
struct RPClientServices {
  // The worker loop every socket, timer and delayed call of the SDK runs on.
  std::shared_ptr<platform::RunLoop> workerLoop;
  // The main loop and the application's notification center: notifications and callbacks.
  std::shared_ptr<platform::RunLoop> mainLoop;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  std::shared_ptr<platform::net::ReachabilityProvider> reachability;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  // The application's Library folder (where the state file lives).
  std::filesystem::path libraryDirectory;
  RPAddressSettings addresses;
  // The current time, seconds since 1970 with a fraction.
  std::function<double()> now;
  // A name's first IPv4 address as dotted text; by default the system resolver (blocking).
  std::function<std::optional<std::string>(const std::string&)> resolve;
  // The SDK device id ("iPhone" + the SharedUDID value, 24 characters).
  std::function<std::string()> sharedUdid;
};

// The facts collected on the caller's thread at start and handed to the worker.
struct RPClientFacts {
  std::string systemVersion;
  std::string bundleIdentifier;
  uint32_t bundleVersion = 0;
  std::optional<std::filesystem::path> pushConfigUrl;
  std::optional<std::filesystem::path> emProvisionUrl;
  std::string modelName;
};

// The push SDK's state: configuration, persisted state, provisioning environment, tags/alias,
// message centre, the client's private notification centre and the network service with its
// session. Made and used on the worker thread only; inert until setup() finds a valid
// configuration.
class RPClient {
 public:
  RPClient(RPClientServices services, RPClientFacts facts);
  ~RPClient();
  RPClient(const RPClient&) = delete;
  RPClient& operator=(const RPClient&) = delete;

  // Loads the configuration and, when it is valid, the state, and starts the network service
  // and the device-token watchdog.
  void setup();
  bool isActive() const { return pushConfig_ != nullptr; }

  // Reads the provisioning profile's "aps-environment": 1 development, 2 production, -1 no
  // profile, -2 unreadable, -3 no key, -4 neither value.
  void loadApsEnvironment();
  static int apsEnvironmentOfProfile(std::string_view profileText);

  // A device token from the system: accepted once per process, stored, the session tried and the
  // token reported after login.
  void updateDeviceToken(const base::Bytes& token);
  // Each byte as two lower-case hex digits.
  static std::string stringWithDeviceToken(const base::Bytes& token);
  // Hands the request to the tag/alias manager; without one (no push configuration) the callback
  // hears 6002 on the main loop.
  void setTagAlias(RPSetTagAliasArg arg);
  void reportActive(double time);
  void reportInactive(double time);
  void handleRemoteNotification(int resultCode);
  void onDidBecomeActive();
  void synchronize() {}

  // The state request packets are built with.
  RPPacketContext packetContext() const;

  platform::RunLoop& workerLoop() const { return *services_.workerLoop; }
  platform::RunLoop& mainLoop() const { return *services_.mainLoop; }
  const RPClientServices& services() const { return services_; }
  const RPClientFacts& facts() const { return facts_; }
  RPPushConfig* pushConfig() const { return pushConfig_.get(); }
  RPUserDefaults* userDefaults() const { return userDefaults_.get(); }
  RPTagAlias* tagAliasMng() const { return tagAliasMng_.get(); }
  RPMessageCenter* messageCenter() const { return messageCenter_.get(); }
  RPNetworkService* networkService() const { return networkService_.get(); }
  platform::NotificationCenter* clientNotificationCenter() const {
    return clientNotificationCenter_.get();
  }
  int apsEvironment() const { return apsEvironment_; }
  int64_t devicetokenStatusCheckTimes() const { return devicetokenStatusCheckTimes_; }
  bool devicetokenUpdated() const { return devicetokenUpdated_; }

 private:
  void startDevicetokenUpdatedCheckTimer();
  void stopDevicetokenUpdatedCheckTimer();
  void checkDevicetokenUpdated();

  RPClientServices services_;
  RPClientFacts facts_;
  bool devicetokenUpdated_ = false;
  std::unique_ptr<platform::Timer> devicetokenStatusCheckTimer_;
  int64_t devicetokenStatusCheckTimes_ = 0;
  double becomeActiveTime_ = 0;
  // When the application last became active, on the worker loop's monotonic clock: the time in
  // use is measured from it.
  std::optional<platform::TimePoint> becomeActiveAt_;
  int apsEvironment_ = 0;
  std::unique_ptr<RPPushConfig> pushConfig_;
  std::unique_ptr<RPUserDefaults> userDefaults_;
  std::unique_ptr<RPTagAlias> tagAliasMng_;
  std::unique_ptr<RPMessageCenter> messageCenter_;
  std::shared_ptr<platform::NotificationCenter> clientNotificationCenter_;
  std::unique_ptr<RPNetworkService> networkService_;
};

}  // namespace portico::sdk::push
