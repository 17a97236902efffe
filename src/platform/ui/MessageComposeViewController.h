#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ViewController.h"

namespace portico::platform {

class DeviceProfile;
class TextField;

// How a message composer finished.
enum class MessageComposeResult : int { Cancelled = 0, Sent = 1, Failed = 2 };

class MessageComposeViewController;

// What a composer tells its owner; an empty member is a method the delegate does not implement.
struct MessageComposeViewControllerDelegate {
  std::function<void(MessageComposeViewController& controller, MessageComposeResult result)>
      didFinishWithResult;
};

// The text-message composer. There is no messaging service here: the user sees the recipients (the
// bar's prompt, "To: a, b") and the body in a text field ("Message") under a bar titled
// "New Message" with "Cancel" on the left and "Send" on the right, and Send records
// the message in the outbox file, a property-list array to which each sent message adds one
// entry {"recipients": [texts], "body": text, "date": date}, written atomically and readable by
// the user only (0600). The delegate hears Sent, Failed (the outbox could not be read or written)
// or Cancelled; it dismisses the composer. Main thread only.
class MessageComposeViewController : public ViewController {
 public:
  // True unless the device profile says "canSendText" is false (a null profile can send).
  static bool canSendText(const DeviceProfile* device);

  // A composer that records sent messages in `outbox`, with its bar set up.
  static std::shared_ptr<MessageComposeViewController> create(std::filesystem::path outbox);
  explicit MessageComposeViewController(std::filesystem::path outbox);

  std::string className() const override { return "MFMessageComposeViewController"; }

  const std::vector<std::string>& recipients() const { return recipients_; }
  void setRecipients(std::vector<std::string> recipients);
  // The body; the user may edit it in the text field until the message is sent.
  const std::string& body() const { return body_; }
  void setBody(std::string body);
  void setMessageComposeDelegate(MessageComposeViewControllerDelegate delegate) {
    delegate_ = std::move(delegate);
  }
  const std::filesystem::path& outbox() const { return outbox_; }

  // The bar's actions.
  void send();
  void cancel();

  void viewDidLoad() override;

 private:
  void finish(MessageComposeResult result);

  std::filesystem::path outbox_;
  std::vector<std::string> recipients_;
  std::string body_;
  std::shared_ptr<TextField> bodyField_;
  MessageComposeViewControllerDelegate delegate_;
};

}  // namespace portico::platform
