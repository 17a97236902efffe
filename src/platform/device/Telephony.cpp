/*
 * Settles carrier and messaging questions by asking the device profile first and the telephony
 * service second, and gives the modemless service its failing send.
 */
#include "platform/device/Telephony.h"

#include "platform/runloop/RunLoop.h"

namespace portico::platform {

std::optional<CarrierInfo> carrierFor(const DeviceProfile* device, Telephony* telephony) {
  if (device != nullptr && device->carrier()) return device->carrier();
  return telephony != nullptr ? telephony->carrier() : std::nullopt;
}

bool canSendTextFor(const DeviceProfile* device, Telephony* telephony) {
  if (device != nullptr) {
    // A "canSendText" that is not a boolean counts as absent, and the service decides.
    if (const base::Value* value = device->value("canSendText"); value && value->isBool()) {
      return value->boolValue();
    }
  }
  return telephony != nullptr && telephony->canSendText();
}

void NoTelephony::sendText(std::vector<std::string>, std::string,
                           std::function<void(bool sent)> done) {
  // The posted task may outlive this object, so it holds a weak pointer and drops `done` once that
  // has expired.
  std::weak_ptr<NoTelephony> alive = alive_.weak();
  loop_->post([alive, done = std::move(done)] {
    if (!alive.expired()) done(false);
  });
}

}  // namespace portico::platform
