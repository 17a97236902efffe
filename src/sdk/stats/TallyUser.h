#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace portico::sdk::stats {

// The device's statistics user: its id, its user type (TallyHelper::getUser), the application
// version it was last classified with and when. Kept in the store's `user` table. Value type.
struct TallyUser {
  std::string uid;
  int32_t userType = 0;
  std::string appVer;
  uint32_t tagTime = 0;  // seconds since 1970
};

// One call of a network interface, reported by Tally::reportAppMonitorStat. Value type; the
// monitor event holds it shared, because encoding raises a `sampling` of 0 to 1 on the stat.
struct TallyAppMonitorStat {
  std::optional<std::string> interface;  // required for a report
  uint32_t requestPackageSize = 0;
  uint32_t responsePackageSize = 0;
  uint64_t consumedMilliseconds = 0;
  int32_t returnCode = 0;
  int32_t resultType = 0;
  uint32_t sampling = 0;  // 0 is reported as 1
};

}  // namespace portico::sdk::stats
