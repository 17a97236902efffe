/*
 * Opens camera and recording screens for page calls, turns what they yield into file records, and
 * reports capture modes and media details without showing anything. A capture action takes its
 * callback id, checks that the device can serve it and opens a screen; the answer goes out later,
 * from the picker's delegate or from the recording screen through the host interface. For the
 * camera, the callback id and wanted MIME type travel on the picker itself, and the delegate reads
 * them back from there. Two ties bind the screens to the calling document and are released once a
 * screen has closed by itself. Pictures, movies and recordings all get their record from
 * getMediaDictionaryFromPath.
 */
#include "plugins/device/PTCapture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "container/Categories.h"
#include "container/ContainerLog.h"
#include "container/PluginResult.h"
#include "container/ServicePlugins.h"
#include "container/json/JSON.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/MediaClasses.h"
#include "platform/media/MovieAsset.h"
#include "platform/media/PhotoAlbum.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/ViewController.h"
#include "plugins/common/NumberedTemporaryFile.h"
#include "plugins/common/PageFileNames.h"
#include "plugins/common/PageOptions.h"
#include "plugins/device/CallerWatches.h"
#include "plugins/device/PTImagePicker.h"

namespace portico::plugins {

using container::CommandStatus;
using container::PluginResult;
using platform::ImagePickerSourceType;

namespace {

// The capture error codes.
constexpr int32_t kInternalError = 0;
// captureAudio answers this while inUse_ is set; the two camera actions do not look at that flag.
constexpr int32_t kBusy = 1;
constexpr int32_t kInvalidArgument = 2;
constexpr int32_t kNoMediaFiles = 3;
// Covers a missing recorder class, a missing camera, and a camera that offers no movies.
constexpr int32_t kNotSupported = 20;
// The largest picture getFormatData reads.
constexpr uint64_t kFormatReadLimit = uint64_t{64} << 20;

// Width and height are fixed at 0: no camera resolution is asked for, so the MIME type is the only
// real information in a mode.
base::Value mode(const char* type) {
  return base::Value(base::Dictionary::make(
      {{"type", base::Value(type)}, {"width", base::Value(0)}, {"height", base::Value(0)}}));
}

}  // namespace

PTCapture::PTCapture(const container::PluginContext& context) : PTPlugin(context) {
  registerAction("captureAudio", &PTCapture::captureAudio);
  registerAction("captureImage", &PTCapture::captureImage);
  registerAction("captureVideo", &PTCapture::captureVideo);
  registerAction("getMediaModes", &PTCapture::getMediaModes);
  registerAction("getFormatData", &PTCapture::getFormatData);
}

// The picker is shared and can outlive the plug-in while something else still holds it, and its
// delegate captures a raw `this`, so the delegate is emptied here.
PTCapture::~PTCapture() {
  if (pickerController_) pickerController_->setDelegate({});
}

platform::ImagePickerSources PTCapture::sources() const {
  return platform::ImagePickerSources::of(context().platform);
}

// The command status is OK even for an error; the answer kind is what marks the failure.
void PTCapture::answerError(int32_t code, const std::string& callbackId) {
  answerCall(callbackId,
             PluginResult::resultWithStatusMessageToErrorObject(CommandStatus::OK, code),
             container::AnswerKind::Error, container::Answer::Now);
}

void PTCapture::answerRecord(base::DictionaryRef record, const std::string& callbackId) {
  answerCall(callbackId,
             PluginResult::resultWithStatus(CommandStatus::OK,
                                            base::makeArray({base::Value(record)}), kCastMediaFile),
             container::AnswerKind::Success, container::Answer::Now);
}

void PTCapture::captureAudio(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = popCallbackId(arguments);
  // A duration of 0 is no time limit.
  std::optional<double> duration;
  if (const base::Value* limit = options.find("duration"); limit && numberValue(*limit) != 0) {
    duration = numberValue(*limit);
  }
  if (!platform::mediaClassExists("AVAudioRecorder")) {
    answerError(kNotSupported, callbackId);
    return;
  }
  // Checked before any member changes, so a refused call leaves the running recording, its flag
  // and its tie untouched.
  if (inUse_) {
    answerError(kBusy, callbackId);
    return;
  }
  // A document that has ended is shown nothing.
  if (callerEnded()) return;
  auto screen = AudioRecorderViewController::make(*this, duration, callbackId, context().platform);
  auto navigation = platform::NavigationController::make(screen);
  // Only a weak reference is kept, so the plug-in does not hold a closed screen alive; whoever
  // uses it must lock it first.
  audioScreen_ = screen;
  inUse_ = true;
  if (std::shared_ptr<platform::ViewController> presenter = appViewController()) {
    presenter->presentViewController(navigation, true);
  }
  audioScreenTie_ = tieToCaller([this] {
    if (std::shared_ptr<AudioRecorderViewController> shown = audioScreen_.lock()) {
      shown->cancelCapture();
    }
    audioScreen_.reset();
  });
}

// Called by the recording screen through the host interface. Passing true changes the flag alone;
// captureAudio sets the flag itself and makes the tie.
void PTCapture::setInUse(bool inUse) {
  inUse_ = inUse;
  // The screen has closed by itself: its document's end has nothing left to close.
  if (!inUse) audioScreenTie_.reset();
}

std::shared_ptr<PTImagePicker> PTCapture::newPicker() {
  const auto& device = context().platform.deviceProfile;
  auto picker = PTImagePicker::make(sources(), device ? device->systemVersion() : std::string());
  // Both delegate lambdas use a raw `this`, so they first ask this weak reference whether the
  // plug-in still exists and do nothing if it is gone.
  std::weak_ptr<PTCapture> alive = alive_.weak();
  picker->setDelegate({[this, alive](platform::ImagePicker& p, const platform::ImagePickerInfo& i) {
                         if (alive.lock()) imagePickerControllerDidFinishPickingMediaWithInfo(p, i);
                       },
                       [this, alive](platform::ImagePicker& p) {
                         if (alive.lock()) imagePickerControllerDidCancel(p);
                       }});
  // Holds for pictures and movies alike. Media types, callback id and MIME type belong to a single
  // request and are set by the calling action before it presents the picker.
  picker->setSourceType(ImagePickerSourceType::Camera);
  picker->setAllowsEditing(false);
  return picker;
}

void PTCapture::present(const std::shared_ptr<PTImagePicker>& picker) {
  if (std::shared_ptr<platform::ViewController> presenter = appViewController()) {
    presenter->presentViewController(picker, true);
  }
  // Closed as the user's Cancel would, once the document of the request has ended; a later
  // request takes the picker, and the tie, over.
  std::weak_ptr<PTImagePicker> shown = picker;
  // The tie holds the picker weakly so that it does not prolong its life. The check for a
  // presenting controller matters because a kept picker outlives its request: cancelling one
  // already dismissed would answer a finished call a second time.
  pickerTie_ = tieToCaller([shown] {
    std::shared_ptr<PTImagePicker> held = shown.lock();
    if (held && held->presentingViewController()) held->cancel();
  });
}

void PTCapture::captureImage(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = popCallbackId(arguments);
  std::optional<std::string_view> mode = stringOption(options, "mode");
  if (!sources().isSourceTypeAvailable(ImagePickerSourceType::Camera)) {
    answerError(kNotSupported, callbackId);
    return;
  }
  if (callerEnded()) return;  // a document that has ended is shown nothing
  // The held picker may come from an earlier picture or movie request, so the three settings below
  // must be written every time, or the old request's values would apply to this one.
  if (!pickerController_) pickerController_ = newPicker();
  pickerController_->setMediaTypes({platform::kMediaTypeImage});
  pickerController_->setCallbackId(callbackId);
  // Without a mode the field is cleared; otherwise an "image/png" left by the previous request
  // would make this picture a PNG too. The option is only a view into `options`, so it is copied
  // into a string that lasts until the picture is taken.
  pickerController_->setMimeType(mode ? std::optional<std::string>(*mode) : std::nullopt);
  present(pickerController_);
}

void PTCapture::captureVideo(base::Array& arguments, base::Dictionary&) {
  const std::string callbackId = popCallbackId(arguments);
  std::optional<std::string> movieType;
  const platform::ImagePickerSources known = sources();
  if (known.isSourceTypeAvailable(ImagePickerSourceType::Camera)) {
    // The replaced picker is silenced first, so it can no longer report a result for the request
    // it served.
    if (pickerController_) pickerController_->setDelegate({});
    pickerController_ = newPicker();
    // With a camera that takes only stills, movieType stays empty and the call is answered as not
    // supported. The new picker is then still held, though never shown, and the next captureImage
    // uses it.
    for (const std::string& type : known.availableMediaTypes(ImagePickerSourceType::Camera)) {
      if (type == platform::kMediaTypeMovie) movieType = type;
    }
  }
  if (!movieType) {
    answerError(kNotSupported, callbackId);
    return;
  }
  if (callerEnded()) return;  // a document that has ended is shown nothing
  pickerController_->setMediaTypes({*movieType});
  pickerController_->setCallbackId(callbackId);
  present(pickerController_);
}

void PTCapture::imagePickerControllerDidFinishPickingMediaWithInfo(
    platform::ImagePicker& given, const platform::ImagePickerInfo& info) {
  auto* picker = dynamic_cast<PTImagePicker*>(&given);
  if (!picker) return;
  const std::string callbackId = picker->callbackId();
  const std::optional<std::string> mimeType = picker->mimeType();
  // Dismissing can release the presenter's hold on the picker; this reference keeps it alive until
  // the function returns.
  std::shared_ptr<platform::ImagePicker> keep =
      std::static_pointer_cast<platform::ImagePicker>(given.shared_from_this());
  given.dismissModalViewControllerAnimated(true);
  // Only the current picker may release the tie: an older one finishing late must not cut the link
  // between the picker now shown and its document.
  if (picker == pickerController_.get()) pickerTie_.reset();
  base::DictionaryRef record;
  std::optional<platform::Image> picture;
  // An empty media type counts as a picture, because the image-only callback passes an info that
  // holds just the original image.
  if (info.mediaType.empty() || info.mediaType == platform::kMediaTypeImage) {
    picture = info.originalImage;
  }
  if (picture) {
    record = processImage(*picture, mimeType);
  } else if (info.mediaType == platform::kMediaTypeMovie && !info.mediaPath.empty()) {
    record = processVideo(info.mediaPath.string());
  }
  // A null record stands for several failures alike: no usable picture or movie, failed encoding
  // or writing, or a path that cannot be given to the page.
  if (record) {
    answerRecord(record, callbackId);
  } else {
    answerError(kInternalError, callbackId);
  }
}

void PTCapture::imagePickerControllerDidFinishPickingImage(platform::ImagePicker& picker,
                                                           const platform::Image& image) {
  imagePickerControllerDidFinishPickingMediaWithInfo(
      picker, platform::ImagePickerInfo::withOriginalImage(image));
}

// Also reached when the document's end cancels the picker through the tie, so both ways of closing
// release the tie and answer "no media".
void PTCapture::imagePickerControllerDidCancel(platform::ImagePicker& given) {
  auto* picker = dynamic_cast<PTImagePicker*>(&given);
  const std::string callbackId = picker ? picker->callbackId() : std::string();
  std::shared_ptr<platform::ViewController> keep = given.shared_from_this();
  given.dismissModalViewControllerAnimated(true);
  if (picker == pickerController_.get()) pickerTie_.reset();
  answerError(kNoMediaFiles, callbackId);
}

base::DictionaryRef PTCapture::processImage(const platform::Image& picture,
                                            const std::optional<std::string>& type) {
  // A failed album save is only logged, since the record describes the copy in tmp. The save comes
  // before encoding, so the album may hold the picture even when this returns null.
  auto saved = platform::PhotoAlbum(sources().savedPhotosAlbum).savePicture(picture);
  if (!saved.ok()) container::containerLog("PTCapture: " + saved.error().localizedDescription());
  // Only the exact text "image/png" selects PNG; another type, or none, gives JPEG.
  const bool png = type && *type == "image/png";
  base::Result<base::Bytes> data =
      png ? picture.PNGRepresentation() : picture.JPEGRepresentation(0.5);
  if (!data.ok()) return nullptr;
  const std::filesystem::path tmp = standardizedDirectory(context().sandbox().temporaryDirectory());
  // PNG bytes get a ".png" name, numbered among the PNG names: a ".jpg" name would make every
  // viewer and the file plug-in take them for a JPEG.
  std::optional<std::filesystem::path> written =
      writeNumberedTemporaryFile(tmp, "photo_", png ? ".png" : ".jpg", *data);
  if (!written) return nullptr;
  return getMediaDictionaryFromPath(written->string(), type);
}

// The movie is not copied: the record points at the file where the picker left it, and its type is
// looked up from the path.
base::DictionaryRef PTCapture::processVideo(const std::string& path) {
  return getMediaDictionaryFromPath(path, std::nullopt);
}

// Empty when the host is gone, when the instance found does not offer MIME lookup, or when it
// knows no type for the path. The cast of a null plug-in gives null, so a missing one needs no
// check of its own.
std::optional<std::string> PTCapture::mimeTypeFromFilePlugin(const std::string& path) {
  std::shared_ptr<container::PluginHost> container = context().host.lock();
  if (!container) return std::nullopt;
  std::shared_ptr<container::PTPlugin> plugin = container->getCommandInstance("com.portico.file");
  auto* files = dynamic_cast<container::FileMimeTypeSource*>(plugin.get());
  return files ? files->getMimeTypeFromPath(path) : std::nullopt;
}

base::DictionaryRef PTCapture::getMediaDictionaryFromPath(const std::string& path,
                                                          const std::optional<std::string>& type) {
  // A path that is no UTF-8 would reach the page as another path.
  if (!isNameForPage(path)) return nullptr;
  base::DictionaryRef record = base::Dictionary::make();
  record->set("name", base::Value(std::filesystem::path(path).filename().string()));
  record->set("fullPath", base::Value(path));
  // A type given by the caller is taken as it is, without comparing it with the file.
  std::optional<std::string> mime = type ? type : mimeTypeFromFilePlugin(path);
  record->set("type", mime ? base::Value(*mime) : base::Value());
  struct stat info {};
  // A failed stat does not fail the record: size and date are then 0.
  const bool known = ::stat(path.c_str(), &info) == 0;
  record->set("size", base::Value(static_cast<uint64_t>(known ? info.st_size : 0)));
  // Milliseconds since the epoch, as JavaScript dates count: 1700000000 s and 250000000 ns give
  // 1700000000250.
  const double modified =
      known ? static_cast<double>(info.st_mtim.tv_sec) * 1000.0 + info.st_mtim.tv_nsec / 1e6 : 0;
  record->set("lastModifiedDate", base::Value(modified));
  return record;
}

void PTCapture::getMediaModes(base::Array&, base::Dictionary&) {
  // All three start as null and stay so unless the camera offers them; audio is never filled. A
  // stills-only camera gives two image modes, with video and audio null.
  base::Value image, video, audio;
  const platform::ImagePickerSources known = sources();
  if (known.isSourceTypeAvailable(ImagePickerSourceType::Camera)) {
    image = base::makeArray({mode("image/jpeg"), mode("image/png")});
    const auto types = known.availableMediaTypes(ImagePickerSourceType::Camera);
    if (std::find(types.begin(), types.end(), platform::kMediaTypeMovie) != types.end()) {
      video = base::makeArray({mode("video/quicktime")});
    }
  }
  base::Value modes(base::Dictionary::make({{"image", image}, {"video", video}, {"audio", audio}}));
  base::Result<std::string> json = container::json::JSONString(modes);
  // There is no callback id to send an error to, so a failed conversion ends the call silently.
  if (!json.ok()) return;
  // The modes go to the document that asked (a frame's, not the page around it).
  writeJavascriptFor(caller(), "navigator.device.capture.setSupportedModes(" + *json + ");");
}

void PTCapture::getFormatData(base::Array& arguments, base::Dictionary&) {
  const std::string callbackId = popCallbackId(arguments);
  std::optional<std::string_view> given;
  // With the callback id already removed, the path is argument 0 and the optional MIME type
  // argument 1. A path that is no string becomes an empty one.
  if (arguments.count() > 0) given = arguments.at(0).asString();
  const std::string path = given ? std::string(*given) : std::string();
  std::optional<std::string> mime;
  if (arguments.count() > 1 && arguments.at(1).asString()) {
    mime = std::string(*arguments.at(1).asString());
  }
  if (!mime) mime = mimeTypeFromFilePlugin(path);
  if (!mime) {
    answerError(kInvalidArgument, callbackId);
    return;
  }
  // These starting values are overwritten only by what the file yields. From here on the call
  // always answers success, even for a file that cannot be read or decoded.
  base::DictionaryRef format = base::Dictionary::make({{"codecs", base::Value()},
                                                       {"bitrate", base::Value(0)},
                                                       {"height", base::Value(0)},
                                                       {"width", base::Value(0)},
                                                       {"duration", base::Value(0)}});
  // The file is opened once, non-blocking, and read through that descriptor: a FIFO or a device
  // answers the starting values at once instead of holding the main thread.
  ConfinedFile file = openRegularFile(path);
  // The movie and audio classes open by path, so the descriptor is given to them in path form;
  // `file` must stay open until they are done.
  const std::string source = file.ok() ? descriptorPath(file.fd.get()) : std::string();
  if (!file.ok()) {
    // Nothing readable there: the starting values.
  } else if (mime->find("image/") != std::string::npos) {
    // If no bytes come back, or they do not decode, width and height stay 0.
    std::optional<base::Bytes> bytes = readAllBounded(file.fd.get(), kFormatReadLimit, nullptr);
    std::optional<base::Result<platform::Image>> picture;
    if (bytes) picture = platform::Image::decode(*bytes);
    if (picture && picture->ok()) {
      format->set("width", base::Value(static_cast<int64_t>((*picture)->width())));
      format->set("height", base::Value(static_cast<int64_t>((*picture)->height())));
    }
  } else if (mime->find("video/") != std::string::npos) {
    if (auto movie = platform::MovieAsset::open(source); movie.ok()) {
      // Movie values are rounded to single precision before being widened again, so a duration of
      // 12.1 reaches the page as about 12.10000038. The audio duration below is passed on
      // unrounded.
      format->set("duration",
                  base::Value(static_cast<double>(static_cast<float>(movie->duration()))));
      format->set(
          "height",
          base::Value(static_cast<double>(static_cast<float>(movie->naturalSize().height))));
      format->set("width",
                  base::Value(static_cast<double>(static_cast<float>(movie->naturalSize().width))));
    }
  } else if (mime->find("audio/") != std::string::npos) {
    if (auto player = platform::AudioPlayer::create(source); player.ok()) {
      format->set("duration", base::Value((*player)->duration()));
      // The bit rate stays 0 when the player's settings do not list one.
      if (const base::Value* rate = (*player)->settings()->find(platform::kAVEncoderBitRateKey)) {
        format->set("bitrate", *rate);
      }
    }
  }
  answerCall(callbackId, PluginResult::resultWithStatus(CommandStatus::OK, base::Value(format)),
             container::AnswerKind::Success, container::Answer::Now);
}

}  // namespace portico::plugins
