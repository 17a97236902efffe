#pragma once

#include <optional>

#include "base/Value.h"

namespace portico::platform {
class DeviceProfile;
}

namespace portico::sdk::parley {

// The Parley SDK's reading of the device and its property-list helpers. Immutable after
// creation; thread-safe.
class ParleyApiUtil {
 public:
  explicit ParleyApiUtil(const platform::DeviceProfile& device);

  // True when the system version's leading number is greater than 6.9 (7.0 and later).
  bool isiOS7plus() const { return iOS7plus_; }
  // True when the main screen's scale is exactly 2.0.
  bool is2xScreen() const { return twoX_; }

  // The property list in `data`; null when there is none or it does not parse.
  static base::Value propertyListFromData(const std::optional<base::Bytes>& data);
  // `object` as a binary property list; empty for null or what cannot be serialized.
  static std::optional<base::Bytes> dataFromPropertyList(const base::Value& object);

 private:
  bool iOS7plus_;
  bool twoX_;
};

}  // namespace portico::sdk::parley
