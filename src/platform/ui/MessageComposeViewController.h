#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ViewController.h"

namespace portico::platform {

class DeviceProfile;
class Telephony;
class TextField;

// How a message composer finished.
enum class MessageComposeResult : int { Cancelled = 0, Sent = 1, Failed = 2 };

class MessageComposeViewController;

// What a composer tells its owner; an empty member is a method the delegate does not implement.
struct MessageComposeViewControllerDelegate {
  std::function<void(MessageComposeViewController& controller, MessageComposeResult result)>
      didFinishWithResult;
};

// The text-message composer: the user sees the recipients (the bar's prompt, "To: a, b") and the
// body in a text field of several lines ("Message"), which starts with the keyboard, under a bar
// titled "New Message" with "Cancel" on the left and "Send" on the right. Send hands the message to
// the device's modem (Telephony::sendText), one message per recipient; once the modem answers, the
// delegate hears Sent or Failed (any message not sent, or no modem). Cancel tells Cancelled. The
// delegate dismisses the composer. While a send is on its way, Send and Cancel do nothing. Main
// thread only.
class MessageComposeViewController : public ViewController {
 public:
  // Whether the device can send text messages: the device profile's "canSendText" when it has
  // one, else whether the modem offers messaging (canSendTextFor()).
  static bool canSendText(const DeviceProfile* device, Telephony* telephony);

  // A composer that sends through `telephony`, with its bar set up.
  static std::shared_ptr<MessageComposeViewController> create(std::shared_ptr<Telephony> telephony);
  explicit MessageComposeViewController(std::shared_ptr<Telephony> telephony);

  std::string className() const override { return "MFMessageComposeViewController"; }
  // Escape presses Cancel.
  std::shared_ptr<Control> cancelControl() const override {
    return navigationItem().leftBarButtonItem;
  }

  const std::vector<std::string>& recipients() const { return recipients_; }
  void setRecipients(std::vector<std::string> recipients);
  // The body; the user may edit it in the text field until the message is sent.
  const std::string& body() const { return body_; }
  void setBody(std::string body);
  void setMessageComposeDelegate(MessageComposeViewControllerDelegate delegate) {
    delegate_ = std::move(delegate);
  }
  // True from Send until the modem answered.
  bool isSending() const { return sending_; }

  // The bar's actions.
  void send();
  void cancel();

  void viewDidLoad() override;

 private:
  void finish(MessageComposeResult result);

  std::shared_ptr<Telephony> telephony_;
  bool sending_ = false;
  std::vector<std::string> recipients_;
  std::string body_;
  std::shared_ptr<TextField> bodyField_;
  MessageComposeViewControllerDelegate delegate_;
};

}  // namespace portico::platform
