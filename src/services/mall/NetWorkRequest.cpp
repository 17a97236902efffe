/*
 * Describes the mall's remote operations as a table and turns a caller's numbered options into
 * named request parameters. parameters() walks the field rows of one operation and fills a
 * dictionary, with a small helper for each kind of conversion that needs one. sendRequest()
 * registers the observer under the request's name and then passes the content to the network
 * manager. Apart from the table, which is built once, nothing is kept between calls.
 */
#include "services/mall/NetWorkRequest.h"

#include "services/mall/NetWorkResponse.h"
#include "services/mall/NetworkManager.h"

namespace portico::services::mall {

using base::Value;

// A field row gives the request key, the option it is read from and the conversion: {"PageIndex",
// "v2", Integer} sends option v2 as the number PageIndex. Option numbers belong to one operation
// and need not follow the row order. UserCode is v1 in getVELKCommitOrder but v2 in
// getVELKCommitOrderForMultigoods, and getVELKSecondDetermine lists v5 first. Conversions differ
// too, as for LoginType, so a row cannot be carried over to another operation unchecked. Keys are
// sent as spelled here, FavoreitesID included.
const std::vector<NetWorkRequest::Operation>& NetWorkRequest::operations() {
  using enum Conversion;
  // Built on the first call, with the language guarding against two threads building it at once.
  // Later calls return the same vector, so references to its entries stay valid while the program
  // runs.
  static const std::vector<Operation> table = {
      {"getVELKGetHotGoodsList",
       "VELKGetHotGoodsList",
       {{"CategoryID", "v1", Integer}, {"PageIndex", "v2", Integer}, {"PageSize", "v3", Integer}}},
      {"getVELKGetGoodsOfCategory", "VELKGetGoodsOfCategory", {}},
      {"getVELKAddDeliveryAddressWithUserCode",
       "VELKAddDeliveryAddress",
       {{"UserCode", "v1", Plain},
        {"ToName", "v2", Plain},
        {"Sex", "v3", Integer},
        {"AreaCode", "v4", Plain},
        {"Address", "v5", Plain},
        {"ZipCode", "v6", Plain},
        {"PhoneAreaCode", "v10", Plain},
        {"TelePhone", "v7", Plain},
        {"SubPhoneCode", "v11", Plain},
        {"Mobile", "v8", Plain},
        {"IsDefault", "v9", Boolean},
        {"SafeEmail", "v12", Plain}}},
      {"getVELKCancelOrder", "VELKCancelOrder", {{"OrderNum", "v1", Plain}}},
      {"getVELKCommitOrder",
       "VELKCommitOrder",
       {{"UserCode", "v1", Plain},
        {"UserArea", "v2", Plain},
        {"LoginType", "v3", Plain},
        {"GoodsID", "v4", Plain},
        {"BSSID", "v5", Plain},
        {"GoodsCount", "v6", Plain},
        {"DeliveryId", "v7", Plain},
        {"Remark", "v8", Plain},
        {"Cent", "v9", Plain},
        {"Cash", "v10", Plain}}},
      {"getVELKDeleteDeliveryAddress", "VELKDeleteDeliveryAddress", {{"DeliveryID", "v1", Plain}}},
      {"getVELKGetActivityGoods",
       "VELKGetActivityGoods",
       {{"ActId", "v1", Plain}, {"PageIndex", "v2", Integer}, {"PageSize", "v3", Integer}}},
      {"getVELKGetActivityList",
       "VELKGetActivityList",
       {{"PageIndex", "v1", Integer}, {"PageSize", "v2", Integer}}},
      {"getVELKGetAreaInfoList", "VELKGetAreaInfoList", {}},
      {"getVELKGetDeliveryAddress", "VELKGetDeliveryAddress", {{"UserCode", "v1", Plain}}},
      {"getVELKGetGoodsByCategory",
       "VELKGetGoodsByCategory",
       {{"CateId", "v1", Integer},
        {"PageIndex", "v2", Integer},
        {"PageSize", "v3", Integer},
        {"Type", "v4", Plain},
        {"StartPrice", "v5", Plain},
        {"EndPrice", "v6", Plain}}},
      {"getVELKGetGoodsDetail", "VELKGetGoodsDetail", {{"GoodsID", "v1", Integer}}},
      {"getVELKGetMultiGoodsDetail", "VELKGetMultiGoodsDetail", {{"MultiGoodsId", "v1", List}}},
      {"getVELKGetUserOrders",
       "VELKGetUserOrders",
       {{"UserCode", "v1", Plain}, {"PageIndex", "v2", Integer}, {"PageSize", "v3", Integer}}},
      {"getVELKGetUserPoint",
       "VELKGetUserPoint",
       {{"UserCode", "v1", Plain}, {"UserArea", "v2", Plain}, {"LoginType", "v3", Plain}}},
      {"getVELKModifyDeliveryAddress",
       "VELKModifyDeliveryAddress",
       {{"UserCode", "v1", Plain},
        {"DeliveryID", "v2", Plain},
        {"ToName", "v3", Plain},
        {"Sex", "v4", Integer},
        {"AreaCode", "v5", Plain},
        {"Address", "v6", Plain},
        {"ZipCode", "v7", Plain},
        {"TelePhone", "v9", Plain},
        {"Mobile", "v11", Plain},
        {"IsDefault", "v12", Boolean},
        {"PhoneAreaCode", "v8", Plain},
        {"SubPhoneCode", "v10", Plain},
        {"SafeEmail", "v13", Plain}}},
      {"getVELKReGetDetermine",
       "VELKReGetDetermine",
       {{"TransID", "v1", Plain},
        {"UserCode", "v2", Plain},
        {"LoginType", "v3", Plain},
        {"UserArea", "v4", Plain}}},
      {"getVELKSearchGoods",
       "VELKSearchGoods",
       {{"KeyWord", "v1", Plain},
        {"PageIndex", "v2", Integer},
        {"PageSize", "v3", Integer},
        {"StartCent", "v4", Integer},
        {"EndCent", "v5", Integer}}},
      {"getVELKSecondDetermine",
       "VELKSecondDetermine",
       {{"OrderNum", "v5", Plain},
        {"DetermineCode", "v6", Plain},
        {"TransID", "v1", Plain},
        {"UserCode", "v2", Plain},
        {"LoginType", "v3", Plain},
        {"UserArea", "v4", Plain}}},
      {"getVELKSafetyCertification",
       "VELKSafetyCertification",
       {{"account", "v1", Plain},
        {"cityCode", "v2", Plain},
        {"typeCode", "v3", Plain},
        {"token", "v4", Plain},
        {"MobileSn", "", DeviceIdentifier}}},
      {"getVELKTopByWeek",
       "VELKTopByWeek",
       {{"CateyId", "v1", Integer}, {"PageIndex", "v2", Integer}, {"PageSize", "v3", Integer}}},
      {"getVELKRedeemCalls",
       "VELKRedeemCalls",
       {{"OrderNum", "v1", Plain},
        {"UserCode", "v2", Plain},
        {"UserArea", "v3", Plain},
        {"LoginType", "v4", Integer},
        {"ChargeType", "v5", Integer}}},
      {"getVELKBusinessExchange",
       "VELKBusinessExchange",
       {{"OrderNum", "v1", Plain},
        {"UserCode", "v2", Plain},
        {"UserArea", "v3", Plain},
        {"LoginType", "v4", Integer}}},
      {"getVELKGetHotGoodsListByPoint",
       "VELKGetHotGoodsListByPoint",
       {{"CateyID", "v1", Integer},
        {"PageIndex", "v2", Integer},
        {"PageSize", "v3", Integer},
        {"Point", "v4", Integer}}},
      {"getVELKUpdateOrderState", "VELKUpdateOrderState", {{"OrderNum", "v1", Plain}}},
      {"getVELKUpdateOrderStateToReconciliation",
       "VELKUpdateOrderStateToReconciliation",
       {{"OrderNum", "v1", Plain},
        {"OrderAmount", "v2", Plain},
        {"OrdereqTranseq", "v3", Plain},
        {"Uptranseq", "v4", Plain},
        {"TranDate", "v5", Plain}}},
      {"getVELKRedeemExCard",
       "VELKRedeemExCard",
       {{"OrderNum", "v1", Plain},
        {"UserCode", "v2", Plain},
        {"UserArea", "v3", Plain},
        {"LoginType", "v4", Plain},
        {"ChargeNumber", "v5", Plain}}},
      {"getVELKGetGoodsAlbum", "VELKGetGoodsAlbum", {{"GoodsID", "v1", Plain}}},
      {"getVELKAddUserFavorite",
       "VELKAddUserFavorite",
       {{"UserCode", "v1", Plain},
        {"UserArea", "v2", Plain},
        {"LoginType", "v3", Plain},
        {"GoodsID", "v4", Plain},
        {"BSSID", "v5", Plain}}},
      {"getVELKDeleteUserFavorite", "VELKDeleteUserFavorite", {{"FavoreitesID", "v1", Integer}}},
      {"getVELKGetUserFavorite",
       "VELKGetUserFavorite",
       {{"UserCode", "v1", Plain},
        {"AreaCode", "v2", Plain},
        {"LoginType", "v3", Plain},
        {"CategoryID", "v4", Plain},
        {"PageIndex", "v5", Integer},
        {"PageSize", "v6", Integer}}},
      {"getVELKCommitOrderForMultigoods",
       "VELKCommitOrderForMultigoods",
       {{"UserCode", "v2", Plain},
        {"UserArea", "v3", Plain},
        {"LoginType", "v4", Plain},
        {"DeliveryId", "v5", Integer},
        {"Remark", "v6", Plain},
        {"Cent", "v7", Integer},
        {"Cash", "v8", Plain},
        {"array", "v1", Goods}}},
  };
  return table;
}

// Builds the content of one request. The rows decide what is sent: an option that no row names is
// ignored, and the caller's dictionary is only read.
base::DictionaryRef NetWorkRequest::parameters(const Operation& operation,
                                               const base::Dictionary& options,
                                               const std::string& deviceIdentifier) {
  // An operation without fields, such as getVELKGetAreaInfoList, yields a null reference and not
  // an empty dictionary, so the caller has to expect null.
  if (operation.fields.empty()) return nullptr;
  base::DictionaryRef p = base::Dictionary::make();
  // No row is skipped when its option is missing; the helper decides what takes its place.
  // booleanOption() gives false, goodsOption() an empty array and listOption() a null reference.
  for (const Field& field : operation.fields) {
    switch (field.conversion) {
      case Conversion::Plain:
        // The value keeps the type it has in the options, so a number stays a number and a string
        // stays a string.
        p->set(field.key, optionValue(options, field.option));
        break;
      case Conversion::Integer:
        p->set(field.key, Value(integerOption(options, field.option)));
        break;
      case Conversion::Boolean:
        p->set(field.key, Value(booleanOption(options, field.option)));
        break;
      case Conversion::List:
        p->set(field.key, Value(listOption(options, field.option)));
        break;
      case Conversion::Goods:
        p->set(field.key, Value(goodsOption(options, field.option)));
        break;
      case Conversion::DeviceIdentifier:
        // The identifier comes from the argument. The row's option name is not read, so the
        // options cannot set this key.
        p->set(field.key, Value(deviceIdentifier));
        break;
    }
  }
  return p;
}

// Registers first and sends second. The request's name doubles as the notification name, so the
// two have to stay the same string.
void NetWorkRequest::sendRequest(NetworkManager& manager, std::string_view name,
                                 const base::DictionaryRef& content,
                                 std::shared_ptr<NetWorkResponse> response, const void* observer,
                                 platform::NotificationCenter::Callback selector) {
  platform::NotificationCenter& center = manager.notificationCenter();
  // Removing the old registration keeps a repeated request from adding a second one for the same
  // observer and name. Registrations are matched by name and not by request, so the new selector
  // also replaces the old one while an earlier request of that name is still under way.
  center.removeObserver(observer, name, nullptr);
  center.addObserver(observer, name, nullptr, std::move(selector));
  // Sending comes last so that the observer is already in place should a notification be posted
  // before this call returns.
  manager.sendRequest(name, content, std::move(response));
}

Value NetWorkRequest::optionValue(const base::Dictionary& options, std::string_view key) {
  return options.get(key);
}

int64_t NetWorkRequest::integerOption(const base::Dictionary& options, std::string_view key) {
  return options.get(key).intValue();
}

// Only the exact string "true" counts. A real boolean, "TRUE", "1", a number or a missing option
// all give false.
bool NetWorkRequest::booleanOption(const base::Dictionary& options, std::string_view key) {
  const Value* v = options.find(key);
  return v != nullptr && v->isString() && *v->asString() == "true";
}

// Splits a comma-separated string into an array of strings, without trimming or converting the
// pieces. "12,,7" gives "12", "" and "7", a trailing comma adds an empty last piece, and an empty
// string gives one empty piece.
base::ArrayRef NetWorkRequest::listOption(const base::Dictionary& options, std::string_view key) {
  // The value is held in a local because text is only a view of its characters and must stay valid
  // through the loop.
  Value v = options.get(key);
  std::optional<std::string_view> text = v.asString();
  // Anything but a string, a missing option included, gives null, so it can be told apart from an
  // empty string.
  if (!text) return nullptr;
  base::ArrayRef pieces = base::Array::make();
  size_t start = 0;
  for (;;) {
    size_t comma = text->find(',', start);
    // For the last piece comma is npos, and npos - start is at least as long as what remains, so
    // substr() takes the rest.
    pieces->append(Value(text->substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals the text's length, which find() and substr() both
    // accept.
    start = comma + 1;
  }
  return pieces;
}

base::ArrayRef NetWorkRequest::goodsOption(const base::Dictionary& options, std::string_view key) {
  base::ArrayRef goods = base::Array::make();
  base::ArrayRef lines = options.get(key).asArray();
  // A missing option or one that is no array gives an empty array, unlike the null of
  // listOption().
  if (!lines) return goods;
  for (const Value& element : *lines) {
    base::DictionaryRef line = element.asDictionary();
    // An element that is no dictionary is read as an empty one, so the result keeps one entry for
    // each input element, in the same order.
    if (!line) line = base::Dictionary::make();
    // The nested options have names of their own: {"vv1":"88","vv2":"3","vv3":2} becomes
    // {"GoodsID":"88","BSSID":"3","GoodCount":2}. The first two keep their type, and the count is
    // converted to an integer.
    goods->append(Value(getOndGoods(optionValue(*line, "vv1"), optionValue(*line, "vv2"),
                                    integerOption(*line, "vv3"))));
  }
  return goods;
}

base::DictionaryRef NetWorkRequest::getOndGoods(const Value& goodsID, const Value& bssid,
                                                int64_t goodCount) {
  // The count's key is GoodCount here but GoodsCount in the row of getVELKCommitOrder, so the two
  // requests cannot share one key name.
  return base::Dictionary::make(
      {{"GoodsID", goodsID}, {"BSSID", bssid}, {"GoodCount", Value(goodCount)}});
}

}  // namespace portico::services::mall
