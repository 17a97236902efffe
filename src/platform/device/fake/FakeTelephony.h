#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/device/Telephony.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {

// A modem a test scripts: its SIM's carrier, whether it offers messaging, and whether sending
// succeeds; the messages handed to it are recorded. Without setup it is a device without a modem.
// Answers of sendText arrive on the loop, as a modem's would. Main thread only.
class FakeTelephony final : public Telephony {
 public:
  struct Message {
    std::string recipient;
    std::string body;
  };

  explicit FakeTelephony(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}

  std::optional<CarrierInfo> carrier() override { return carrier_; }
  bool canSendText() override { return messaging_; }
  void whenReady(std::function<void()> done) override { done(); }
  void sendText(std::vector<std::string> recipients, std::string body,
                std::function<void(bool sent)> done) override {
    bool sent = messaging_ && sendSucceeds_;
    if (sent) {
      for (std::string& recipient : recipients) messages_.push_back({std::move(recipient), body});
    }
    std::weak_ptr<FakeTelephony> alive = alive_.weak();
    loop_->post([alive, sent, done = std::move(done)] {
      if (!alive.expired()) done(sent);
    });
  }

  void setCarrier(std::optional<CarrierInfo> carrier) { carrier_ = std::move(carrier); }
  void setMessaging(bool messaging) { messaging_ = messaging; }
  void setSendSucceeds(bool succeeds) { sendSucceeds_ = succeeds; }
  // The messages sent so far, one per recipient.
  const std::vector<Message>& messages() const { return messages_; }

 private:
  std::shared_ptr<RunLoop> loop_;
  std::optional<CarrierInfo> carrier_;
  bool messaging_ = false;
  bool sendSucceeds_ = true;
  std::vector<Message> messages_;
  WeakFactory<FakeTelephony> alive_{this};
};

}  // namespace portico::platform
