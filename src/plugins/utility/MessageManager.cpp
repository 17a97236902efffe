#include "plugins/utility/MessageManager.h"

#include <utility>

#include "container/PluginResult.h"
#include "platform/device/Telephony.h"
#include "platform/ui/MessageComposeViewController.h"
#include "plugins/utility/UtilityValues.h"

namespace portico::plugins {
namespace {

using container::CommandStatus;
using container::PluginResult;
using platform::MessageComposeResult;
using platform::MessageComposeViewController;

}  // namespace

MessageManager::MessageManager(const container::PluginContext& context) : PTPlugin(context) {
  registerAction("sendSMS", &MessageManager::sendSMS);
}

std::vector<std::string> MessageManager::splitRecipients(const std::string& text) {
  std::vector<std::string> recipients;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    recipients.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return recipients;
    start = comma + 1;
  }
}

void MessageManager::sendSMS(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  const base::Value* phoneNumber = options.find("phoneNumber");
  const base::Value* content = options.find("messageContent");
  std::vector<std::string> recipients = splitRecipients(
      phoneNumber != nullptr && !phoneNumber->isNull() ? descriptionOf(phoneNumber) : "");
  std::string body = content != nullptr && !content->isNull() ? descriptionOf(content) : "";
  std::shared_ptr<platform::Telephony> telephony = context().platform.telephony;
  if (!telephony) {
    compose(caller(), std::move(callbackId), std::move(recipients), std::move(body));
    return;
  }
  // Whether the device can send is known once its modem has been looked up; the page waits for
  // that, never the main loop.
  std::weak_ptr<MessageManager> alive = alive_.weak();
  telephony->whenReady([this, alive, held = caller(), callbackId = std::move(callbackId),
                        recipients = std::move(recipients), body = std::move(body)]() mutable {
    if (alive.expired()) return;
    compose(held, std::move(callbackId), std::move(recipients), std::move(body));
  });
}

void MessageManager::compose(const container::Caller& caller, std::string callbackId,
                             std::vector<std::string> recipients, std::string body) {
  std::shared_ptr<platform::ViewController> presenter = appViewController();
  const std::shared_ptr<platform::Telephony>& telephony = context().platform.telephony;
  if (!MessageComposeViewController::canSendText(context().platform.deviceProfile.get(),
                                                 telephony.get()) ||
      !presenter) {
    // The refusal answers this call; a composer already open keeps its call waiting.
    error(PluginResult::resultWithStatus(CommandStatus::Error, base::Value("error")), callbackId);
    return;
  }
  // A call whose document has ended by now (while the modem was looked up) has nobody to compose
  // for: it takes nothing over.
  if (caller.ended()) return;
  callbackId_ = callbackId;
  callTie_ = tieToCaller(caller, [this, callbackId] { endCall(callbackId); });
  // The composer up serves the newest call.
  if (composerOnScreen()) return;
  auto composer = MessageComposeViewController::create(telephony);
  composer->setRecipients(std::move(recipients));
  composer->setBody(std::move(body));
  std::weak_ptr<MessageManager> alive = alive_.weak();
  composer->setMessageComposeDelegate(
      {[this, alive](MessageComposeViewController& controller, MessageComposeResult result) {
        if (!alive.expired()) messageComposeViewController(controller, result);
      }});
  // The composer shows its bar as the top of a navigation stack of its own.
  presenter->presentViewController(platform::NavigationController::make(composer), false);
  composer_ = composer;
}

std::shared_ptr<MessageComposeViewController> MessageManager::composerOnScreen() const {
  std::shared_ptr<MessageComposeViewController> composer = composer_.lock();
  if (!composer) return nullptr;
  std::shared_ptr<platform::NavigationController> stack = composer->navigationController();
  const bool shown =
      (stack && stack->presentingViewController()) || composer->presentingViewController();
  return shown ? composer : nullptr;
}

void MessageManager::endCall(const std::string& callbackId) {
  // A call answered or replaced has left the composer already.
  if (callbackId_ != callbackId) return;
  callbackId_.clear();
  callTie_.reset();
  if (std::shared_ptr<MessageComposeViewController> composer = composerOnScreen()) {
    messageComposeViewController(*composer, platform::MessageComposeResult::Cancelled);
  }
}

void MessageManager::messageComposeViewController(MessageComposeViewController& controller,
                                                  MessageComposeResult result) {
  // Only the composer leaves: a screen another owner showed over it stays.
  if (std::shared_ptr<platform::NavigationController> stack = controller.navigationController()) {
    stack->dismissOnly(false);
  } else {
    controller.dismissOnly(false);
  }
  const char* answer = nullptr;
  switch (result) {
    case MessageComposeResult::Cancelled:
      answer = "canceled";
      break;
    case MessageComposeResult::Sent:
      answer = "sent";
      break;
    case MessageComposeResult::Failed:
      answer = "failed";
      break;
  }
  // The result is the pending call's final answer: a composer finishing after it (one opened
  // for a call that a later call replaced) finds nobody waiting.
  if (answer == nullptr || callbackId_.empty()) return;
  callTie_.reset();
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(answer)),
          std::exchange(callbackId_, {}));
}

}  // namespace portico::plugins
