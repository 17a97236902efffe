#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Value.h"
#include "platform/Platform.h"
#include "platform/notification/NotificationCenter.h"

namespace portico::platform {
class OperationQueue;
}
namespace portico::container {
class Reachability;
}
namespace portico::http {
class WireHTTPContext;
class WireHTTPRequest;
struct WireHTTPRequestDelegate;
struct WireProgressDelegate;
}  // namespace portico::http

namespace portico::services::mall {

class NetWorkResponse;

// The error of a request refused while the service counts as unreachable.
inline constexpr const char* kNetworkInvalidErrorDomain = "NetworkInvalidErrorDomain";
// The error of a reply with an HTTP status other than 200 (the code is the status).
inline constexpr const char* kServerResponseErrorDomain = "ServerResponseError";

// The points-mall client's settings: the shop plug-in's entry of the settings file, handed to the
// shared manager when it is made. Keys and tokens default to the service's built-in values.
struct NetworkSettings {
  static constexpr const char* kDefaultGeneralKey = "7301946258314067";
  static constexpr const char* kDefaultOrderStateKey = "qGwNuhRkZbTmLxEa";
  static constexpr const char* kDefaultVerify = "WTPK560QM84HZB905614";
  static constexpr const char* kDefaultDeviceIdentifier = "K71962QWMM5830HTRZ415";

  // "ServiceBaseURL": the operation name is appended to it ("http://host:8001/
  // MallMobileService.asmx/"). Without it every call fails like a transport failure.
  std::optional<std::string> serviceBaseURL;
  // "ReachabilityHost": the host (with ":port") whose reachability is watched; none without it.
  std::optional<std::string> reachabilityHost;
  std::string generalKey = kDefaultGeneralKey;              // "GeneralKey"
  std::string orderStateKey = kDefaultOrderStateKey;        // "OrderStateKey"
  std::string verify = kDefaultVerify;                      // "Verify"
  std::string deviceIdentifier = kDefaultDeviceIdentifier;  // "DeviceIdentifier"
  // Extra roots (PEM file) an https service may be signed by, beside the system's.
  std::optional<std::string> trustedCertificatesPath;

  // The settings in `entry` (text values; anything else keeps the default).
  static NetworkSettings fromDictionary(const base::DictionaryRef& entry);
};

// The client of the points-mall web service. sendRequest() turns one operation (its name, an
// optional parameter object and a reply object) into an AES-encrypted JSON POST to
// "<ServiceBaseURL><operation>", run by the HTTP engine on a queue of the manager's own; the
// reply is decrypted into the reply object, which is posted in the notification center under the
// operation's name (NetWorkResponse::requestFinish). Every request ends in exactly one post, except
// a cancelled one, which ends in none. Logs never hold the parameter text, the verify token or
// decrypted content. The mall plug-ins share one (SharedNetworkManager).
//
// Thread rule: main thread only (the engine answers on the main run loop).
class NetworkManager : public std::enable_shared_from_this<NetworkManager> {
 public:
  // A manager of the service of `settings` whose requests run in the engine context `http`;
  // made with std::make_shared. Starts the reachability watch.
  NetworkManager(const platform::Platform& platform, NetworkSettings settings,
                 std::shared_ptr<http::WireHTTPContext> http);
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // Sends operation `name` with `content` (null: no parameters, "content" is "") and fills
  // `response` when it ends. A refusal (hostStatus() 0, no service address) is posted before this
  // returns.
  void sendRequest(std::string_view name, const base::DictionaryRef& content,
                   std::shared_ptr<NetWorkResponse> response);
  // Cancels every request of operation `name` in flight: nothing is posted for them.
  void cancelHttpRequest(std::string_view name);
  void cancelAllHttpRequest();

  // The service's reachability code: 0 not reachable (requests are refused), 1 Wi-Fi, 2 WWAN.
  // Starts at 2; reachability changes do not move it.
  uint32_t hostStatus() const { return hostStatus_; }
  void setHostStatus(uint32_t status) { hostStatus_ = status; }
  // Sent as "timestamp" and "verify" in every request.
  const std::string& timestamp() const { return timestamp_; }
  void setTimestamp(std::string timestamp) { timestamp_ = std::move(timestamp); }
  const std::string& verify() const { return verify_; }
  void setVerify(std::string verify) { verify_ = std::move(verify); }
  // The device identifier sent as "phone".
  const std::string& getStrIMEI() const { return settings_.deviceIdentifier; }
  const NetworkSettings& settings() const { return settings_; }
  // The number of requests in flight (issued and neither finished nor failed nor cancelled).
  size_t requestCount() const { return requests_.size(); }
  // The reachability watch of the service; null without a "ReachabilityHost".
  container::Reachability* hostReach() const { return hostReach_.get(); }
  platform::NotificationCenter& notificationCenter() const { return *platform_.notificationCenter; }

 private:
  struct Pending {
    std::shared_ptr<http::WireHTTPRequest> request;
    std::string method;
    std::shared_ptr<NetWorkResponse> response;
  };

  void startNotifier();
  void issueHttpRequest(Pending pending);
  void requestFinished(http::WireHTTPRequest& request);
  void requestFailed(const Pending& pending);
  void notifyNetworkRequestError(const base::Error& error, const Pending& pending);
  void dispatchNotification(const Pending& pending, const std::optional<std::string>& body);
  void removeRequestFromList(const http::WireHTTPRequest& request);
  std::optional<Pending> find(const http::WireHTTPRequest& request) const;
  // The key the parameters of operation `name` are encrypted with.
  const std::string& keyFor(std::string_view name) const;

  platform::Platform platform_;
  NetworkSettings settings_;
  std::shared_ptr<http::WireHTTPContext> http_;
  std::unique_ptr<platform::OperationQueue> requestQueue_;
  std::vector<Pending> requests_;
  std::unique_ptr<container::Reachability> hostReach_;
  platform::ObserverToken reachabilityObserver_;
  uint32_t hostStatus_ = 2;
  std::string timestamp_ = "8575554598808";
  std::string verify_;
  std::shared_ptr<http::WireHTTPRequestDelegate> delegate_;
  std::shared_ptr<http::WireProgressDelegate> progressDelegate_;
};

// The one NetworkManager the mall plug-ins of an application share, held by whoever registers
// them (registerMallPlugins). The manager is made on first use, with the settings of the plug-in
// that first asks (later asks get the same one, whatever they pass); it lives as long as this
// object and the plug-ins using it. Main thread only.
class SharedNetworkManager {
 public:
  // Managers made here run their requests in the engine context `http`.
  explicit SharedNetworkManager(std::shared_ptr<http::WireHTTPContext> http);
  ~SharedNetworkManager();
  SharedNetworkManager(const SharedNetworkManager&) = delete;
  SharedNetworkManager& operator=(const SharedNetworkManager&) = delete;

  // The shared manager, made with `platform` and `settings` when there is none yet.
  std::shared_ptr<NetworkManager> managerFor(const platform::Platform& platform,
                                             const NetworkSettings& settings);
  // The shared manager, or null when none has been made.
  const std::shared_ptr<NetworkManager>& manager() const { return manager_; }
  // The device identifier of the shared manager, or the built-in one when there is none.
  std::string deviceIdentifier() const;

 private:
  std::shared_ptr<http::WireHTTPContext> http_;
  std::shared_ptr<NetworkManager> manager_;
};

}  // namespace portico::services::mall
