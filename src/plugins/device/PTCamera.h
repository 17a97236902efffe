#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/Geometry.h"
#include "platform/media/Image.h"
#include "platform/media/ImagePicker.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {
class PopoverController;
namespace net {
class URL;
}
}  // namespace portico::platform

namespace portico::plugins {

class CameraPicker;

// Lets the page take a picture with the camera or pick a picture or movie from the photo library
// or the saved-photos album (service "com.portico.camera", action getPicture), optionally scaled
// and cropped to a target size, drawn upright and stored in the photo album, and answers with the
// picture's Base64 text or the file URL of a numbered file in tmp ("photo_001.jpg", ...). The
// picker is presented modally over appViewController(), or in a popover on a tablet for the
// library sources. One request at a time: the plug-in holds the picker of the request in flight
// and drops it when the request ends; a later request takes it over. The picker closes with the
// document of its request, as its Cancel would (the answer reaches no document). Answers are
// evaluated at once in the web view; errors carry status 1 and a message ("no camera available",
// "no image selected", or what failed). Main thread only.
class PTCamera : public container::PTPlugin {
 public:
  explicit PTCamera(const container::PluginContext& context);
  ~PTCamera() override;

  // Page action: arguments [callback id]; options sourceType, allowEdit, targetWidth,
  // targetHeight, mediaType, correctOrientation, saveToPhotoAlbum, encodingType, quality,
  // destinationType.
  void getPicture(base::Array& arguments, base::Dictionary& options);

  // The picker's delegate: the user picked a file, or an image (with an info holding only it as
  // the original), or cancelled; the user closed the popover by touching outside it.
  void imagePickerControllerDidFinishPickingMediaWithInfo(platform::ImagePicker& picker,
                                                          const platform::ImagePickerInfo& info);
  void imagePickerControllerDidFinishPickingImage(platform::ImagePicker& picker,
                                                  const platform::Image& image);
  void imagePickerControllerDidCancel(platform::ImagePicker& picker);
  void popoverControllerDidDismissPopover(platform::PopoverController& popover);

  // True on a tablet (the popover exists here; a device that cannot tell counts as a phone).
  bool popoverSupported() const;
  // The picture scaled to fill `size` and cropped evenly (see Image::scaledAndCropped).
  static base::Result<platform::Image> imageByScalingAndCroppingForSize(
      const platform::Image& image, platform::Size size);
  // The picture drawn upright for the camera's orientations (see Image::drawnUpright).
  static platform::Image imageCorrectedForCaptureOrientation(const platform::Image& image);

  // Uploads the PNG form of `image` to `url` as the one part "upload" of a multipart form named
  // `filename`, synchronously; the answer and any failure are dropped.
  void postImage(const platform::Image& image, std::string_view filename,
                 const platform::net::URL& url);
  // The body postImage() sends (the part, then the closing delimiter).
  static std::string postImageBody(const base::Bytes& png, std::string_view filename);

  // The picker of the request in flight; null between requests.
  const std::shared_ptr<CameraPicker>& pickerController() const { return pickerController_; }

 private:
  platform::ImagePickerSources sources() const;
  // Ends the request: the held picker loses its delegate and is dropped.
  void dropPicker();
  // The document of the request has ended: the picker closes as its Cancel would.
  void cancelWithDocument();
  // Evaluates `result` in the web view as the success or error callback of `callbackId`.
  void answer(bool success, const std::string& text, const std::string& callbackId);

  std::shared_ptr<CameraPicker> pickerController_;
  container::DocumentTie pickerTie_;  // closes the picker with the document of its request
  // The picker's delegate holds weak references from here, to know the plug-in is still alive.
  platform::WeakFactory<PTCamera> alive_{this};  // last: goes first
};

}  // namespace portico::plugins
