#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "sdk/push/api/PushFacade.h"

namespace portico::plugins {

// The page's side of the push service: tags and alias ("rpushSetTagAlias", answered later with
// the service's result code as text), the push device id ("getRPushUdid") and the device token
// ("getRPushToken"). Without an installed push SDK the page gets "null" errors and its tag/alias
// calls are never answered. Main thread only.
class RPushManager : public container::PTPlugin {
 public:
  explicit RPushManager(const container::PluginContext& context);
  ~RPushManager() override;

  // Page actions.
  void rpushSetTagAlias(base::Array& arguments, base::Dictionary& options);
  void getRPushUdid(base::Array& arguments, base::Dictionary& options);
  void getRPushToken(base::Array& arguments, base::Dictionary& options);

  // Sets tags and alias as given, with the same callback (not reachable from the page).
  void setTags(std::optional<sdk::push::TagSet> tags, std::optional<std::string> alias);
  // The push service's answer: queued for the page on a later turn of the main loop.
  void tagsAliasCallback(int code, const std::optional<sdk::push::TagSet>& tags,
                         const std::optional<std::string>& alias);
  // "a,a,,b" → {"a", "", "b"}: each piece once, in order.
  static sdk::push::TagSet splitTags(std::string_view text);

  const std::string& callbackId() const { return callbackId_; }

 private:
  void writeJS(const std::string& text);

  std::string callbackId_;
  // The tag/alias callback's target: gone with the plug-in, so no answer reaches a dead one.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace portico::plugins
