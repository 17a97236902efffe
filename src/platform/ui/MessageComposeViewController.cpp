#include "platform/ui/MessageComposeViewController.h"

#include <chrono>
#include <system_error>

#include "base/Value.h"
#include "platform/device/DeviceProfile.h"
#include "platform/storage/PropertyList.h"
#include "platform/ui/TextField.h"

namespace portico::platform {

bool MessageComposeViewController::canSendText(const DeviceProfile* device) {
  if (device == nullptr) return true;
  const base::Value* value = device->value("canSendText");
  return value == nullptr || !value->isBool() || value->boolValue();
}

MessageComposeViewController::MessageComposeViewController(std::filesystem::path outbox)
    : outbox_(std::move(outbox)) {}

std::shared_ptr<MessageComposeViewController> MessageComposeViewController::create(
    std::filesystem::path outbox) {
  auto composer = std::make_shared<MessageComposeViewController>(std::move(outbox));
  std::weak_ptr<MessageComposeViewController> weak = composer;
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
  bodyField_->setText(body_);
  bodyField_->becomeFirstResponder();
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
  base::ArrayRef messages = base::Array::make();
  std::error_code ec;
  if (std::filesystem::exists(outbox_, ec)) {
    base::Result<base::Value> existing = PropertyList::readFile(outbox_);
    base::ArrayRef old = existing.ok() ? existing.value().asArray() : nullptr;
    // An outbox that cannot be read is not replaced: its messages would be lost.
    if (!old) {
      finish(MessageComposeResult::Failed);
      return;
    }
    for (const base::Value& message : *old) messages->append(message);
  }
  base::ArrayRef recipients = base::Array::make();
  for (const std::string& recipient : recipients_) recipients->append(recipient);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  messages->append(base::makeDictionary(
      {{"recipients", base::Value(recipients)}, {"body", body_}, {"date", base::Date{now}}}));
  std::filesystem::create_directories(outbox_.parent_path(), ec);
  base::Status written = PropertyList::writeFile(
      outbox_, base::Value(messages), PropertyListFormat::XML,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  finish(written.ok() ? MessageComposeResult::Sent : MessageComposeResult::Failed);
}

void MessageComposeViewController::cancel() { finish(MessageComposeResult::Cancelled); }

void MessageComposeViewController::finish(MessageComposeResult result) {
  // The delegate may dismiss (and so release) this controller.
  auto keep = shared_from_this();
  if (delegate_.didFinishWithResult) delegate_.didFinishWithResult(*this, result);
}

}  // namespace portico::platform
