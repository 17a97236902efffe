#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/PageDocuments.h"
#include "platform/device/LocationManager.h"

namespace portico::plugins {

// One compass request: the callback id it is answered with and who made it.
struct HeadingRequest {
  std::string callbackId;
  container::Caller caller;
};

// The state of the compass requests of the geolocation plug-in while any is open. A plain
// record: a fresh one holds zeros and nothing. Main thread only.
class PTHeadingData {
 public:
  // 0 stopped, 1 starting (updates asked for, no heading yet), 2 running (a heading arrived),
  // 3 failed (the platform reported a heading failure).
  uint64_t headingStatus() const { return headingStatus_; }
  void setHeadingStatus(uint64_t status) { headingStatus_ = status; }
  // Set when a one-shot request carried the option "repeats".
  bool headingRepeats() const { return headingRepeats_; }
  void setHeadingRepeats(bool repeats) { headingRepeats_ = repeats; }
  // The last heading the platform gave.
  const std::optional<platform::HeadingReading>& headingInfo() const { return headingInfo_; }
  void setHeadingInfo(std::optional<platform::HeadingReading> info) { headingInfo_ = info; }
  // The one-shot requests waiting for the first heading.
  std::vector<HeadingRequest>& headingCallbacks() { return headingCallbacks_; }
  // The one heading watch (despite its name, no number), if any.
  const std::optional<HeadingRequest>& headingFilter() const { return headingFilter_; }
  void setHeadingFilter(std::optional<HeadingRequest> watch) { headingFilter_ = std::move(watch); }

 private:
  uint64_t headingStatus_ = 0;
  bool headingRepeats_ = false;
  std::optional<platform::HeadingReading> headingInfo_;
  std::vector<HeadingRequest> headingCallbacks_;
  std::optional<HeadingRequest> headingFilter_;
};

}  // namespace portico::plugins
