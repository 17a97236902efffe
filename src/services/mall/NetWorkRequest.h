#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "platform/notification/NotificationCenter.h"

namespace portico::services::mall {

class NetworkManager;
class NetWorkResponse;

// The operations of the points-mall service as the client calls them: the entry point that sends
// one, the table of operations (the page's action, the service's operation and how each wire key
// is made from the page's options) and the conversions the shop applies to page options. The
// wire keys are the service's, letter for letter. Class methods only; main thread only.
class NetWorkRequest {
 public:
  NetWorkRequest() = delete;

  // How one page option becomes one parameter.
  enum class Conversion {
    Plain,             // optionValue
    Integer,           // integerOption
    Boolean,           // booleanOption
    List,              // listOption
    Goods,             // goodsOption
    DeviceIdentifier,  // the shop's device identifier; no option is read
  };

  // One parameter: its wire key, the page option it is made from and how.
  struct Field {
    std::string_view key;
    std::string_view option;
    Conversion conversion;
  };

  // One service operation. The parameters are sent in the order of `fields`; an operation
  // without fields sends no parameter object ("content" is sent as "").
  struct Operation {
    std::string_view action;  // the shop plug-in's action
    std::string_view name;    // the service's operation
    std::vector<Field> fields;
  };

  // Every operation, in the service's catalogue order.
  static const std::vector<Operation>& operations();

  // The parameter object of `operation` made from the page's `options` (null for an operation
  // without parameters); `deviceIdentifier` fills a DeviceIdentifier field. Touches no other state.
  static base::DictionaryRef parameters(const Operation& operation, const base::Dictionary& options,
                                        const std::string& deviceIdentifier);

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
};

}  // namespace portico::services::mall
