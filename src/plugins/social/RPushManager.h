#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/runloop/WeakFactory.h"
#include "plugins/social/PendingCall.h"
#include "sdk/push/api/PushFacade.h"

namespace portico::plugins {

// The page's side of the push service: tags and alias ("rpushSetTagAlias", answered later with
// the service's result code as text), the push device id ("getRPushUdid") and the device token
// ("getRPushToken"). One tag/alias call waits at a time: a later call replaces it, and the replaced
// call stays unanswered. The waiting call is answered once, by the result of its own request; the
// results of replaced requests answer nobody. The waiting call is dropped when the document that
// made it ends; a call of a document that has ended already asks nothing. Without an installed
// push SDK the page gets "null" errors and its tag/alias calls are never answered. Main thread
// only.
class RPushManager : public container::PTPlugin {
 public:
  explicit RPushManager(const container::PluginContext& context);
  ~RPushManager() override;

  // Page actions.
  void rpushSetTagAlias(base::Array& arguments, base::Dictionary& options);
  void getRPushUdid(base::Array& arguments, base::Dictionary& options);
  void getRPushToken(base::Array& arguments, base::Dictionary& options);

  // Sets tags and alias as given (not reachable from the page). No page call caused it, so its
  // result answers nobody.
  void setTags(std::optional<sdk::push::TagSet> tags, std::optional<std::string> alias);
  // The push service's answer to request `call`: when that request's page call still waits, the
  // code is queued for it on a later turn of the main loop and nothing waits any more.
  void tagsAliasCallback(uint64_t call, int code);
  // "a,a,,b" → {"a", "", "b"}: each piece once, in order.
  static sdk::push::TagSet splitTags(std::string_view text);

  // The callback id of the waiting tag/alias call; empty when none waits.
  const std::string& callbackId() const { return waiting_.id(); }

 private:
  // Hands the request to the push service; its result comes back as `call`.
  void requestTags(std::optional<sdk::push::TagSet> tags, std::optional<std::string> alias,
                   uint64_t call);
  void writeJS(const std::string& callbackId, const std::string& text);

  social::PendingCall waiting_;
  // The number of the waiting page call (page calls count from 1; 0 is no page call).
  uint64_t waitingCall_ = 0;
  uint64_t lastCall_ = 0;
  // The tag/alias callback's target: gone with the plug-in, so no answer reaches a dead one.
  platform::WeakFactory<RPushManager> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::plugins
