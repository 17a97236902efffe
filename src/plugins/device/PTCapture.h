#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/media/Image.h"
#include "platform/media/ImagePicker.h"
#include "platform/runloop/WeakFactory.h"
#include "plugins/device/AudioRecorderViewController.h"

namespace portico::plugins {

class PTImagePicker;

// Media capture for the pages, after the W3C Media Capture API (service "com.portico.capture"):
// take a picture or a movie with the camera picker, list the capture modes, and read format
// details of a media file. Captured media are written to, or left in, tmp and described as
// media-file records {name, fullPath, type, size, lastModifiedDate} cast by the page's
// "navigator.device.capture._castMediaFile". Errors are {"code": n} with status 1: 0 internal,
// 1 busy, 2 invalid argument, 3 no media, 20 not supported. Answers are evaluated at once in the
// web view. A screen (the recording screen, the camera picker) belongs to the document whose call
// opened it, the last one for the picker: it closes with that document, as cancelled (a recording
// under way ends, its file completed with what it holds; the answer reaches no document). Main
// thread only.
class PTCapture : public container::PTPlugin, public AudioCaptureHost {
 public:
  explicit PTCapture(const container::PluginContext& context);
  ~PTCapture() override;

  // Page actions; each takes the callback id off the front of `arguments` (getMediaModes
  // neither reads it nor answers it).
  void captureAudio(base::Array& arguments, base::Dictionary& options);
  void captureImage(base::Array& arguments, base::Dictionary& options);
  void captureVideo(base::Array& arguments, base::Dictionary& options);
  void getMediaModes(base::Array& arguments, base::Dictionary& options);
  void getFormatData(base::Array& arguments, base::Dictionary& options);

  // The picker's delegate.
  void imagePickerControllerDidFinishPickingMediaWithInfo(platform::ImagePicker& picker,
                                                          const platform::ImagePickerInfo& info);
  void imagePickerControllerDidFinishPickingImage(platform::ImagePicker& picker,
                                                  const platform::Image& image);
  void imagePickerControllerDidCancel(platform::ImagePicker& picker);

  // The media-file record answered for a captured picture: stored in the photo album, encoded
  // (PNG for "image/png", else JPEG at 0.5) and written to tmp as the next "photo_NNN.png" or
  // "photo_NNN.jpg"; null when it could not be encoded or written.
  base::DictionaryRef processImage(const platform::Image& picture,
                                   const std::optional<std::string>& type);
  // The media-file record answered for a captured movie left at `path`.
  base::DictionaryRef processVideo(const std::string& path);
  // The media-file record of the file at `path`; without `type`, the file plug-in's MIME type
  // for the path, else null. Null when `path` is no UTF-8 (the page would get another path).
  base::DictionaryRef getMediaDictionaryFromPath(const std::string& path,
                                                 const std::optional<std::string>& type);

  // True while the audio recording screen is shown.
  bool inUse() const { return inUse_; }
  void setInUse(bool inUse) override;

  // What the audio recording screen asks of the plug-in.
  base::DictionaryRef mediaDictionaryFromPath(const std::string& path,
                                              const std::string& type) override {
    return getMediaDictionaryFromPath(path, type);
  }
  void answerCapture(std::string_view callbackId, const container::PluginResult& result,
                     container::AnswerKind kind) override {
    answerCall(callbackId, result, kind, container::Answer::Now);
  }
  std::shared_ptr<platform::ViewController> captureViewController() const override {
    return appViewController();
  }

  // The camera picker (kept between picture requests; made anew for each movie).
  const std::shared_ptr<PTImagePicker>& pickerController() const { return pickerController_; }

 private:
  platform::ImagePickerSources sources() const;
  std::optional<std::string> mimeTypeFromFilePlugin(const std::string& path);
  std::shared_ptr<PTImagePicker> newPicker();
  // Presents the picker for the running action's call, whose document it closes with.
  void present(const std::shared_ptr<PTImagePicker>& picker);
  // Answers `callbackId` with the error object {"code": code}, or with the one-record array
  // cast to media files.
  void answerError(int32_t code, const std::string& callbackId);
  void answerRecord(base::DictionaryRef record, const std::string& callbackId);

  std::shared_ptr<PTImagePicker> pickerController_;
  container::DocumentTie pickerTie_;  // closes the picker with the document of its request
  std::weak_ptr<AudioRecorderViewController> audioScreen_;  // the recording screen, while shown
  container::DocumentTie audioScreenTie_;  // closes it with the document that opened it
  bool inUse_ = false;
  // The picker's delegate holds weak references from here, to know the plug-in is still alive.
  platform::WeakFactory<PTCapture> alive_{this};  // last: goes first
};

}  // namespace portico::plugins
