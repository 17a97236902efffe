#include "barcode/KTestClass.h"

#include "barcode/ScanReaderViewController.h"
#include "barcode/ScanText.h"
#include "base/Log.h"
#include "container/ContainerLog.h"
#include "container/KWebViewController.h"
#include "container/PluginResult.h"
#include "platform/device/SystemSound.h"
#include "platform/ipc/AppRouter.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/SystemSoundFile.h"
#include "platform/storage/Bundle.h"
#include "platform/ui/ViewController.h"

namespace portico::barcode {

namespace {

// zbar's number of Interleaved 2 of 5.
constexpr int kZbarI25 = 25;

std::optional<std::string> textOption(const base::Dictionary& options, std::string_view key) {
  const base::Value* value = options.find(key);
  if (value == nullptr || !value->asString()) return std::nullopt;
  return std::string(*value->asString());
}

}  // namespace

KTestClass::KTestClass(container::PluginContext context,
                       std::shared_ptr<platform::CaptureSystem> camera)
    : PTPlugin(std::move(context)), camera_(std::move(camera)) {
  registerAction("sayhello", &KTestClass::sayhello);
  registerAction("openurl", &KTestClass::openurl);
  registerAction("callzebrascan", &KTestClass::callzebrascan);
}

KTestClass::KTestClass(container::PluginContext context)
    : KTestClass(context, platform::CaptureSystem::of(context.platform)) {}

KTestClass::~KTestClass() = default;

ScanReaderScreenServices KTestClass::readerServices() const {
  const platform::Platform& p = context().platform;
  ScanReaderScreenServices services;
  services.reader.mainLoop = p.mainRunLoop;
  services.reader.notifications = p.notificationCenter;
  services.reader.deviceProfile = p.deviceProfile;
  services.reader.camera = camera_;
  services.help.mainLoop = p.mainRunLoop;
  services.help.bundle = p.bundle;
  services.help.application = p.application;
  services.help.appRouter = p.appRouter;
  services.help.webViewFactory = p.webViewFactory;
  services.application = p.application;
  services.pickerSources = platform::ImagePickerSources::of(p);
  return services;
}

void KTestClass::sayhello(base::Array& arguments, base::Dictionary& options) {
  (void)arguments;
  std::string url = textOption(options, "url").value_or("");
  nvgController_ = platform::NavigationController::make();
  auto main = appViewController();
  auto page = std::make_shared<container::KWebViewController>(
      "KWebViewController", context().platform.bundle, url, main, nvgController_, 1,
      context().platform);
  nvgController_->pushViewController(page, true);
  if (main) main->presentViewController(nvgController_, true);
}

void KTestClass::openurl(base::Array& arguments, base::Dictionary& options) {
  if (arguments.count() > 0 && arguments.at(0).asString())
    callbackId_ = *arguments.at(0).asString();
  std::optional<std::string> url = textOption(options, "url");
  if (!url) {
    answerCall(callbackId_,
               container::PluginResult::resultWithStatus(container::CommandStatus::Error),
               container::AnswerKind::Error, container::Answer::Now);
    return;
  }
  // The platform's URL routing hands the address to the desktop's opener as one argument; an
  // address it cannot open is dropped, and the page hears nothing either way.
  (void)context().platform.appRouter->openURL(*url);
}

void KTestClass::callzebrascan(base::Array& arguments, base::Dictionary& options) {
  (void)options;
  if (arguments.count() > 0 && arguments.at(0).asString())
    callbackId_ = *arguments.at(0).asString();
  reader_ = ScanReaderViewController::create(readerServices());
  readerDelegate_ = std::make_shared<ScanReaderDelegate>();
  KTestClass* self = this;  // the plug-in outlives its readers (it lives as long as the container)
  readerDelegate_->didFinishPickingMediaWithInfo = [self](ScanReader& reader,
                                                          const ScanReaderInfo& info) {
    self->didFinishPickingMediaWithInfo(reader, info);
  };
  readerDelegate_->didCancel = [self](ScanReader& reader) { self->didCancel(reader); };
  readerDelegate_->didFailToRead = [self](ScanReader& reader, bool retry) {
    self->didFailToRead(reader, retry);
  };
  reader_->setReaderDelegate(readerDelegate_);
  reader_->readerScanner().setSymbology(kZbarI25, kZbarConfigEnable, 0);
  if (auto main = appViewController()) {
    main->presentViewController(reader_->readerViewController(), true);
  }
}

void KTestClass::didFinishPickingMediaWithInfo(ScanReader& reader, const ScanReaderInfo& info) {
  platform::SystemSound& sounds = *context().platform.systemSound;
  sounds.play(platform::kSystemSoundIdVibrate);
  uint32_t shutter = 0;
  std::optional<std::filesystem::path> file =
      context().platform.bundle->pathForResource("photoShutter", "caf");
  if (file && platform::createSystemSound(sounds, *file, &shutter) == 0) {
    sounds.play(shutter);
  } else {
    container::containerLog("can not load sound");
  }
  base::Value message;
  if (!info.results.empty()) {
    if (std::optional<std::string> text = info.results.front()->data()) {
      message = base::Value(rereadScanText(*text));
    }
  }
  reader.dismissReader(true);
  answerCall(
      callbackId_,
      container::PluginResult::resultWithStatus(container::CommandStatus::OK, std::move(message)),
      container::AnswerKind::Success, container::Answer::Now);
}

void KTestClass::didCancel(ScanReader& reader) { answerCanceled(reader); }

void KTestClass::didFailToRead(ScanReader& reader, bool retry) {
  // A failed read the user can simply try again leaves the reader up; one that ends it is an
  // answer the page is waiting for.
  if (!retry) answerCanceled(reader);
}

void KTestClass::answerCanceled(ScanReader& reader) {
  reader.dismissReader(true);
  container::PluginResult result =
      container::PluginResult::resultWithStatus(container::CommandStatus::Error, "canceled");
  container::containerLog("error:" + result.toJSONString());
  answerCall(callbackId_, result, container::AnswerKind::Error, container::Answer::Now);
}

}  // namespace portico::barcode
