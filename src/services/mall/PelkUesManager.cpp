/*
 * Registers one page action per points-mall operation and matches each posted reply to the call
 * that waits for it. An action hands its parameters to send(), which makes a PelkObj, records it
 * in calls_ under its address and passes it to the request. The notification brings that address
 * back to receiveData(), which drops the entry and lets the reply answer the page.
 */
#include "services/mall/PelkUesManager.h"

#include "base/Log.h"
#include "platform/notification/NotificationCenter.h"
#include "services/mall/NetWorkRequest.h"
#include "services/mall/PelkObj.h"

namespace portico::services::mall {

PelkUesManager::PelkUesManager(const container::PluginContext& context,
                               std::shared_ptr<SharedNetworkManager> networkManager)
    : PTPlugin(context),
      networkSettings_(NetworkSettings::fromDictionary(context.settings)),
      networkManager_(std::move(networkManager)) {
  for (const NetWorkRequest::Operation& operation : NetWorkRequest::operations()) {
    registerAction(std::string(operation.action), [this, &operation](base::Array& arguments,
                                                                     base::Dictionary& options) {
      // The identifier is read before the call is sent, as the shop always has:
      // the first call of all still sees the default one.
      std::string deviceIdentifier = networkManager_->deviceIdentifier();
      send(operation.name, NetWorkRequest::parameters(operation, options, deviceIdentifier),
           arguments);
    });
  }
}

// The observer lambda captures this, so it must be gone before the plug-in is.
PelkUesManager::~PelkUesManager() { context().notificationCenter().removeObserver(this); }

void PelkUesManager::send(std::string_view name, base::DictionaryRef content,
                          const base::Array& arguments) {
  std::optional<std::string_view> callbackId =
      arguments.empty() ? std::nullopt : arguments.at(0).asString();
  if (!callbackId) {
    base::logf("PelkUesManager: %.*s called without a callback id; ignored",
               static_cast<int>(name.size()), name.data());
    return;
  }
  // A reply released without a notification leaves an expired entry; each send sweeps these out so
  // the map doesn't grow.
  std::erase_if(calls_, [](const auto& entry) { return entry.second.expired(); });
  auto reply = std::make_shared<PelkObj>();
  reply->setCallbackId(std::string(*callbackId));
  reply->setPlugin(this);
  // The key is the address as a NetWorkResponse, because a void pointer taken from the derived
  // type need not be equal. It is stored before the request is sent, so that even an immediate
  // notification finds it.
  calls_[static_cast<const NetWorkResponse*>(reply.get())] = reply;
  std::shared_ptr<NetworkManager> manager =
      networkManager_->managerFor(context().platform, networkSettings_);
  NetWorkRequest::sendRequest(*manager, name, content, std::move(reply), this,
                              [this](const platform::Notification& n) { receiveData(n); });
}

void PelkUesManager::receiveData(const platform::Notification& notification) {
  auto found = calls_.find(notification.object);
  if (found == calls_.end()) return;
  std::shared_ptr<PelkObj> reply = found->second.lock();
  // Erased before answering, so a second notification for the same reply finds nothing and the
  // page is answered once.
  calls_.erase(found);
  if (reply) reply->receiveData();
}

}  // namespace portico::services::mall
