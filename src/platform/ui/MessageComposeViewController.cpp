/*
 * Builds a text-message composer on top of a view controller and reports how it ended to a
 * delegate. The bar buttons call send() and cancel(), and both end in finish(), the one place that
 * calls the delegate. body_ holds the text to send, and the field writes every edit back to it.
 * sending_ spans the time from handing the message to the telephony object until its reply, and
 * both actions return early while it is set.
 */
#include "platform/ui/MessageComposeViewController.h"

#include "platform/device/Telephony.h"
#include "platform/ui/TextField.h"

namespace portico::platform {

bool MessageComposeViewController::canSendText(const DeviceProfile* device, Telephony* telephony) {
  return canSendTextFor(device, telephony);
}

MessageComposeViewController::MessageComposeViewController(std::shared_ptr<Telephony> telephony)
    : telephony_(std::move(telephony)) {}

std::shared_ptr<MessageComposeViewController> MessageComposeViewController::create(
    std::shared_ptr<Telephony> telephony) {
  auto composer = std::make_shared<MessageComposeViewController>(std::move(telephony));
  std::weak_ptr<MessageComposeViewController> weak = composer;
  // The composer's own bar items hold these closures, so they capture it weakly; a shared pointer
  // here would form a cycle and keep the composer alive.
  auto action = [weak](bool sending) {
    return [weak, sending] {
      auto self = weak.lock();
      if (!self) return;
      if (sending) {
        self->send();
      } else {
        self->cancel();
      }
    };
  };
  composer->navigationItem().leftBarButtonItem =
      std::make_shared<BarButtonItem>("Cancel", BarButtonItemStyle::Plain, action(false));
  composer->navigationItem().rightBarButtonItem =
      std::make_shared<BarButtonItem>("Send", BarButtonItemStyle::Done, action(true));
  composer->setTitle("New Message");
  composer->view();  // the body field exists from the start
  return composer;
}

void MessageComposeViewController::viewDidLoad() {
  bodyField_ = std::make_shared<TextField>();
  bodyField_->setPlaceholder("Message");
  bodyField_->setMultiline(true);
  // Carries over a body set before the view loaded. The change callback is installed later, so
  // this write does not go through it.
  bodyField_->setText(body_);
  bodyField_->becomeFirstResponder();
  // The field stores this callback, so a shared pointer to itself inside it would never let it go.
  std::weak_ptr<TextField> weakField = bodyField_;
  bodyField_->setOnChange([this, weakField] {
    if (auto field = weakField.lock()) body_ = field->text();
  });
  view()->addSubview(bodyField_);
}

void MessageComposeViewController::setRecipients(std::vector<std::string> recipients) {
  recipients_ = std::move(recipients);
  std::string prompt = "To: ";
  for (size_t i = 0; i < recipients_.size(); ++i) {
    if (i > 0) prompt += ", ";
    prompt += recipients_[i];
  }
  navigationItem().prompt = prompt;
}

void MessageComposeViewController::setBody(std::string body) {
  body_ = std::move(body);
  if (bodyField_ && bodyField_->text() != body_) bodyField_->setText(body_);
}

void MessageComposeViewController::send() {
  if (sending_) return;
  if (!telephony_) {
    finish(MessageComposeResult::Failed);
    return;
  }
  // Set before the call, so a reply that arrives inside sendText still leaves the flag false
  // afterwards.
  sending_ = true;
  std::weak_ptr<MessageComposeViewController> weak =
      std::static_pointer_cast<MessageComposeViewController>(shared_from_this());
  telephony_->sendText(recipients_, body_, [weak](bool sent) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the delegate hears the result, so it may call send() again from its callback.
    self->sending_ = false;
    self->finish(sent ? MessageComposeResult::Sent : MessageComposeResult::Failed);
  });
}

void MessageComposeViewController::cancel() {
  if (sending_) return;
  finish(MessageComposeResult::Cancelled);
}

void MessageComposeViewController::finish(MessageComposeResult result) {
  // The delegate may dismiss (and so release) this controller.
  auto keep = shared_from_this();
  if (delegate_.didFinishWithResult) delegate_.didFinishWithResult(*this, result);
}

}  // namespace portico::platform
