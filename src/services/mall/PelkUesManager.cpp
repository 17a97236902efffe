#include "services/mall/PelkUesManager.h"

#include "base/Log.h"
#include "platform/notification/NotificationCenter.h"
#include "services/mall/NetWorkRequest.h"
#include "services/mall/PelkObj.h"

namespace portico::services::mall {

PelkUesManager::PelkUesManager(const container::PluginContext& context,
                               std::shared_ptr<SharedNetworkManager> networkManager)
    : PTPlugin(context),
      networkSettings_(NetworkSettings::fromDictionary(context.settings)),
      networkManager_(std::move(networkManager)) {
  registerAction("getVELKGetHotGoodsList", &PelkUesManager::getVELKGetHotGoodsList);
  registerAction("getVELKGetGoodsOfCategory", &PelkUesManager::getVELKGetGoodsOfCategory);
  registerAction("getVELKAddDeliveryAddressWithUserCode",
                 &PelkUesManager::getVELKAddDeliveryAddressWithUserCode);
  registerAction("getVELKCancelOrder", &PelkUesManager::getVELKCancelOrder);
  registerAction("getVELKCommitOrder", &PelkUesManager::getVELKCommitOrder);
  registerAction("getVELKDeleteDeliveryAddress", &PelkUesManager::getVELKDeleteDeliveryAddress);
  registerAction("getVELKGetActivityGoods", &PelkUesManager::getVELKGetActivityGoods);
  registerAction("getVELKGetActivityList", &PelkUesManager::getVELKGetActivityList);
  registerAction("getVELKGetAreaInfoList", &PelkUesManager::getVELKGetAreaInfoList);
  registerAction("getVELKGetDeliveryAddress", &PelkUesManager::getVELKGetDeliveryAddress);
  registerAction("getVELKGetGoodsByCategory", &PelkUesManager::getVELKGetGoodsByCategory);
  registerAction("getVELKGetGoodsDetail", &PelkUesManager::getVELKGetGoodsDetail);
  registerAction("getVELKGetMultiGoodsDetail", &PelkUesManager::getVELKGetMultiGoodsDetail);
  registerAction("getVELKGetUserOrders", &PelkUesManager::getVELKGetUserOrders);
  registerAction("getVELKGetUserPoint", &PelkUesManager::getVELKGetUserPoint);
  registerAction("getVELKModifyDeliveryAddress", &PelkUesManager::getVELKModifyDeliveryAddress);
  registerAction("getVELKReGetDetermine", &PelkUesManager::getVELKReGetDetermine);
  registerAction("getVELKSearchGoods", &PelkUesManager::getVELKSearchGoods);
  registerAction("getVELKSecondDetermine", &PelkUesManager::getVELKSecondDetermine);
  registerAction("getVELKSafetyCertification", &PelkUesManager::getVELKSafetyCertification);
  registerAction("getVELKTopByWeek", &PelkUesManager::getVELKTopByWeek);
  registerAction("getVELKRedeemCalls", &PelkUesManager::getVELKRedeemCalls);
  registerAction("getVELKBusinessExchange", &PelkUesManager::getVELKBusinessExchange);
  registerAction("getVELKGetHotGoodsListByPoint", &PelkUesManager::getVELKGetHotGoodsListByPoint);
  registerAction("getVELKUpdateOrderState", &PelkUesManager::getVELKUpdateOrderState);
  registerAction("getVELKUpdateOrderStateToReconciliation",
                 &PelkUesManager::getVELKUpdateOrderStateToReconciliation);
  registerAction("getVELKRedeemExCard", &PelkUesManager::getVELKRedeemExCard);
  registerAction("getVELKGetGoodsAlbum", &PelkUesManager::getVELKGetGoodsAlbum);
  registerAction("getVELKAddUserFavorite", &PelkUesManager::getVELKAddUserFavorite);
  registerAction("getVELKDeleteUserFavorite", &PelkUesManager::getVELKDeleteUserFavorite);
  registerAction("getVELKGetUserFavorite", &PelkUesManager::getVELKGetUserFavorite);
  registerAction("getVELKCommitOrderForMultigoods",
                 &PelkUesManager::getVELKCommitOrderForMultigoods);
}

PelkUesManager::~PelkUesManager() { context().notificationCenter().removeObserver(this); }

void PelkUesManager::send(std::string_view name, base::DictionaryRef content,
                          const base::Array& arguments) {
  std::optional<std::string_view> callbackId =
      arguments.empty() ? std::nullopt : arguments.at(0).asString();
  if (!callbackId) {
    base::logf("PelkUesManager: %.*s called without a callback id; ignored",
               static_cast<int>(name.size()), name.data());
    return;
  }
  std::erase_if(calls_, [](const auto& entry) { return entry.second.expired(); });
  auto reply = std::make_shared<PelkObj>();
  reply->setCallbackId(std::string(*callbackId));
  reply->setPlugin(this);
  calls_[static_cast<const NetWorkResponse*>(reply.get())] = reply;
  std::shared_ptr<NetworkManager> manager =
      networkManager_->managerFor(context().platform, networkSettings_);
  NetWorkRequest::sendRequest(*manager, name, content, std::move(reply), this,
                              [this](const platform::Notification& n) { receiveData(n); });
}

void PelkUesManager::receiveData(const platform::Notification& notification) {
  auto found = calls_.find(notification.object);
  if (found == calls_.end()) return;
  std::shared_ptr<PelkObj> reply = found->second.lock();
  calls_.erase(found);
  if (reply) reply->receiveData();
}

void PelkUesManager::getVELKGetHotGoodsList(base::Array& arguments, base::Dictionary& options) {
  send("VELKGetHotGoodsList",
       NetWorkRequest::VELKGetHotGoodsList(NetWorkRequest::integerOption(options, "v1"),
                                           NetWorkRequest::integerOption(options, "v2"),
                                           NetWorkRequest::integerOption(options, "v3")),
       arguments);
}

void PelkUesManager::getVELKGetGoodsOfCategory(base::Array& arguments,
                                               base::Dictionary& /*options*/) {
  send("VELKGetGoodsOfCategory", NetWorkRequest::VELKGetGoodsOfCategory(), arguments);
}

void PelkUesManager::getVELKAddDeliveryAddressWithUserCode(base::Array& arguments,
                                                           base::Dictionary& options) {
  send(
      "VELKAddDeliveryAddress",
      NetWorkRequest::VELKAddDeliveryAddressWithUserCode(
          NetWorkRequest::optionValue(options, "v1"), NetWorkRequest::optionValue(options, "v2"),
          NetWorkRequest::integerOption(options, "v3"), NetWorkRequest::optionValue(options, "v4"),
          NetWorkRequest::optionValue(options, "v5"), NetWorkRequest::optionValue(options, "v6"),
          NetWorkRequest::optionValue(options, "v7"), NetWorkRequest::optionValue(options, "v8"),
          NetWorkRequest::booleanOption(options, "v9"), NetWorkRequest::optionValue(options, "v10"),
          NetWorkRequest::optionValue(options, "v11"), NetWorkRequest::optionValue(options, "v12")),
      arguments);
}

void PelkUesManager::getVELKCancelOrder(base::Array& arguments, base::Dictionary& options) {
  send("VELKCancelOrder",
       NetWorkRequest::VELKCancelOrder(NetWorkRequest::optionValue(options, "v1")), arguments);
}

void PelkUesManager::getVELKCommitOrder(base::Array& arguments, base::Dictionary& options) {
  send("VELKCommitOrder",
       NetWorkRequest::VELKCommitOrder(
           NetWorkRequest::optionValue(options, "v1"), NetWorkRequest::optionValue(options, "v2"),
           NetWorkRequest::optionValue(options, "v3"), NetWorkRequest::optionValue(options, "v4"),
           NetWorkRequest::optionValue(options, "v5"), NetWorkRequest::optionValue(options, "v6"),
           NetWorkRequest::optionValue(options, "v7"), NetWorkRequest::optionValue(options, "v8"),
           NetWorkRequest::optionValue(options, "v9"), NetWorkRequest::optionValue(options, "v10")),
       arguments);
}

void PelkUesManager::getVELKDeleteDeliveryAddress(base::Array& arguments,
                                                  base::Dictionary& options) {
  send("VELKDeleteDeliveryAddress",
       NetWorkRequest::VELKDeleteDeliveryAddress(NetWorkRequest::optionValue(options, "v1")),
       arguments);
}

void PelkUesManager::getVELKGetActivityGoods(base::Array& arguments, base::Dictionary& options) {
  send("VELKGetActivityGoods",
       NetWorkRequest::VELKGetActivityGoods(NetWorkRequest::optionValue(options, "v1"),
                                            NetWorkRequest::integerOption(options, "v2"),
                                            NetWorkRequest::integerOption(options, "v3")),
       arguments);
}

void PelkUesManager::getVELKGetActivityList(base::Array& arguments, base::Dictionary& options) {
  send("VELKGetActivityList",
       NetWorkRequest::VELKGetActivityList(NetWorkRequest::integerOption(options, "v1"),
                                           NetWorkRequest::integerOption(options, "v2")),
       arguments);
}

void PelkUesManager::getVELKGetAreaInfoList(base::Array& arguments, base::Dictionary& /*options*/) {
  send("VELKGetAreaInfoList", NetWorkRequest::VELKGetAreaInfoList(), arguments);
}

void PelkUesManager::getVELKGetDeliveryAddress(base::Array& arguments, base::Dictionary& options) {
  send("VELKGetDeliveryAddress",
       NetWorkRequest::VELKGetDeliveryAddress(NetWorkRequest::optionValue(options, "v1")),
       arguments);
}

void PelkUesManager::getVELKGetGoodsByCategory(base::Array& arguments, base::Dictionary& options) {
  send("VELKGetGoodsByCategory",
       NetWorkRequest::VELKGetGoodsByCategory(
           NetWorkRequest::integerOption(options, "v1"),
           NetWorkRequest::integerOption(options, "v2"),
           NetWorkRequest::integerOption(options, "v3"), NetWorkRequest::optionValue(options, "v4"),
           NetWorkRequest::optionValue(options, "v5"), NetWorkRequest::optionValue(options, "v6")),
       arguments);
}

void PelkUesManager::getVELKGetGoodsDetail(base::Array& arguments, base::Dictionary& options) {
  send("VELKGetGoodsDetail",
       NetWorkRequest::VELKGetGoodsDetail(NetWorkRequest::integerOption(options, "v1")), arguments);
}

void PelkUesManager::getVELKGetMultiGoodsDetail(base::Array& arguments, base::Dictionary& options) {
  send("VELKGetMultiGoodsDetail",
       NetWorkRequest::VELKGetMultiGoodsDetail(NetWorkRequest::listOption(options, "v1")),
       arguments);
}

void PelkUesManager::getVELKGetUserOrders(base::Array& arguments, base::Dictionary& options) {
  send("VELKGetUserOrders",
       NetWorkRequest::VELKGetUserOrders(NetWorkRequest::optionValue(options, "v1"),
                                         NetWorkRequest::integerOption(options, "v2"),
                                         NetWorkRequest::integerOption(options, "v3")),
       arguments);
}

void PelkUesManager::getVELKGetUserPoint(base::Array& arguments, base::Dictionary& options) {
  send("VELKGetUserPoint",
       NetWorkRequest::VELKGetUserPoint(NetWorkRequest::optionValue(options, "v1"),
                                        NetWorkRequest::optionValue(options, "v2"),
                                        NetWorkRequest::optionValue(options, "v3")),
       arguments);
}

void PelkUesManager::getVELKModifyDeliveryAddress(base::Array& arguments,
                                                  base::Dictionary& options) {
  send("VELKModifyDeliveryAddress",
       NetWorkRequest::VELKModifyDeliveryAddress(
           NetWorkRequest::optionValue(options, "v1"), NetWorkRequest::optionValue(options, "v2"),
           NetWorkRequest::optionValue(options, "v3"), NetWorkRequest::integerOption(options, "v4"),
           NetWorkRequest::optionValue(options, "v5"), NetWorkRequest::optionValue(options, "v6"),
           NetWorkRequest::optionValue(options, "v7"), NetWorkRequest::optionValue(options, "v8"),
           NetWorkRequest::optionValue(options, "v9"), NetWorkRequest::optionValue(options, "v10"),
           NetWorkRequest::optionValue(options, "v11"),
           NetWorkRequest::booleanOption(options, "v12"),
           NetWorkRequest::optionValue(options, "v13")),
       arguments);
}

void PelkUesManager::getVELKReGetDetermine(base::Array& arguments, base::Dictionary& options) {
  send("VELKReGetDetermine",
       NetWorkRequest::VELKReGetDetermine(
           NetWorkRequest::optionValue(options, "v1"), NetWorkRequest::optionValue(options, "v2"),
           NetWorkRequest::optionValue(options, "v3"), NetWorkRequest::optionValue(options, "v4")),
       arguments);
}

void PelkUesManager::getVELKSearchGoods(base::Array& arguments, base::Dictionary& options) {
  send("VELKSearchGoods",
       NetWorkRequest::VELKSearchGoods(NetWorkRequest::optionValue(options, "v1"),
                                       NetWorkRequest::integerOption(options, "v2"),
                                       NetWorkRequest::integerOption(options, "v3"),
                                       NetWorkRequest::integerOption(options, "v4"),
                                       NetWorkRequest::integerOption(options, "v5")),
       arguments);
}

void PelkUesManager::getVELKSecondDetermine(base::Array& arguments, base::Dictionary& options) {
  send("VELKSecondDetermine",
       NetWorkRequest::VELKSecondDetermine(
           NetWorkRequest::optionValue(options, "v1"), NetWorkRequest::optionValue(options, "v2"),
           NetWorkRequest::optionValue(options, "v3"), NetWorkRequest::optionValue(options, "v4"),
           NetWorkRequest::optionValue(options, "v5"), NetWorkRequest::optionValue(options, "v6")),
       arguments);
}

void PelkUesManager::getVELKSafetyCertification(base::Array& arguments, base::Dictionary& options) {
  send("VELKSafetyCertification",
       NetWorkRequest::VELKSafetyCertification(
           NetWorkRequest::optionValue(options, "v1"), NetWorkRequest::optionValue(options, "v2"),
           NetWorkRequest::optionValue(options, "v3"), NetWorkRequest::optionValue(options, "v4"),
           networkManager_->deviceIdentifier()),
       arguments);
}

void PelkUesManager::getVELKTopByWeek(base::Array& arguments, base::Dictionary& options) {
  send("VELKTopByWeek",
       NetWorkRequest::VELKTopByWeek(NetWorkRequest::integerOption(options, "v1"),
                                     NetWorkRequest::integerOption(options, "v2"),
                                     NetWorkRequest::integerOption(options, "v3")),
       arguments);
}

void PelkUesManager::getVELKRedeemCalls(base::Array& arguments, base::Dictionary& options) {
  send("VELKRedeemCalls",
       NetWorkRequest::VELKRedeemCalls(
           NetWorkRequest::optionValue(options, "v1"), NetWorkRequest::optionValue(options, "v2"),
           NetWorkRequest::optionValue(options, "v3"), NetWorkRequest::integerOption(options, "v4"),
           NetWorkRequest::integerOption(options, "v5")),
       arguments);
}

void PelkUesManager::getVELKBusinessExchange(base::Array& arguments, base::Dictionary& options) {
  send("VELKBusinessExchange",
       NetWorkRequest::VELKBusinessExchange(NetWorkRequest::optionValue(options, "v1"),
                                            NetWorkRequest::optionValue(options, "v2"),
                                            NetWorkRequest::optionValue(options, "v3"),
                                            NetWorkRequest::integerOption(options, "v4")),
       arguments);
}

void PelkUesManager::getVELKGetHotGoodsListByPoint(base::Array& arguments,
                                                   base::Dictionary& options) {
  send("VELKGetHotGoodsListByPoint",
       NetWorkRequest::VELKGetHotGoodsListByPoint(NetWorkRequest::integerOption(options, "v1"),
                                                  NetWorkRequest::integerOption(options, "v2"),
                                                  NetWorkRequest::integerOption(options, "v3"),
                                                  NetWorkRequest::integerOption(options, "v4")),
       arguments);
}

void PelkUesManager::getVELKUpdateOrderState(base::Array& arguments, base::Dictionary& options) {
  send("VELKUpdateOrderState",
       NetWorkRequest::VELKUpdateOrderState(NetWorkRequest::optionValue(options, "v1")), arguments);
}

void PelkUesManager::getVELKUpdateOrderStateToReconciliation(base::Array& arguments,
                                                             base::Dictionary& options) {
  send("VELKUpdateOrderStateToReconciliation",
       NetWorkRequest::VELKUpdateOrderStateToReconciliation(
           NetWorkRequest::optionValue(options, "v1"), NetWorkRequest::optionValue(options, "v2"),
           NetWorkRequest::optionValue(options, "v3"), NetWorkRequest::optionValue(options, "v4"),
           NetWorkRequest::optionValue(options, "v5")),
       arguments);
}

void PelkUesManager::getVELKRedeemExCard(base::Array& arguments, base::Dictionary& options) {
  send("VELKRedeemExCard",
       NetWorkRequest::VELKRedeemExCard(
           NetWorkRequest::optionValue(options, "v1"), NetWorkRequest::optionValue(options, "v2"),
           NetWorkRequest::optionValue(options, "v3"), NetWorkRequest::optionValue(options, "v4"),
           NetWorkRequest::optionValue(options, "v5")),
       arguments);
}

void PelkUesManager::getVELKGetGoodsAlbum(base::Array& arguments, base::Dictionary& options) {
  send("VELKGetGoodsAlbum",
       NetWorkRequest::VELKGetGoodsAlbum(NetWorkRequest::optionValue(options, "v1")), arguments);
}

void PelkUesManager::getVELKAddUserFavorite(base::Array& arguments, base::Dictionary& options) {
  send("VELKAddUserFavorite",
       NetWorkRequest::VELKAddUserFavorite(
           NetWorkRequest::optionValue(options, "v1"), NetWorkRequest::optionValue(options, "v2"),
           NetWorkRequest::optionValue(options, "v3"), NetWorkRequest::optionValue(options, "v4"),
           NetWorkRequest::optionValue(options, "v5")),
       arguments);
}

void PelkUesManager::getVELKDeleteUserFavorite(base::Array& arguments, base::Dictionary& options) {
  send("VELKDeleteUserFavorite",
       NetWorkRequest::VELKDeleteUserFavorite(NetWorkRequest::integerOption(options, "v1")),
       arguments);
}

void PelkUesManager::getVELKGetUserFavorite(base::Array& arguments, base::Dictionary& options) {
  send("VELKGetUserFavorite",
       NetWorkRequest::VELKGetUserFavorite(
           NetWorkRequest::optionValue(options, "v1"), NetWorkRequest::optionValue(options, "v2"),
           NetWorkRequest::optionValue(options, "v3"), NetWorkRequest::optionValue(options, "v4"),
           NetWorkRequest::integerOption(options, "v5"),
           NetWorkRequest::integerOption(options, "v6")),
       arguments);
}

void PelkUesManager::getVELKCommitOrderForMultigoods(base::Array& arguments,
                                                     base::Dictionary& options) {
  send("VELKCommitOrderForMultigoods",
       NetWorkRequest::VELKCommitOrderForMultigoods(
           NetWorkRequest::optionValue(options, "v2"), NetWorkRequest::optionValue(options, "v3"),
           NetWorkRequest::optionValue(options, "v4"), NetWorkRequest::integerOption(options, "v5"),
           NetWorkRequest::optionValue(options, "v6"), NetWorkRequest::integerOption(options, "v7"),
           NetWorkRequest::optionValue(options, "v8"), NetWorkRequest::goodsOption(options, "v1")),
       arguments);
}

}  // namespace portico::services::mall
