/*
 * Serves the page's getPicture call: it shows a picker, then sends back the chosen picture or
 * movie. getPicture checks the source, loads the options into pickerController_ and presents it in
 * a popover or modally; the picker's delegate later leads to the finish or the cancel handler. The
 * finish handler saves, turns, scales and encodes in that order and answers the callback id kept
 * in the picker. Both handlers end in dropPicker, so a later request starts with a new picker.
 * postImage is separate: it uploads a picture as a multipart form.
 */
#include "plugins/device/PTCamera.h"

#include "container/Base64.h"
#include "container/Categories.h"
#include "container/ContainerLog.h"
#include "container/PluginResult.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/PhotoAlbum.h"
#include "platform/net/URL.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/PopoverController.h"
#include "platform/ui/ViewController.h"
#include "plugins/common/MultipartForm.h"
#include "plugins/common/NumberedTemporaryFile.h"
#include "plugins/device/CallerWatches.h"
#include "plugins/device/CameraPicker.h"

namespace portico::plugins {

using container::CommandStatus;
using container::PluginResult;
using platform::ImagePickerSourceType;

namespace {

// postImage names this boundary in the header and postImageBody writes it around the part, so both
// must use the same text.
constexpr const char* kBoundary = "----BOUNDARY_IS_I";
// Where the popover points, in points of the page's view.
constexpr platform::Rect kPopoverRect{{0, 32}, {320, 480}};

// The integer of option `key`, or `fallback` when absent.
int64_t intOption(const base::Dictionary& options, std::string_view key, int64_t fallback) {
  const base::Value* value = options.find(key);
  return value ? value->intValue() : fallback;
}

bool boolOption(const base::Dictionary& options, std::string_view key) {
  const base::Value* value = options.find(key);
  return value && value->boolValue();
}

}  // namespace

PTCamera::PTCamera(const container::PluginContext& context) : PTPlugin(context) {
  registerAction("getPicture", &PTCamera::getPicture);
}

PTCamera::~PTCamera() { dropPicker(); }

platform::ImagePickerSources PTCamera::sources() const {
  return platform::ImagePickerSources::of(context().platform);
}

bool PTCamera::popoverSupported() const {
  // With no device profile the result is false, and the picker is presented modally.
  const auto& device = context().platform.deviceProfile;
  return device && device->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad;
}

void PTCamera::answer(bool success, const std::string& text, const std::string& callbackId) {
  // The status is OK even for a failure; the answer kind below is what tells the two apart.
  PluginResult result = PluginResult::resultWithStatus(CommandStatus::OK, base::Value(text));
  answerCall(callbackId, result,
             success ? container::AnswerKind::Success : container::AnswerKind::Error,
             container::Answer::Now);
}

void PTCamera::getPicture(base::Array& arguments, base::Dictionary& options) {
  base::Value id = container::pop(arguments);
  const std::string callbackId(id.asString().value_or(""));
  const int64_t sourceNumber = intOption(options, "sourceType", 1);
  const platform::ImagePickerSources known = sources();
  const auto source = static_cast<ImagePickerSourceType>(sourceNumber);
  // The range is tested first, so isSourceTypeAvailable sees only 0, 1 or 2; a sourceType of 7 is
  // refused without asking it.
  if (sourceNumber < 0 || sourceNumber > 2 || !known.isSourceTypeAvailable(source)) {
    answer(false, "no camera available", callbackId);
    return;
  }
  const bool allowEdit = boolOption(options, "allowEdit");
  platform::Size targetSize;
  // Both sides must be given: targetWidth alone is ignored and the picture stays unscaled.
  if (options.contains("targetWidth") && options.contains("targetHeight")) {
    targetSize = {static_cast<float>(options.find("targetWidth")->doubleValue()),
                  static_cast<float>(options.find("targetHeight")->doubleValue())};
  }
  const int64_t mediaType = intOption(options, "mediaType", 0);
  if (callerEnded()) return;  // a document that has ended is shown nothing

  // A picker still held for an earlier request is reused. The refusals above come first, so a
  // refused call leaves that request's options untouched.
  if (!pickerController_) pickerController_ = CameraPicker::make(known);
  CameraPicker& picker = *pickerController_;
  // The callbacks capture this, so each first checks that the plug-in still exists; a report
  // arriving after its destruction does nothing.
  std::weak_ptr<PTCamera> alive = alive_.weak();
  picker.setDelegate({[this, alive](platform::ImagePicker& p, const platform::ImagePickerInfo& i) {
                        if (alive.lock()) imagePickerControllerDidFinishPickingMediaWithInfo(p, i);
                      },
                      [this, alive](platform::ImagePicker& p) {
                        if (alive.lock()) imagePickerControllerDidCancel(p);
                      }});
  picker.setSourceType(source);
  picker.setAllowsEditing(allowEdit);
  picker.setCallbackId(callbackId);
  picker.setTargetSize(targetSize);
  picker.setCorrectOrientation(boolOption(options, "correctOrientation"));
  picker.setSaveToPhotoAlbum(boolOption(options, "saveToPhotoAlbum"));
  // Anything but 0 selects PNG, so 5 is stored as 1.
  picker.setEncodingType(intOption(options, "encodingType", 0) == 0 ? 0 : 1);
  picker.setQuality(container::integerValueForKey(options, "quality", 100, {0, 100}));
  picker.setReturnType(
      static_cast<int32_t>(container::integerValueForKey(options, "destinationType", 0, {0, 2})));
  // The camera is limited to still pictures, whatever mediaType says; for the other sources 1
  // means movies, 2 whatever the source offers, and other numbers pictures.
  if (source == ImagePickerSourceType::Camera) {
    picker.setMediaTypes({platform::kMediaTypeImage});
  } else if (mediaType == 2) {
    picker.setMediaTypes(known.availableMediaTypes(source));
  } else if (mediaType == 1) {
    picker.setMediaTypes({platform::kMediaTypeMovie});
  } else {
    picker.setMediaTypes({platform::kMediaTypeImage});
  }

  std::shared_ptr<platform::ViewController> presenter = appViewController();
  if (popoverSupported() && source != ImagePickerSourceType::Camera) {
    if (!picker.popoverController()) {
      picker.setPopoverController(std::make_shared<platform::PopoverController>(pickerController_));
    }
    picker.popoverController()->setDelegate({[this, alive](platform::PopoverController& p) {
      if (alive.lock()) popoverControllerDidDismissPopover(p);
    }});
    picker.popoverController()->presentPopoverFromRect(kPopoverRect, presenter,
                                                       platform::kPopoverArrowDirectionAny, true);
  } else if (presenter) {
    presenter->presentViewController(pickerController_, true);
  }
  // The request's document: a later request takes the picker, and the tie, over.
  pickerTie_ = tieToCaller([this] { cancelWithDocument(); });
}

void PTCamera::imagePickerControllerDidFinishPickingMediaWithInfo(
    platform::ImagePicker& given, const platform::ImagePickerInfo& info) {
  // A report that comes after the picker was dropped has no request to answer.
  if (!pickerController_) return;
  // This copy keeps the picker and its options alive after dropPicker resets the member.
  std::shared_ptr<CameraPicker> picker = pickerController_;
  const std::string callbackId = picker->callbackId();
  if (popoverSupported() && picker->popoverController()) {
    picker->popoverController()->dismissPopoverAnimated(true);
    picker->popoverController()->setDelegate({});
    picker->setPopoverController(nullptr);
  } else {
    given.dismissModalViewControllerAnimated(true);
  }

  // An empty media type counts as a picture. A movie is answered with its file URL whatever
  // returnType says, and skips the picture steps below.
  if (!info.mediaType.empty() && info.mediaType != platform::kMediaTypeImage) {
    if (info.mediaPath.empty()) {
      answer(false, "The movie could not be copied", callbackId);
    } else {
      answer(true, platform::net::URL::fileURLWithPath(info.mediaPath.string()).absoluteString(),
             callbackId);
    }
    dropPicker();
    return;
  }
  // The edited picture counts only if editing was asked for; when the picker gives none, the
  // original is used.
  std::optional<platform::Image> picked =
      picker->allowsEditing() && info.editedImage ? info.editedImage : info.originalImage;
  if (!picked) {
    answer(false, "The picture could not be read", callbackId);
    dropPicker();
    return;
  }
  platform::Image picture = *picked;
  // The album receives the picture before it is turned or scaled. A failed save is only logged,
  // and the page still gets its answer.
  if (picker->saveToPhotoAlbum()) {
    auto saved = platform::PhotoAlbum(picker->sources().savedPhotosAlbum).savePicture(picture);
    if (!saved.ok()) container::containerLog("PTCamera: " + saved.error().localizedDescription());
  }
  // Turned first, so that the target width and height refer to the upright picture: one stored as
  // 400 by 300 but shown as 300 by 400 is scaled from 300 by 400.
  if (picker->correctOrientation()) picture = imageCorrectedForCaptureOrientation(picture);
  const platform::Size target = picker->targetSize();
  // A zero or negative side turns scaling off: a target of 200 by 0 keeps the picture's size.
  if (target.width > 0 && target.height > 0) {
    base::Result<platform::Image> scaled = imageByScalingAndCroppingForSize(picture, target);
    if (!scaled.ok()) {
      answer(false, scaled.error().localizedDescription(), callbackId);
      dropPicker();
      return;
    }
    picture = *scaled;
  }
  const bool png = picker->encodingType() == 1;
  // A quality of 80 is passed as 0.8; PNG ignores it.
  base::Result<base::Bytes> data =
      png ? picture.PNGRepresentation()
          : picture.JPEGRepresentation(static_cast<float>(picker->quality()) / 100.0f);
  if (!data.ok()) {
    answer(false, data.error().localizedDescription(), callbackId);
  } else if (picker->returnType() == 1) {
    // An empty result means no file was written, and the page then hears an error instead of a
    // URL.
    std::optional<std::filesystem::path> written =
        writeNumberedTemporaryFile(standardizedDirectory(context().sandbox().temporaryDirectory()),
                                   "photo_", png ? ".png" : ".jpg", *data);
    if (written) {
      answer(true, platform::net::URL::fileURLWithPath(written->string()).absoluteString(),
             callbackId);
    } else {
      answer(false, "The picture could not be saved in the temporary folder.", callbackId);
    }
  } else {
    answer(true, container::base64EncodedString(*data), callbackId);
  }
  dropPicker();
}

void PTCamera::imagePickerControllerDidFinishPickingImage(platform::ImagePicker& picker,
                                                          const platform::Image& image) {
  // Wraps the lone picture so that it goes through the same steps as a full report.
  imagePickerControllerDidFinishPickingMediaWithInfo(
      picker, platform::ImagePickerInfo::withOriginalImage(image));
}

void PTCamera::imagePickerControllerDidCancel(platform::ImagePicker& given) {
  if (!pickerController_) return;
  std::shared_ptr<CameraPicker> picker = pickerController_;
  const std::string callbackId = picker->callbackId();
  given.dismissModalViewControllerAnimated(true);
  answer(false, "no image selected", callbackId);
  if (popoverSupported() && picker->popoverController()) {
    picker->popoverController()->setDelegate({});
    picker->setPopoverController(nullptr);
  }
  dropPicker();
}

void PTCamera::popoverControllerDidDismissPopover(platform::PopoverController&) {
  // Closing the popover without a choice counts as cancelling, so the page hears "no image
  // selected".
  if (pickerController_) imagePickerControllerDidCancel(*pickerController_);
}

base::Result<platform::Image> PTCamera::imageByScalingAndCroppingForSize(
    const platform::Image& image, platform::Size size) {
  return image.scaledAndCropped(size.width, size.height);
}

platform::Image PTCamera::imageCorrectedForCaptureOrientation(const platform::Image& image) {
  return image.drawnUpright();
}

std::string PTCamera::postImageBody(const base::Bytes& png, std::string_view filename) {
  // The body is one part: an opening boundary line, two headers, an empty line, the PNG bytes and
  // the boundary with a trailing "--" that closes the form.
  std::string body = std::string("\r\n--") + kBoundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"upload\"; filename=\"" +
          escapeFormName(filename) + "\"\r\n";
  body += "Content-Type: image/png\r\n\r\n";
  body.append(png.begin(), png.end());
  body += std::string("\r\n--") + kBoundary + "--\r\n";
  return body;
}

void PTCamera::postImage(const platform::Image& image, std::string_view filename,
                         const platform::net::URL& url) {
  base::Result<base::Bytes> png = image.PNGRepresentation();
  // A picture that cannot be encoded sends nothing, and the caller is not told.
  if (!png.ok()) return;
  platform::net::URLRequest request(url);
  request.setHTTPMethod("POST");
  request.setValue(std::string("multipart/form-data; boundary=") + kBoundary, "Content-type");
  // The request sent next is synchronous: the calling thread waits for it, and its outcome is
  // discarded.
  request.setHTTPBody(postImageBody(*png, filename));
  (void)context().platform.urlLoader->sendSynchronousRequest(request);
}

void PTCamera::cancelWithDocument() {
  if (!pickerController_) return;
  // Keeps the picker alive while cancel runs, even if the member is reset meanwhile.
  std::shared_ptr<CameraPicker> picker = pickerController_;
  if (const auto& popover = picker->popoverController()) {
    if (popover->isPopoverVisible()) popover->dismissPopoverAnimated(false);
  }
  picker->cancel();
  dropPicker();
}

void PTCamera::dropPicker() {
  pickerTie_.reset();
  if (!pickerController_) return;
  // Someone else may still hold the picker, so the delegates are cleared before this reference
  // goes; later reports then reach nobody.
  pickerController_->setDelegate({});
  if (const auto& popover = pickerController_->popoverController()) popover->setDelegate({});
  pickerController_.reset();
}

}  // namespace portico::plugins
