#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "platform/storage/KeyedCoding.h"

namespace portico::platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace portico::platform

namespace portico::analytics {

// The analytics agent's records and the server's replies. They are plain values: every field is
// public and read or stored as it stands (a null text is an empty optional, kept distinct from the
// empty text). The five records archive themselves with their field names as keys, in the orders
// the stored archives use; `Event::acc` is archived as a signed 32-bit integer. Thread rule: as
// any value; an object is used by one thread at a time.

using Text = std::optional<std::string>;

// A text as a value of a record sent to the server: the text, or null when it is absent.
base::Value textValue(const Text& value);

// One custom event.
struct Event final : platform::Codable {
  Text event_id;
  Text time;  // "yyyy-MM-dd HH:mm:ss", local time
  Text activity;
  Text label;  // "" when there is none
  int64_t acc = 0;
  Text version;
  Text json;  // the attachment; "" when there is none

  std::string codingClassName() const override { return "Event"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const;
  static std::shared_ptr<Event> initWithCoder(platform::KeyedUnarchiver& coder);
};

// Tags of a device.
struct Tag final : platform::Codable {
  Text tags;
  Text deviceid;
  Text productkey;

  std::string codingClassName() const override { return "Tag"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const;
  static std::shared_ptr<Tag> initWithCoder(platform::KeyedUnarchiver& coder);
};

// One crash report.
struct ErrorLog final : platform::Codable {
  Text stackTrace;
  Text time;
  Text activity;
  Text appkey;
  Text osVersion;
  Text deviceID;
  Text version;

  std::string codingClassName() const override { return "ErrorLog"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const;
  static std::shared_ptr<ErrorLog> initWithCoder(platform::KeyedUnarchiver& coder);
};

// One snapshot of the device and the application.
struct ClientData final : platform::Codable {
  Text platform;
  Text os_version;
  Text language;
  Text resolution;  // "%.fx%.f" pixels
  Text deviceid;
  Text mccmnc;
  Text version;
  Text network;  // "WIFI" or "2G/3G"
  Text devicename;
  Text modulename;
  Text time;
  Text isjailbroken;  // "1" or "0"
  Text userid;

  std::string codingClassName() const override { return "ClientData"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const;
  static std::shared_ptr<ClientData> initWithCoder(platform::KeyedUnarchiver& coder);
};

// One page visit.
struct ActivityLog final : platform::Codable {
  Text sessionMils;
  Text startMils;  // a date text, despite the name
  Text endMils;    // a date text, despite the name
  Text duration;   // milliseconds, "%f"
  Text activity;
  Text version;

  std::string codingClassName() const override { return "ActivityLog"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const;
  static std::shared_ptr<ActivityLog> initWithCoder(platform::KeyedUnarchiver& coder);
};

// The code and message of a server reply; negative codes are local failures.
struct CommonReturn {
  int32_t flag = 0;
  base::Value msg;  // as parsed; null when absent
};

struct CheckUpdateReturn : CommonReturn {
  base::Value description;
  base::Value time;
  base::Value fileurl;
  base::Value forceUpdate;
  base::Value version;
};

struct ConfigPreference : CommonReturn {
  base::Value autogetlocation;
  base::Value Updateonlywifi;
  base::Value sessionmillis;
  base::Value reportpolicy;
};

// About the bytes `record` (one of the five) takes in an archive: its texts and a share for the
// keys, class and references around them. Errs on the large side; 0 for another class.
size_t usageRecordSize(const platform::Codable& record);

// The classes of the five records, for the agent's archives.
const platform::CodingRegistry& usageCodingRegistry();
// Their names, the allow-list for unarchiving.
const std::vector<std::string>& usageCodingClassNames();

}  // namespace portico::analytics
