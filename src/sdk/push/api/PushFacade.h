#pragma once

#include <memory>
#include <string>

#include "base/Value.h"

namespace portico::sdk::push {

// The push SDK's contract with the rest of the application: the notifications it posts in the
// process's notification center and what the container asks of it. The push SDK supplies the
// real facade (installed by the application's launcher); until it is installed the container runs
// with InertPushFacade. Header only. Main thread only.

// Names of the notifications the push service posts; the container observes all five when the
// settings file's "UseRPush" is true.
inline constexpr const char* kRPNetworkDidSetupNotification = "kRPNetworkDidSetupNotification";
inline constexpr const char* kRPNetworkDidCloseNotification = "kRPNetworkDidCloseNotification";
inline constexpr const char* kRPNetworkDidRegisterNotification =
    "kRPNetworkDidRegisterNotification";
inline constexpr const char* kRPNetworkDidLoginNotification = "kRPNetworkDidLoginNotification";
inline constexpr const char* kRPNetworkDidReceiveMessageNotification =
    "kRPNetworkDidReceiveMessageNotification";

// Remote-notification types: badge, sound and alert.
inline constexpr int kRemoteNotificationTypeBadgeSoundAlert = 7;

class PushFacade {
 public:
  virtual ~PushFacade() = default;

  // Registers the application with the system for the remote-notification `types` (a mask).
  virtual void registerForRemoteNotificationTypes(int types) = 0;
  // Starts the push service with the launch options (which may carry the remote notification the
  // application was launched with; null when there are none).
  virtual void setupWithOption(const base::DictionaryRef& launchOptions) = 0;
  // Hands the device token to the push service.
  virtual void registerDeviceToken(const base::Bytes& deviceToken) = 0;
  // Hands a remote notification received while running to the push service.
  virtual void handleRemoteNotification(const base::DictionaryRef& notification) = 0;
  // The push service's device identifier (24 characters); empty when there is none.
  virtual std::string sharedUDID() = 0;
};

// The push facade that does nothing and has no device identifier: what the container uses while
// no push SDK is installed.
class InertPushFacade final : public PushFacade {
 public:
  void registerForRemoteNotificationTypes(int) override {}
  void setupWithOption(const base::DictionaryRef&) override {}
  void registerDeviceToken(const base::Bytes&) override {}
  void handleRemoteNotification(const base::DictionaryRef&) override {}
  std::string sharedUDID() override { return {}; }
};

}  // namespace portico::sdk::push
