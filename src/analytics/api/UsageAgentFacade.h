#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace portico::analytics {

// The usage-analytics agent's contract with the rest of the application: started at launch, told
// about page visits and the pages' analytics events. The analytics module supplies the real agent
// (installed by the application's launcher); until it is installed the application runs without
// it. Header only. Main thread only (the agent does its own work on its threads).
class UsageAgentFacade {
 public:
  virtual ~UsageAgentFacade() = default;

  // Starts the shared agent with the application key, the report policy (the application passes
  // 0) and the analytics server's base URL (ending in "index.php?").
  virtual void startWithAppKey(std::string_view appKey, int reportPolicy,
                               std::string_view serverURL) = 0;
  // Records a visit of `page` (percent-escaped page text).
  virtual void tracePage(std::string_view page) = 0;
  // Records one event with count 1.
  virtual void postEvent(std::string_view eventId) = 0;
  // Records one event with the count `acc`.
  virtual void postEvent(std::string_view eventId, int64_t acc) = 0;
  // Records one event whose JSON payload is `json` with its percent escapes removed.
  virtual void postEventJSON(std::string_view eventId, std::string_view json) = 0;
  // Binds the user's identifier: later device data and uploads carry it. No identifier unbinds
  // the user (the stored one is removed). True once the change is stored; false (logged) when it
  // could not be written, and then it holds for this run only.
  virtual bool bindUserIdentifier(std::optional<std::string_view> userId) = 0;
};

}  // namespace portico::analytics
