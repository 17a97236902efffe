#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/Value.h"
#include "platform/notification/NotificationCenter.h"

namespace portico::services::mall {

class NetworkManager;
class NetWorkResponse;

// The operations of the points-mall service as the client calls them: the entry point that sends
// one, the parameter builders (one per operation; each returns a new parameter object, or null for
// an operation without parameters, and touches no other state), and the conversions the shop
// applies to page options first. The wire keys are the service's, letter for letter. Class methods
// only; main thread only.
class NetWorkRequest {
 public:
  NetWorkRequest() = delete;

  // Registers `observer` (an identity) once for the notification named `name` in the manager's
  // center (dropping any earlier registration of it for that name), with `selector` as its
  // callback, then hands the call to `manager` (NetworkManager::sendRequest).
  static void sendRequest(NetworkManager& manager, std::string_view name,
                          const base::DictionaryRef& content,
                          std::shared_ptr<NetWorkResponse> response, const void* observer,
                          platform::NotificationCenter::Callback selector);

  // ---- Page option conversions.

  // The option as it stands; JSON null when absent.
  static base::Value optionValue(const base::Dictionary& options, std::string_view key);
  // (int): the option's integer value: a number's integer part, a text's leading decimal number
  // (after white space, optionally signed; 0 without one), 0 when absent.
  static int64_t integerOption(const base::Dictionary& options, std::string_view key);
  // (bool): true exactly when the option is the text "true".
  static bool booleanOption(const base::Dictionary& options, std::string_view key);
  // (list): the option's text split at every ",", empty pieces kept; JSON null for a non-text.
  static base::ArrayRef listOption(const base::Dictionary& options, std::string_view key);
  // The goods lines of the option's list of objects with "vv1", "vv2", "vv3", in its order; an
  // empty list when the option is no list.
  static base::ArrayRef goodsOption(const base::Dictionary& options, std::string_view key);
  // One goods line: "GoodsID", "BSSID", "GoodCount".
  static base::DictionaryRef getOndGoods(const base::Value& goodsID, const base::Value& bssid,
                                         int64_t goodCount);

  // ---- Parameter builders, in the service's catalogue order.

  static base::DictionaryRef VELKGetHotGoodsList(int64_t categoryID, int64_t pageIndex,
                                                 int64_t pageSize);
  // "VELKGetGoodsOfCategory": no parameters ("content" is sent as "").
  static base::DictionaryRef VELKGetGoodsOfCategory();
  static base::DictionaryRef VELKAddDeliveryAddressWithUserCode(
      const base::Value& userCode, const base::Value& toName, int64_t sex,
      const base::Value& areaCode, const base::Value& address, const base::Value& zipCode,
      const base::Value& telePhone, const base::Value& mobile, bool isDefault,
      const base::Value& phoneAreaCode, const base::Value& subPhoneCode,
      const base::Value& safeEmail);
  static base::DictionaryRef VELKCancelOrder(const base::Value& orderNum);
  static base::DictionaryRef VELKCommitOrder(
      const base::Value& userCode, const base::Value& userArea, const base::Value& loginType,
      const base::Value& goodsID, const base::Value& bssid, const base::Value& goodsCount,
      const base::Value& deliveryId, const base::Value& remark, const base::Value& cent,
      const base::Value& cash);
  static base::DictionaryRef VELKDeleteDeliveryAddress(const base::Value& deliveryID);
  static base::DictionaryRef VELKGetActivityGoods(const base::Value& actId, int64_t pageIndex,
                                                  int64_t pageSize);
  static base::DictionaryRef VELKGetActivityList(int64_t pageIndex, int64_t pageSize);
  // "VELKGetAreaInfoList": no parameters ("content" is sent as "").
  static base::DictionaryRef VELKGetAreaInfoList();
  static base::DictionaryRef VELKGetDeliveryAddress(const base::Value& userCode);
  static base::DictionaryRef VELKGetGoodsByCategory(int64_t cateId, int64_t pageIndex,
                                                    int64_t pageSize, const base::Value& type,
                                                    const base::Value& startPrice,
                                                    const base::Value& endPrice);
  static base::DictionaryRef VELKGetGoodsDetail(int64_t goodsID);
  static base::DictionaryRef VELKGetMultiGoodsDetail(base::ArrayRef multiGoodsId);
  static base::DictionaryRef VELKGetUserOrders(const base::Value& userCode, int64_t pageIndex,
                                               int64_t pageSize);
  static base::DictionaryRef VELKGetUserPoint(const base::Value& userCode,
                                              const base::Value& userArea,
                                              const base::Value& loginType);
  static base::DictionaryRef VELKModifyDeliveryAddress(
      const base::Value& userCode, const base::Value& deliveryID, const base::Value& toName,
      int64_t sex, const base::Value& areaCode, const base::Value& address,
      const base::Value& zipCode, const base::Value& phoneAreaCode, const base::Value& telePhone,
      const base::Value& subPhoneCode, const base::Value& mobile, bool isDefault,
      const base::Value& safeEmail);
  static base::DictionaryRef VELKReGetDetermine(const base::Value& transID,
                                                const base::Value& userCode,
                                                const base::Value& loginType,
                                                const base::Value& userArea);
  static base::DictionaryRef VELKSearchGoods(const base::Value& keyWord, int64_t pageIndex,
                                             int64_t pageSize, int64_t startCent, int64_t endCent);
  static base::DictionaryRef VELKSecondDetermine(
      const base::Value& transID, const base::Value& userCode, const base::Value& loginType,
      const base::Value& userArea, const base::Value& orderNum, const base::Value& determineCode);
  // "MobileSn" is `deviceIdentifier` (SharedNetworkManager::deviceIdentifier()).
  static base::DictionaryRef VELKSafetyCertification(const base::Value& account,
                                                     const base::Value& cityCode,
                                                     const base::Value& typeCode,
                                                     const base::Value& token,
                                                     const std::string& deviceIdentifier);
  static base::DictionaryRef VELKTopByWeek(int64_t cateyId, int64_t pageIndex, int64_t pageSize);
  static base::DictionaryRef VELKRedeemCalls(const base::Value& orderNum,
                                             const base::Value& userCode,
                                             const base::Value& userArea, int64_t loginType,
                                             int64_t chargeType);
  static base::DictionaryRef VELKBusinessExchange(const base::Value& orderNum,
                                                  const base::Value& userCode,
                                                  const base::Value& userArea, int64_t loginType);
  static base::DictionaryRef VELKGetHotGoodsListByPoint(int64_t cateyID, int64_t pageIndex,
                                                        int64_t pageSize, int64_t point);
  static base::DictionaryRef VELKUpdateOrderState(const base::Value& orderNum);
  static base::DictionaryRef VELKUpdateOrderStateToReconciliation(const base::Value& orderNum,
                                                                  const base::Value& orderAmount,
                                                                  const base::Value& ordereqTranseq,
                                                                  const base::Value& uptranseq,
                                                                  const base::Value& tranDate);
  static base::DictionaryRef VELKRedeemExCard(const base::Value& orderNum,
                                              const base::Value& userCode,
                                              const base::Value& userArea,
                                              const base::Value& loginType,
                                              const base::Value& chargeNumber);
  static base::DictionaryRef VELKGetGoodsAlbum(const base::Value& goodsID);
  static base::DictionaryRef VELKAddUserFavorite(const base::Value& userCode,
                                                 const base::Value& userArea,
                                                 const base::Value& loginType,
                                                 const base::Value& goodsID,
                                                 const base::Value& bssid);
  static base::DictionaryRef VELKDeleteUserFavorite(int64_t favoreitesID);
  static base::DictionaryRef VELKGetUserFavorite(const base::Value& userCode,
                                                 const base::Value& areaCode,
                                                 const base::Value& loginType,
                                                 const base::Value& categoryID, int64_t pageIndex,
                                                 int64_t pageSize);
  static base::DictionaryRef VELKCommitOrderForMultigoods(
      const base::Value& userCode, const base::Value& userArea, const base::Value& loginType,
      int64_t deliveryId, const base::Value& remark, int64_t cent, const base::Value& cash,
      base::ArrayRef goodArray);
};

}  // namespace portico::services::mall
