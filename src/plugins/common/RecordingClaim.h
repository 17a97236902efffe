#pragma once

#include <memory>

namespace portico::plugins {

// The one recording of the process. The media, audio-record and capture plug-ins each record from
// the same sound input; two recordings at once left one of the files without samples, so a
// recording holds this claim from its start until its recorder has finished, and a recording
// that cannot take it is refused at once with the plug-in's own error. Main thread only.
class RecordingClaim {
 public:
  // The reason a refused recording gives.
  static constexpr const char* kBusyReason = "Another recording is in progress.";

  // The claim, when no recording holds it; nothing otherwise.
  static std::unique_ptr<RecordingClaim> take();
  // Gives the claim back.
  ~RecordingClaim();
  RecordingClaim(const RecordingClaim&) = delete;
  RecordingClaim& operator=(const RecordingClaim&) = delete;

 private:
  RecordingClaim() = default;
};

}  // namespace portico::plugins
