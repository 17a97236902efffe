#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "services/mall/NetworkManager.h"

namespace portico::services::mall {

class PelkObj;

// The points-mall shop as the page sees it: one action per service operation ("getVELK..."). An
// action reads its options ("v1", "v2", ...), builds the operation's parameters
// (NetWorkRequest), sends them through the shared NetworkManager and returns without answering;
// the answer comes when the reply is posted: status 1 with the reply's content text, through the
// success callback when the service succeeded and the error callback otherwise (a cancelled
// request is never answered). Calls in flight at once are answered separately, each under its own
// callback id. Its settings entry configures the shared manager (NetworkSettings). Main thread
// only.
class PelkUesManager : public container::PTPlugin {
 public:
  // The plug-in of `context`, sending through the manager `networkManager` holds (made with this
  // plug-in's settings when it is the first to send).
  PelkUesManager(const container::PluginContext& context,
                 std::shared_ptr<SharedNetworkManager> networkManager);
  ~PelkUesManager() override;

  // The observer of every operation's notification: answers the call whose reply it carries.
  void receiveData(const platform::Notification& notification);

  void getVELKGetHotGoodsList(base::Array& arguments, base::Dictionary& options);
  void getVELKGetGoodsOfCategory(base::Array& arguments, base::Dictionary& options);
  void getVELKAddDeliveryAddressWithUserCode(base::Array& arguments, base::Dictionary& options);
  void getVELKCancelOrder(base::Array& arguments, base::Dictionary& options);
  void getVELKCommitOrder(base::Array& arguments, base::Dictionary& options);
  void getVELKDeleteDeliveryAddress(base::Array& arguments, base::Dictionary& options);
  void getVELKGetActivityGoods(base::Array& arguments, base::Dictionary& options);
  void getVELKGetActivityList(base::Array& arguments, base::Dictionary& options);
  void getVELKGetAreaInfoList(base::Array& arguments, base::Dictionary& options);
  void getVELKGetDeliveryAddress(base::Array& arguments, base::Dictionary& options);
  void getVELKGetGoodsByCategory(base::Array& arguments, base::Dictionary& options);
  void getVELKGetGoodsDetail(base::Array& arguments, base::Dictionary& options);
  void getVELKGetMultiGoodsDetail(base::Array& arguments, base::Dictionary& options);
  void getVELKGetUserOrders(base::Array& arguments, base::Dictionary& options);
  void getVELKGetUserPoint(base::Array& arguments, base::Dictionary& options);
  void getVELKModifyDeliveryAddress(base::Array& arguments, base::Dictionary& options);
  void getVELKReGetDetermine(base::Array& arguments, base::Dictionary& options);
  void getVELKSearchGoods(base::Array& arguments, base::Dictionary& options);
  void getVELKSecondDetermine(base::Array& arguments, base::Dictionary& options);
  void getVELKSafetyCertification(base::Array& arguments, base::Dictionary& options);
  void getVELKTopByWeek(base::Array& arguments, base::Dictionary& options);
  void getVELKRedeemCalls(base::Array& arguments, base::Dictionary& options);
  void getVELKBusinessExchange(base::Array& arguments, base::Dictionary& options);
  void getVELKGetHotGoodsListByPoint(base::Array& arguments, base::Dictionary& options);
  void getVELKUpdateOrderState(base::Array& arguments, base::Dictionary& options);
  void getVELKUpdateOrderStateToReconciliation(base::Array& arguments, base::Dictionary& options);
  void getVELKRedeemExCard(base::Array& arguments, base::Dictionary& options);
  void getVELKGetGoodsAlbum(base::Array& arguments, base::Dictionary& options);
  void getVELKAddUserFavorite(base::Array& arguments, base::Dictionary& options);
  void getVELKDeleteUserFavorite(base::Array& arguments, base::Dictionary& options);
  void getVELKGetUserFavorite(base::Array& arguments, base::Dictionary& options);
  void getVELKCommitOrderForMultigoods(base::Array& arguments, base::Dictionary& options);

 private:
  // Sends operation `name` with `content` for the call whose callback id is arguments[0].
  void send(std::string_view name, base::DictionaryRef content, const base::Array& arguments);

  NetworkSettings networkSettings_;
  std::shared_ptr<SharedNetworkManager> networkManager_;
  // The reply objects of the calls in flight, by identity (the notification's object).
  std::map<const void*, std::weak_ptr<PelkObj>> calls_;
};

}  // namespace portico::services::mall
