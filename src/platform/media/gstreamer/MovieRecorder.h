#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/Result.h"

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
// source that is not live is paced to the clock. stop() sends the end of the streams; the muxer
// then completes the file and `done` is called once, with an empty text, or earlier with the reason
// of a failure. `done` runs on a GStreamer thread (on the owner's, for a pipeline that does not
// answer). Destroying the recorder stops the pipeline at once (an unfinished file stays unfinished)
// and waits until `done` no longer runs. The owner waits on the pipeline's elements a bounded time
// (see gst::callWithin()), as for sounds: a recording that does not answer fails and is left
// behind. Thread rule: one owner thread.
class MovieRecorder {
 public:
  using Done = std::function<void(const std::string& failure)>;
  static base::Result<std::unique_ptr<MovieRecorder>> start(const VideoSource& source,
                                                            const std::string& soundInput,
                                                            const std::filesystem::path& path,
                                                            Done done);
  ~MovieRecorder();
  MovieRecorder(const MovieRecorder&) = delete;
  MovieRecorder& operator=(const MovieRecorder&) = delete;

  void stop();

  struct State;

 private:
  explicit MovieRecorder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace portico::platform
