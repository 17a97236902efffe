#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "services/mall/NetworkManager.h"

namespace portico::services::mall {

class PelkObj;

// The points-mall shop as the page sees it: one action per service operation ("getVELK...", the
// table NetWorkRequest::operations). An action reads its options ("v1", "v2", ...), builds the
// operation's parameters from the table, sends them through the shared NetworkManager and returns
// without answering; the answer comes when the reply is posted: status 1 with the reply's content
// text, through the success callback when the service succeeded and the error callback otherwise (a
// cancelled request is never answered). Calls in flight at once are answered separately, each under
// its own callback id. Its settings entry configures the shared manager (NetworkSettings). Main
// thread only.
class PelkUesManager : public container::PTPlugin {
 public:
  // The plug-in of `context`, sending through the manager `networkManager` holds (made with this
  // plug-in's settings when it is the first to send).
  PelkUesManager(const container::PluginContext& context,
                 std::shared_ptr<SharedNetworkManager> networkManager);
  ~PelkUesManager() override;

  // The observer of every operation's notification: answers the call whose reply it carries.
  void receiveData(const platform::Notification& notification);

 private:
  // Sends operation `name` with `content` for the call whose callback id is arguments[0].
  void send(std::string_view name, base::DictionaryRef content, const base::Array& arguments);

  NetworkSettings networkSettings_;
  std::shared_ptr<SharedNetworkManager> networkManager_;
  // The reply objects of the calls in flight, by identity (the notification's object).
  std::map<const void*, std::weak_ptr<PelkObj>> calls_;
};

}  // namespace portico::services::mall
