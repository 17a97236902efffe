/*
 * Sends tags and an alias to the push service and reports the result code to the page; it also
 * answers queries for the service's UDID and the host's push token. Each tag request carries a
 * number: a page call takes the next one from lastCall_, setTags() uses 0. tagsAliasCallback()
 * compares it with waitingCall_ to decide whether the page is answered.
 */
#include "plugins/social/RPushManager.h"

#include <algorithm>
#include <utility>

#include "container/PluginResult.h"
#include "container/ServicePlugins.h"
#include "platform/runloop/RunLoop.h"
#include "plugins/social/SocialValues.h"

namespace portico::plugins {

using container::CommandStatus;
using container::PluginResult;
using social::callbackIdOf;
using social::stringOption;

RPushManager::RPushManager(const container::PluginContext& context) : PTPlugin(context) {
  registerAction("rpushSetTagAlias", &RPushManager::rpushSetTagAlias);
  registerAction("getRPushUdid", &RPushManager::getRPushUdid);
  registerAction("getRPushToken", &RPushManager::getRPushToken);
}

RPushManager::~RPushManager() = default;

// Keeps first-seen order and drops repeats; spaces are not trimmed and empty pieces count as tags.
// "a,b,,a" gives "a", "b" and "", and an empty text gives one empty tag.
sdk::push::TagSet RPushManager::splitTags(std::string_view text) {
  sdk::push::TagSet tags;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string piece(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (std::find(tags.begin(), tags.end(), piece) == tags.end()) tags.push_back(std::move(piece));
    if (comma == std::string_view::npos) return tags;
    start = comma + 1;
  }
}

void RPushManager::rpushSetTagAlias(base::Array& arguments, base::Dictionary& options) {
  if (!waiting_.keep(*this, callbackIdOf(arguments))) return;
  // Must be set before requestTags(), which without a push service calls back before it returns.
  waitingCall_ = ++lastCall_;
  std::optional<std::string_view> tagsText = stringOption(options, "tags");
  std::optional<std::string_view> alias = stringOption(options, "alias");
  // Missing tags become an empty set, but a missing alias stays nullopt.
  requestTags(tagsText ? splitTags(*tagsText) : sdk::push::TagSet(),
              alias ? std::optional<std::string>(*alias) : std::nullopt, waitingCall_);
}

void RPushManager::setTags(std::optional<sdk::push::TagSet> tags,
                           std::optional<std::string> alias) {
  // Number 0 matches no page call, so this request's outcome is dropped and a waiting call keeps
  // waiting.
  requestTags(std::move(tags), std::move(alias), 0);
}

void RPushManager::requestTags(std::optional<sdk::push::TagSet> tags,
                               std::optional<std::string> alias, uint64_t call) {
  const std::shared_ptr<sdk::push::PushFacade>& push = context().services.push;
  if (!push) {
    // No push service: the call ends as one the service never answered.
    tagsAliasCallback(call, sdk::push::kTagAliasTimedOut);
    return;
  }
  // The callback holds a bare this, so alive_'s weak handle goes with it as a sign of whether the
  // plug-in still exists.
  push->setTags(
      std::move(tags), std::move(alias),
      [this, call](int code, const std::optional<sdk::push::TagSet>&,
                   const std::optional<std::string>&) { tagsAliasCallback(call, code); },
      std::weak_ptr<void>(alive_.weak()));
}

// If call 2 replaced call 1, an answer for 1 fails the comparison. When the document of call 2
// ends, waitingCall_ still reads 2, but waiting_ is empty and stops the answer.
void RPushManager::tagsAliasCallback(uint64_t call, int code) {
  // The service answers every request, replaced ones too (a request replaced in its queue ends
  // with 6002); only the waiting call's own request answers it, and only once.
  if (call == 0 || call != waitingCall_ || waiting_.empty()) return;
  waitingCall_ = 0;
  std::string callbackId = waiting_.take();
  std::weak_ptr<RPushManager> alive = alive_.weak();
  std::string text = std::to_string(code);
  // Posted, so the page is answered after the current call returns, even when the outcome came at
  // once; the plug-in may be gone by then, hence the weak check.
  context().mainRunLoop().post([this, alive, callbackId, text] {
    if (alive.lock()) writeJS(callbackId, text);
  });
}

// Any code goes out with status OK, so the page has to read the text: 6002 arrives as "6002".
void RPushManager::writeJS(const std::string& callbackId, const std::string& text) {
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(text)), callbackId);
}

void RPushManager::getRPushUdid(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = callbackIdOf(arguments);
  const std::shared_ptr<sdk::push::PushFacade>& push = context().services.push;
  std::string udid = push ? push->sharedUDID() : std::string();
  // No service and an empty UDID end alike, in an error carrying the text "null".
  if (udid.empty()) {
    error(PluginResult::resultWithStatus(CommandStatus::Error, base::Value("null")), callbackId);
  } else {
    success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(udid)), callbackId);
  }
}

void RPushManager::getRPushToken(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = callbackIdOf(arguments);
  std::shared_ptr<container::PluginHost> container = context().host.lock();
  std::string token;
  // With the host gone the token stays empty and the page gets the error. Otherwise only the angle
  // brackets are removed: "<ab cd>" becomes "ab cd".
  if (container) {
    for (char c : container->rpushToken()) {
      if (c != '<' && c != '>') token += c;
    }
  }
  if (token.empty()) {
    error(PluginResult::resultWithStatus(CommandStatus::Error, base::Value("null")), callbackId);
  } else {
    success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(token)), callbackId);
  }
}

}  // namespace portico::plugins
