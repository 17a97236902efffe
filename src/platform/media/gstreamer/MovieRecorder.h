#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/Result.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {

class VideoSource;

// How this machine records movies: the encoders and the muxer found among GStreamer's elements.
struct MovieFormat {
  // gst-launch-1.0 style chains from raw video and from raw sound to what the muxer takes.
  std::string video;
  std::string audio;
  // Shown in the log: "H.264 and AAC in QuickTime", "motion JPEG and PCM in QuickTime".
  std::string name;
};

// H.264 (x264enc) with AAC (avenc_aac, fdkaacenc or voaacenc) where they are installed, else
// motion JPEG (jpegenc) with 16-bit PCM; both in a QuickTime file (qtmux). None when even the
// fallback's elements are missing. Looked up once per process; thread-safe.
const MovieFormat* movieFormat();

// One recording: `source`'s video and the sound of `soundInput` (a gst-launch description, as
// gst::audioSourceDescription() answers it) encoded as movieFormat() says into a QuickTime file. A
// source that is not live is paced to the clock. stop() sends the end of the streams; once the
// muxer has completed the file the pipeline is stopped (the file closed), and then `done` is
// called once, with an empty text; or earlier with the reason of a failure. `done` runs on the
// owner's loop (never inside a call of the recorder) and may destroy the recorder. Destroying the
// recorder stops the pipeline (an unfinished file stays unfinished); `done` is not called after
// that. The owner never waits on the pipeline's elements: its start, its end and its stop are made
// on the media pipelines' worker (gst::PipelineCaller), as for sounds; a recording that does not
// answer within gst::kAnswerLimit fails and is left behind. Thread rule: one owner thread, the
// loop's.
class MovieRecorder {
 public:
  using Done = std::function<void(const std::string& failure)>;
  // Builds the pipeline and asks the worker to start it; answers at once. A pipeline that does
  // not start fails through `done`.
  static base::Result<std::unique_ptr<MovieRecorder>> start(const VideoSource& source,
                                                            const std::string& soundInput,
                                                            const std::filesystem::path& path,
                                                            std::shared_ptr<RunLoop> loop,
                                                            Done done);
  ~MovieRecorder();
  MovieRecorder(const MovieRecorder&) = delete;
  MovieRecorder& operator=(const MovieRecorder&) = delete;

  void stop();

  struct Impl;

 private:
  explicit MovieRecorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace portico::platform
