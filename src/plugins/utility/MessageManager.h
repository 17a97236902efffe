#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {
class MessageComposeViewController;
enum class MessageComposeResult : int;
}  // namespace portico::platform

namespace portico::plugins {

// Text messages for the pages (service class "MessageManager"): sendSMS opens the message
// composer, pre-filled with the recipients and the body, over the application's view controller;
// the user sends or cancels there, and the page hears "sent", "canceled" or "failed" (a failed send
// too arrives on the success callback). The composer sends through the device's modem
// (platform::Telephony), one message per recipient; a device that cannot send text messages (no
// modem with messaging, or the device profile's "canSendText" false) answers error 9 "error".
// One composer is up at a time and serves the pending call: a call while it is up takes it over.
// The pending call belongs to the document that made it: when that document ends, the composer
// closes as its Cancel would (nobody hears it); the end of a document whose call was replaced
// leaves the composer to the newer call. Main thread only.
class MessageManager : public container::PTPlugin {
 public:
  explicit MessageManager(const container::PluginContext& context);

  void sendSMS(base::Array& arguments, base::Dictionary& options);

  // A composer finished: dismisses it and answers the pending call, which then waits no more.
  void messageComposeViewController(platform::MessageComposeViewController& controller,
                                    platform::MessageComposeResult result);

  // "a,b" → "a", "b": split at every ",", untrimmed, empty pieces kept.
  static std::vector<std::string> splitRecipients(const std::string& text);

  // The callback id of the pending call; a later call replaces it (the replaced call stays
  // unanswered), and the answer clears it.
  const std::string& callbackId() const { return callbackId_; }

 private:
  // Opens the composer for the call `callbackId` that `caller` made (or hands it the one up), or
  // refuses the call when the device cannot send.
  void compose(const container::Caller& caller, std::string callbackId,
               std::vector<std::string> recipients, std::string body);
  // The document of the call `callbackId` has ended: if it is still the pending call, nobody waits
  // any more and its composer closes.
  void endCall(const std::string& callbackId);
  // The composer opened last, while it is up; null otherwise.
  std::shared_ptr<platform::MessageComposeViewController> composerOnScreen() const;

  std::string callbackId_;
  container::DocumentTie callTie_;  // the pending call's, to its document
  std::weak_ptr<platform::MessageComposeViewController> composer_;  // the last composer opened
  platform::WeakFactory<MessageManager> alive_{this};               // ends the callbacks handed out
};

}  // namespace portico::plugins
