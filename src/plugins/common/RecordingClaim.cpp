#include "plugins/common/RecordingClaim.h"

namespace portico::plugins {
namespace {

// The process has one sound input, which every recording plug-in records from, so the claim on it
// is the process's. Main thread only, like every recorder.
bool held = false;

}  // namespace

std::unique_ptr<RecordingClaim> RecordingClaim::take() {
  if (held) return nullptr;
  held = true;
  return std::unique_ptr<RecordingClaim>(new RecordingClaim());
}

RecordingClaim::~RecordingClaim() { held = false; }

}  // namespace portico::plugins
