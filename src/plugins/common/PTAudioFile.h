#pragma once

#include <memory>
#include <string>

#include "platform/media/AudioPlayer.h"
#include "platform/media/AudioRecorder.h"

namespace portico::plugins {

// One sound file the plug-ins work with: its source as the page gave it, its resolved URL, the
// player opened on it and the recorder recording into it. A plain record: a fresh one holds
// nothing. Main thread only.
class PTAudioFile {
 public:
  const std::string& resourcePath() const { return resourcePath_; }
  void setResourcePath(std::string v) { resourcePath_ = std::move(v); }
  const std::string& resourceURL() const { return resourceURL_; }
  void setResourceURL(std::string v) { resourceURL_ = std::move(v); }
  const std::shared_ptr<platform::AudioPlayer>& player() const { return player_; }
  void setPlayer(std::shared_ptr<platform::AudioPlayer> v) { player_ = std::move(v); }
  const std::shared_ptr<platform::AudioRecorder>& recorder() const { return recorder_; }
  void setRecorder(std::shared_ptr<platform::AudioRecorder> v) { recorder_ = std::move(v); }

 private:
  std::string resourcePath_;
  std::string resourceURL_;
  std::shared_ptr<platform::AudioPlayer> player_;
  std::shared_ptr<platform::AudioRecorder> recorder_;
};

}  // namespace portico::plugins
