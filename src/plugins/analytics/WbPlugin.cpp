/*
 * Turns page calls into calls on the usage agent and reports the outcome back to the page. Each
 * action first stores the callback id from its arguments, then checks its options, calls the agent
 * if there is one, and ends in answer(), which reads the stored id back. That id is the state the
 * actions share, so it has to be set before any path that answers, including the early error
 * returns.
 */
#include "plugins/analytics/WbPlugin.h"

#include "analytics/api/UsageAgentFacade.h"
#include "base/Log.h"
#include "container/PluginResult.h"
#include "plugins/common/PageOptions.h"

namespace portico::plugins {
namespace {

// An empty list or a first argument that isn't text gives an empty id, and the action carries on
// with it.
std::string firstText(const base::Array& arguments) {
  if (arguments.empty()) return {};
  const base::Value& first = arguments.at(0);
  return first.isString() ? std::string(*first.asString()) : std::string();
}

// A value of another type counts as missing: the number 5 gives nullopt, while "" is present and
// gives an empty string.
std::optional<std::string> textOption(const base::Dictionary& options, std::string_view key) {
  const base::Value* value = options.find(key);
  if (!value || !value->isString()) return std::nullopt;
  return std::string(*value->asString());
}

}  // namespace

WbPlugin::WbPlugin(const container::PluginContext& context) : PTPlugin(context) {
  registerAction("functiontest", &WbPlugin::functiontest);
  registerAction("onEvent", &WbPlugin::onEvent);
  registerAction("onEventJSON", &WbPlugin::onEventJSON);
  registerAction("postUserIdentifier", &WbPlugin::postUserIdentifier);
}

// Returns a copy, so the lock is released before answer() goes on to call answerCall().
std::string WbPlugin::callbackId() const {
  std::lock_guard lock(mutex_);
  return callbackId_;
}

void WbPlugin::setCallbackId(std::string callbackId) {
  std::lock_guard lock(mutex_);
  callbackId_ = std::move(callbackId);
}

void WbPlugin::answer(bool ok) {
  container::PluginResult result = container::PluginResult::resultWithStatus(
      ok ? container::CommandStatus::OK : container::CommandStatus::Error,
      base::Value(ok ? "OK" : "Error"));
  answerCall(callbackId(), result,
             ok ? container::AnswerKind::Success : container::AnswerKind::Error,
             container::Answer::Now);
}

void WbPlugin::functiontest(base::Array& arguments, base::Dictionary&) {
  setCallbackId(firstText(arguments));
  answer(true);
}

void WbPlugin::onEvent(base::Array& arguments, base::Dictionary& options) {
  setCallbackId(firstText(arguments));
  std::optional<std::string> eventId = textOption(options, "value");
  if (!eventId) {
    answer(false);
    return;
  }
  analytics::UsageAgentFacade* agent = context().services.usageAgent.get();
  // Presence alone picks the overload with a count; the value's type isn't checked before
  // intValue().
  if (const base::Value* count = options.find("key")) {
    if (agent) agent->postEvent(*eventId, count->intValue());
  } else {
    base::log("nil");
    if (agent) agent->postEvent(*eventId);
  }
  answer(true);
}

void WbPlugin::onEventJSON(base::Array& arguments, base::Dictionary& options) {
  setCallbackId(firstText(arguments));
  std::optional<std::string> eventId = textOption(options, "key");
  if (!eventId) {
    answer(false);
    return;
  }
  // Unlike the event id, the payload may be missing or not text: the event is then posted with ""
  // and still answered "OK".
  std::optional<std::string> json = textOption(options, "value");
  if (analytics::UsageAgentFacade* agent = context().services.usageAgent.get()) {
    agent->postEventJSON(*eventId, json.value_or(""));
  }
  answer(true);
}

void WbPlugin::postUserIdentifier(base::Array& arguments, base::Dictionary& options) {
  setCallbackId(firstText(arguments));
  // The user is bound to the identifier given, a number by its text ("12345"). A call without
  // one (missing or null) unbinds the user: a page logging out leaves no user behind. A value that
  // names nobody (a boolean, a list, a dictionary) changes nothing and is answered with the error.
  const base::Value* given = options.find("userIdentifier");
  // Owns the text that the string_view given to the agent points into, so it must outlive that
  // call. Left empty, it means unbind.
  std::optional<std::string> userId;
  if (given != nullptr && !given->isNull()) {
    if (!given->isString() && !given->isInteger() && !given->isReal()) {
      answer(false);
      return;
    }
    userId = descriptionOf(given);
  }
  // Stays true when there is no agent, so the page then gets "OK".
  bool stored = true;
  if (analytics::UsageAgentFacade* agent = context().services.usageAgent.get()) {
    // "OK" only once the change is on disk.
    stored =
        agent->bindUserIdentifier(userId ? std::optional<std::string_view>(*userId) : std::nullopt);
  }
  answer(stored);
}

}  // namespace portico::plugins
