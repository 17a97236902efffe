#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Geometry.h"
#include "platform/media/ImagePicker.h"

namespace portico::platform {
class PopoverController;
}

namespace portico::plugins {

// The camera plug-in's image picker: the platform picker carrying the options of the request in
// flight. Use make(). Main thread only.
class CameraPicker : public platform::ImagePicker {
 public:
  static std::shared_ptr<CameraPicker> make(platform::ImagePickerSources sources);
  ~CameraPicker() override;

  // Redraw the picture upright before encoding.
  bool correctOrientation() const { return correctOrientation_; }
  void setCorrectOrientation(bool v) { correctOrientation_ = v; }
  // Also store the picture in the photo album.
  bool saveToPhotoAlbum() const { return saveToPhotoAlbum_; }
  void setSaveToPhotoAlbum(bool v) { saveToPhotoAlbum_ = v; }
  // 1: answer with a file URL; 0 and 2: answer with Base64 text.
  int32_t returnType() const { return returnType_; }
  void setReturnType(int32_t v) { returnType_ = v; }
  // 0: JPEG; 1: PNG.
  int32_t encodingType() const { return encodingType_; }
  void setEncodingType(int32_t v) { encodingType_ = v; }
  // JPEG quality in percent, 0 to 100.
  int64_t quality() const { return quality_; }
  void setQuality(int64_t v) { quality_ = v; }
  // Kept for the page's form uploads; nothing here sets or reads it.
  const std::string& postUrl() const { return postUrl_; }
  void setPostUrl(std::string v) { postUrl_ = std::move(v); }
  // The page's callback id of the request.
  const std::string& callbackId() const { return callbackId_; }
  void setCallbackId(std::string v) { callbackId_ = std::move(v); }
  // The popover showing this picker on a tablet, or null.
  const std::shared_ptr<platform::PopoverController>& popoverController() const {
    return popoverController_;
  }
  void setPopoverController(std::shared_ptr<platform::PopoverController> v);
  // The wanted picture size in points; (0, 0) for no scaling.
  platform::Size targetSize() const { return targetSize_; }
  void setTargetSize(platform::Size v) { targetSize_ = v; }

 private:
  CameraPicker() = default;

  bool correctOrientation_ = false;
  bool saveToPhotoAlbum_ = false;
  int32_t returnType_ = 0;
  int32_t encodingType_ = 0;
  int64_t quality_ = 0;
  std::string postUrl_;
  std::string callbackId_;
  std::shared_ptr<platform::PopoverController> popoverController_;
  platform::Size targetSize_;
};

}  // namespace portico::plugins
