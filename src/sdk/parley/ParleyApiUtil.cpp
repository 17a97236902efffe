#include "sdk/parley/ParleyApiUtil.h"

#include <cstdlib>

#include "platform/device/DeviceProfile.h"
#include "platform/storage/PropertyList.h"

namespace portico::sdk::parley {

ParleyApiUtil::ParleyApiUtil(const platform::DeviceProfile& device)
    : iOS7plus_(std::strtod(device.systemVersion().c_str(), nullptr) > 6.9),
      twoX_(device.screenScale() == 2.0) {}

base::Value ParleyApiUtil::propertyListFromData(const std::optional<base::Bytes>& data) {
  if (!data) return base::Value();
  auto parsed = platform::PropertyList::read(*data);
  return parsed.ok() ? *parsed : base::Value();
}

std::optional<base::Bytes> ParleyApiUtil::dataFromPropertyList(const base::Value& object) {
  if (object.isNull()) return std::nullopt;
  auto data = platform::PropertyList::write(object, platform::PropertyListFormat::Binary);
  if (!data.ok()) return std::nullopt;
  return *data;
}

}  // namespace portico::sdk::parley
