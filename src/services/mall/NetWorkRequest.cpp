#include "services/mall/NetWorkRequest.h"

#include "services/mall/NetWorkResponse.h"
#include "services/mall/NetworkManager.h"

namespace portico::services::mall {

using base::Value;

void NetWorkRequest::sendRequest(NetworkManager& manager, std::string_view name,
                                 const base::DictionaryRef& content,
                                 std::shared_ptr<NetWorkResponse> response, const void* observer,
                                 platform::NotificationCenter::Callback selector) {
  platform::NotificationCenter& center = manager.notificationCenter();
  center.removeObserver(observer, name, nullptr);
  center.addObserver(observer, name, nullptr, std::move(selector));
  manager.sendRequest(name, content, std::move(response));
}

Value NetWorkRequest::optionValue(const base::Dictionary& options, std::string_view key) {
  return options.get(key);
}

int64_t NetWorkRequest::integerOption(const base::Dictionary& options, std::string_view key) {
  return options.get(key).intValue();
}

bool NetWorkRequest::booleanOption(const base::Dictionary& options, std::string_view key) {
  const Value* v = options.find(key);
  return v != nullptr && v->isString() && *v->asString() == "true";
}

base::ArrayRef NetWorkRequest::listOption(const base::Dictionary& options, std::string_view key) {
  Value v = options.get(key);
  std::optional<std::string_view> text = v.asString();
  if (!text) return nullptr;
  base::ArrayRef pieces = base::Array::make();
  size_t start = 0;
  for (;;) {
    size_t comma = text->find(',', start);
    pieces->append(Value(text->substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

base::ArrayRef NetWorkRequest::goodsOption(const base::Dictionary& options, std::string_view key) {
  base::ArrayRef goods = base::Array::make();
  base::ArrayRef lines = options.get(key).asArray();
  if (!lines) return goods;
  for (const Value& element : *lines) {
    base::DictionaryRef line = element.asDictionary();
    if (!line) line = base::Dictionary::make();
    goods->append(Value(getOndGoods(optionValue(*line, "vv1"), optionValue(*line, "vv2"),
                                    integerOption(*line, "vv3"))));
  }
  return goods;
}

base::DictionaryRef NetWorkRequest::getOndGoods(const Value& goodsID, const Value& bssid,
                                                int64_t goodCount) {
  return base::Dictionary::make(
      {{"GoodsID", goodsID}, {"BSSID", bssid}, {"GoodCount", Value(goodCount)}});
}

base::DictionaryRef NetWorkRequest::VELKGetHotGoodsList(int64_t categoryID, int64_t pageIndex,
                                                        int64_t pageSize) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("CategoryID", Value(categoryID));
  p->set("PageIndex", Value(pageIndex));
  p->set("PageSize", Value(pageSize));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetGoodsOfCategory() { return nullptr; }

base::DictionaryRef NetWorkRequest::VELKAddDeliveryAddressWithUserCode(
    const base::Value& userCode, const base::Value& toName, int64_t sex,
    const base::Value& areaCode, const base::Value& address, const base::Value& zipCode,
    const base::Value& telePhone, const base::Value& mobile, bool isDefault,
    const base::Value& phoneAreaCode, const base::Value& subPhoneCode,
    const base::Value& safeEmail) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("UserCode", Value(userCode));
  p->set("ToName", Value(toName));
  p->set("Sex", Value(sex));
  p->set("AreaCode", Value(areaCode));
  p->set("Address", Value(address));
  p->set("ZipCode", Value(zipCode));
  p->set("PhoneAreaCode", Value(phoneAreaCode));
  p->set("TelePhone", Value(telePhone));
  p->set("SubPhoneCode", Value(subPhoneCode));
  p->set("Mobile", Value(mobile));
  p->set("IsDefault", Value(isDefault));
  p->set("SafeEmail", Value(safeEmail));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKCancelOrder(const base::Value& orderNum) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("OrderNum", Value(orderNum));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKCommitOrder(
    const base::Value& userCode, const base::Value& userArea, const base::Value& loginType,
    const base::Value& goodsID, const base::Value& bssid, const base::Value& goodsCount,
    const base::Value& deliveryId, const base::Value& remark, const base::Value& cent,
    const base::Value& cash) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("UserCode", Value(userCode));
  p->set("UserArea", Value(userArea));
  p->set("LoginType", Value(loginType));
  p->set("GoodsID", Value(goodsID));
  p->set("BSSID", Value(bssid));
  p->set("GoodsCount", Value(goodsCount));
  p->set("DeliveryId", Value(deliveryId));
  p->set("Remark", Value(remark));
  p->set("Cent", Value(cent));
  p->set("Cash", Value(cash));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKDeleteDeliveryAddress(const base::Value& deliveryID) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("DeliveryID", Value(deliveryID));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetActivityGoods(const base::Value& actId,
                                                         int64_t pageIndex, int64_t pageSize) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("ActId", Value(actId));
  p->set("PageIndex", Value(pageIndex));
  p->set("PageSize", Value(pageSize));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetActivityList(int64_t pageIndex, int64_t pageSize) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("PageIndex", Value(pageIndex));
  p->set("PageSize", Value(pageSize));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetAreaInfoList() { return nullptr; }

base::DictionaryRef NetWorkRequest::VELKGetDeliveryAddress(const base::Value& userCode) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("UserCode", Value(userCode));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetGoodsByCategory(int64_t cateId, int64_t pageIndex,
                                                           int64_t pageSize,
                                                           const base::Value& type,
                                                           const base::Value& startPrice,
                                                           const base::Value& endPrice) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("CateId", Value(cateId));
  p->set("PageIndex", Value(pageIndex));
  p->set("PageSize", Value(pageSize));
  p->set("Type", Value(type));
  p->set("StartPrice", Value(startPrice));
  p->set("EndPrice", Value(endPrice));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetGoodsDetail(int64_t goodsID) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("GoodsID", Value(goodsID));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetMultiGoodsDetail(base::ArrayRef multiGoodsId) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("MultiGoodsId", Value(multiGoodsId));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetUserOrders(const base::Value& userCode,
                                                      int64_t pageIndex, int64_t pageSize) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("UserCode", Value(userCode));
  p->set("PageIndex", Value(pageIndex));
  p->set("PageSize", Value(pageSize));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetUserPoint(const base::Value& userCode,
                                                     const base::Value& userArea,
                                                     const base::Value& loginType) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("UserCode", Value(userCode));
  p->set("UserArea", Value(userArea));
  p->set("LoginType", Value(loginType));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKModifyDeliveryAddress(
    const base::Value& userCode, const base::Value& deliveryID, const base::Value& toName,
    int64_t sex, const base::Value& areaCode, const base::Value& address,
    const base::Value& zipCode, const base::Value& phoneAreaCode, const base::Value& telePhone,
    const base::Value& subPhoneCode, const base::Value& mobile, bool isDefault,
    const base::Value& safeEmail) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("UserCode", Value(userCode));
  p->set("DeliveryID", Value(deliveryID));
  p->set("ToName", Value(toName));
  p->set("Sex", Value(sex));
  p->set("AreaCode", Value(areaCode));
  p->set("Address", Value(address));
  p->set("ZipCode", Value(zipCode));
  p->set("TelePhone", Value(telePhone));
  p->set("Mobile", Value(mobile));
  p->set("IsDefault", Value(isDefault));
  p->set("PhoneAreaCode", Value(phoneAreaCode));
  p->set("SubPhoneCode", Value(subPhoneCode));
  p->set("SafeEmail", Value(safeEmail));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKReGetDetermine(const base::Value& transID,
                                                       const base::Value& userCode,
                                                       const base::Value& loginType,
                                                       const base::Value& userArea) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("TransID", Value(transID));
  p->set("UserCode", Value(userCode));
  p->set("LoginType", Value(loginType));
  p->set("UserArea", Value(userArea));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKSearchGoods(const base::Value& keyWord, int64_t pageIndex,
                                                    int64_t pageSize, int64_t startCent,
                                                    int64_t endCent) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("KeyWord", Value(keyWord));
  p->set("PageIndex", Value(pageIndex));
  p->set("PageSize", Value(pageSize));
  p->set("StartCent", Value(startCent));
  p->set("EndCent", Value(endCent));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKSecondDetermine(
    const base::Value& transID, const base::Value& userCode, const base::Value& loginType,
    const base::Value& userArea, const base::Value& orderNum, const base::Value& determineCode) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("OrderNum", Value(orderNum));
  p->set("DetermineCode", Value(determineCode));
  p->set("TransID", Value(transID));
  p->set("UserCode", Value(userCode));
  p->set("LoginType", Value(loginType));
  p->set("UserArea", Value(userArea));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKSafetyCertification(const base::Value& account,
                                                            const base::Value& cityCode,
                                                            const base::Value& typeCode,
                                                            const base::Value& token,
                                                            const std::string& deviceIdentifier) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("account", Value(account));
  p->set("cityCode", Value(cityCode));
  p->set("typeCode", Value(typeCode));
  p->set("token", Value(token));
  p->set("MobileSn", Value(deviceIdentifier));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKTopByWeek(int64_t cateyId, int64_t pageIndex,
                                                  int64_t pageSize) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("CateyId", Value(cateyId));
  p->set("PageIndex", Value(pageIndex));
  p->set("PageSize", Value(pageSize));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKRedeemCalls(const base::Value& orderNum,
                                                    const base::Value& userCode,
                                                    const base::Value& userArea, int64_t loginType,
                                                    int64_t chargeType) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("OrderNum", Value(orderNum));
  p->set("UserCode", Value(userCode));
  p->set("UserArea", Value(userArea));
  p->set("LoginType", Value(loginType));
  p->set("ChargeType", Value(chargeType));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKBusinessExchange(const base::Value& orderNum,
                                                         const base::Value& userCode,
                                                         const base::Value& userArea,
                                                         int64_t loginType) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("OrderNum", Value(orderNum));
  p->set("UserCode", Value(userCode));
  p->set("UserArea", Value(userArea));
  p->set("LoginType", Value(loginType));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetHotGoodsListByPoint(int64_t cateyID, int64_t pageIndex,
                                                               int64_t pageSize, int64_t point) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("CateyID", Value(cateyID));
  p->set("PageIndex", Value(pageIndex));
  p->set("PageSize", Value(pageSize));
  p->set("Point", Value(point));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKUpdateOrderState(const base::Value& orderNum) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("OrderNum", Value(orderNum));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKUpdateOrderStateToReconciliation(
    const base::Value& orderNum, const base::Value& orderAmount, const base::Value& ordereqTranseq,
    const base::Value& uptranseq, const base::Value& tranDate) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("OrderNum", Value(orderNum));
  p->set("OrderAmount", Value(orderAmount));
  p->set("OrdereqTranseq", Value(ordereqTranseq));
  p->set("Uptranseq", Value(uptranseq));
  p->set("TranDate", Value(tranDate));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKRedeemExCard(const base::Value& orderNum,
                                                     const base::Value& userCode,
                                                     const base::Value& userArea,
                                                     const base::Value& loginType,
                                                     const base::Value& chargeNumber) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("OrderNum", Value(orderNum));
  p->set("UserCode", Value(userCode));
  p->set("UserArea", Value(userArea));
  p->set("LoginType", Value(loginType));
  p->set("ChargeNumber", Value(chargeNumber));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetGoodsAlbum(const base::Value& goodsID) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("GoodsID", Value(goodsID));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKAddUserFavorite(const base::Value& userCode,
                                                        const base::Value& userArea,
                                                        const base::Value& loginType,
                                                        const base::Value& goodsID,
                                                        const base::Value& bssid) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("UserCode", Value(userCode));
  p->set("UserArea", Value(userArea));
  p->set("LoginType", Value(loginType));
  p->set("GoodsID", Value(goodsID));
  p->set("BSSID", Value(bssid));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKDeleteUserFavorite(int64_t favoreitesID) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("FavoreitesID", Value(favoreitesID));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKGetUserFavorite(const base::Value& userCode,
                                                        const base::Value& areaCode,
                                                        const base::Value& loginType,
                                                        const base::Value& categoryID,
                                                        int64_t pageIndex, int64_t pageSize) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("UserCode", Value(userCode));
  p->set("AreaCode", Value(areaCode));
  p->set("LoginType", Value(loginType));
  p->set("CategoryID", Value(categoryID));
  p->set("PageIndex", Value(pageIndex));
  p->set("PageSize", Value(pageSize));
  return p;
}

base::DictionaryRef NetWorkRequest::VELKCommitOrderForMultigoods(
    const base::Value& userCode, const base::Value& userArea, const base::Value& loginType,
    int64_t deliveryId, const base::Value& remark, int64_t cent, const base::Value& cash,
    base::ArrayRef goodArray) {
  base::DictionaryRef p = base::Dictionary::make();
  p->set("UserCode", Value(userCode));
  p->set("UserArea", Value(userArea));
  p->set("LoginType", Value(loginType));
  p->set("DeliveryId", Value(deliveryId));
  p->set("Remark", Value(remark));
  p->set("Cent", Value(cent));
  p->set("Cash", Value(cash));
  p->set("array", Value(goodArray));
  return p;
}

}  // namespace portico::services::mall
