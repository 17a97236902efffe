#pragma once

#include <chrono>
#include <optional>

#include "platform/media/gstreamer/AudioPipeline.h"
#include "platform/media/gstreamer/PipelineCalls.h"

namespace portico::testing {

// Gives the media pipelines of a test the time a loaded machine may take: while this lives, a
// playing sound is found standing still, and a call on a pipeline unanswered, only after `wait`
// (a pipeline or a sound server that is late by the application's few seconds is no fault of
// theirs; the default is still short of the tests' waits, so that a pipeline that really stops
// answering is found out within them). The application's limits come back when it goes. Main
// (test) thread only.
class PatientPipelines {
 public:
  static constexpr std::chrono::milliseconds kWait{20'000};

  explicit PatientPipelines(std::chrono::milliseconds wait = kWait) : wait_(wait) { usePatient(); }
  ~PatientPipelines() { useTheApplications(); }
  PatientPipelines(const PatientPipelines&) = delete;
  PatientPipelines& operator=(const PatientPipelines&) = delete;

  // From now on, the limits of this object; the application's own (for a test of the limits).
  void usePatient() const { set(wait_); }
  static void useTheApplications() { set(std::nullopt); }

 private:
  static void set(std::optional<std::chrono::milliseconds> limit) {
    platform::gst::AudioPipeline::setStallLimit(limit);
    platform::gst::setAnswerLimit(limit);
  }

  std::chrono::milliseconds wait_;
};

}  // namespace portico::testing
