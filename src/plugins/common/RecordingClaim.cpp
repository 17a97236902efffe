#include "plugins/common/RecordingClaim.h"

namespace portico::plugins {
namespace {

bool held = false;  // main thread only, like every recorder

}  // namespace

std::unique_ptr<RecordingClaim> RecordingClaim::take() {
  if (held) return nullptr;
  held = true;
  return std::unique_ptr<RecordingClaim>(new RecordingClaim());
}

RecordingClaim::~RecordingClaim() { held = false; }

}  // namespace portico::plugins
