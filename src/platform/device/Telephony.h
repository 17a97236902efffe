#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {

// The device's modem as the application sees it: the provider of its SIM and text messages.
// The Linux implementation asks ModemManager (ModemManagerTelephony); without a modem there is no
// SIM and no messaging. The device profile overrides both (carrierFor(), canSendTextFor()).
// Main thread only; every callback runs on the main run loop.
class Telephony {
 public:
  virtual ~Telephony() = default;

  // The provider of the SIM as last known: none without a modem, without a SIM, or while the
  // modem has not been looked up yet. The first call starts the look-up.
  virtual std::optional<CarrierInfo> carrier() = 0;
  // True when the modem last known offers text messages. The first call starts the look-up.
  virtual bool canSendText() = 0;
  // Runs `done` once the first look-up has finished (at once, before returning, when it has),
  // so that carrier() and canSendText() then answer for the device as it is. The look-up finishes
  // whether or not a modem is found; `done` never runs after the service is destroyed.
  virtual void whenReady(std::function<void()> done) = 0;
  // Sends `body` to each of `recipients` in order, one message each, and runs `done` with true
  // when every message was sent, false as soon as one could not be (no modem with messaging, a
  // refused recipient, a network failure). Later recipients are not tried after a failure, so a
  // retry does not send anyone the message twice unless the failed one had reached them.
  // `done` never runs after the service is destroyed, and never before sendText returns.
  virtual void sendText(std::vector<std::string> recipients, std::string body,
                        std::function<void(bool sent)> done) = 0;
};

// The carrier the application uses: the profile's "carrier" when the profile gives one, else the
// telephony service's (null `device` or `telephony` are skipped). The service's look-up starts
// here when needed.
std::optional<CarrierInfo> carrierFor(const DeviceProfile* device, Telephony* telephony);
// Whether text messages can be sent: the profile's boolean "canSendText" when it has one, else
// the telephony service's answer; false without either.
bool canSendTextFor(const DeviceProfile* device, Telephony* telephony);

// A device without a modem: no SIM, no text messages; ready at once. Sending fails.
class NoTelephony final : public Telephony {
 public:
  explicit NoTelephony(std::shared_ptr<class RunLoop> loop) : loop_(std::move(loop)) {}

  std::optional<CarrierInfo> carrier() override { return std::nullopt; }
  bool canSendText() override { return false; }
  void whenReady(std::function<void()> done) override { done(); }
  void sendText(std::vector<std::string> recipients, std::string body,
                std::function<void(bool sent)> done) override;

 private:
  std::shared_ptr<class RunLoop> loop_;
  WeakFactory<NoTelephony> alive_{this};
};

}  // namespace portico::platform
