#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The launch-options key of the remote notification the application was launched with.
inline constexpr const char* kLaunchOptionsRemoteNotificationKey =
    "UIApplicationLaunchOptionsRemoteNotificationKey";

// Remote-notification types: badge, sound and alert.
inline constexpr int kRemoteNotificationTypeBadgeSoundAlert = 7;

// A set of tags: each text at most once, in the order first given.
using TagSet = std::vector<std::string>;

// The answer to a tags/alias call: the result code (0 set; 6001-6008 refused or not answered, see
// the SDK) with the call's own tags and alias. Runs on the main thread.
using TagAliasCallback = std::function<void(int code, const std::optional<TagSet>& tags,
                                            const std::optional<std::string>& alias)>;

// Tags/alias result codes.
inline constexpr int kTagAliasNothingGiven = 6001;
inline constexpr int kTagAliasTimedOut = 6002;
inline constexpr int kTagAliasInvalidAlias = 6003;
inline constexpr int kTagAliasAliasTooLong = 6004;
inline constexpr int kTagAliasInvalidTags = 6005;
inline constexpr int kTagAliasTagTooLong = 6006;
inline constexpr int kTagAliasTooManyTags = 6007;
inline constexpr int kTagAliasRequestTooLong = 6008;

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
  // Sets the device's tags and alias at the push server (either may be absent, not both).
  // `callback` is answered exactly once, on the main thread, while `target` still exists; an
  // empty callback or an expired target means no answer (a warning is logged), the request is
  // still sent.
  virtual void setTags(std::optional<TagSet> tags, std::optional<std::string> alias,
                       TagAliasCallback callback, std::weak_ptr<void> target) {
    (void)tags;
    (void)alias;
    (void)callback;
    (void)target;
  }
  // The tags of `tags` that the push service accepts, at most 100 and within the request's size.
  virtual TagSet filterValidTags(const TagSet& tags) {
    (void)tags;
    return {};
  }
};

// The push facade that does nothing and has no device identifier: what the container uses while
// no push SDK is installed, and the base of test doubles that override only what they watch.
class InertPushFacade : public PushFacade {
 public:
  void registerForRemoteNotificationTypes(int) override {}
  void setupWithOption(const base::DictionaryRef&) override {}
  void registerDeviceToken(const base::Bytes&) override {}
  void handleRemoteNotification(const base::DictionaryRef&) override {}
  std::string sharedUDID() override { return {}; }
};

}  // namespace portico::sdk::push
