/*
 * Serves three page calls: showing an address in an in-app browser, handing one to the desktop,
 * and scanning a barcode with a reader screen. A scan starts in callzebrascan, which stores the
 * callback id in scanCallbackId_ and presents a reader; the reader's delegate calls then check
 * isCurrent, take the id back through endScan and answer with it. That optional id is the mark of
 * a waiting scan, so code that empties it must also answer the page, except dropScan, whose page
 * is gone. Document ties undo a scan or a browser when the calling document ends.
 */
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

// A missing key and a value that is not a string both give nothing, so {"url": 5} reads as no url
// at all. An empty string is still a value.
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
  readerDelegate_ = std::make_shared<ScanReaderDelegate>();
  KTestClass* self = this;  // the plug-in outlives its readers, which hold the delegate weakly
  readerDelegate_->didFinishPickingMediaWithInfo = [self](ScanReader& reader,
                                                          const ScanReaderInfo& info) {
    self->didFinishPickingMediaWithInfo(reader, info);
  };
  readerDelegate_->didCancel = [self](ScanReader& reader) { self->didCancel(reader); };
  readerDelegate_->didFailToRead = [self](ScanReader& reader, bool retry) {
    self->didFailToRead(reader, retry);
  };
}

// The context is copied, not moved: argument evaluation order is unspecified, so a move could
// empty it before context.platform is read.
KTestClass::KTestClass(container::PluginContext context)
    : KTestClass(context, platform::CaptureSystem::of(context.platform)) {}

KTestClass::~KTestClass() = default;

// Everything comes from the plug-in's platform except the camera, which is camera_, so that a
// camera system passed to the constructor is the one the reader uses.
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

// Without a usable "url" the browser still opens, on an empty address; unlike openurl, this sends
// no error answer.
void KTestClass::sayhello(base::Array&, base::Dictionary& options) {
  std::string url = textOption(options, "url").value_or("");
  std::shared_ptr<platform::NavigationController> navigation =
      platform::NavigationController::make();
  nvgController_ = navigation;
  auto main = appViewController();
  auto page = std::make_shared<container::KWebViewController>("KWebViewController",
                                                              context().platform.bundle, url, main,
                                                              navigation, 1, context().platform);
  navigation->pushViewController(page, true);
  if (main) main->presentViewController(navigation, true);
  // Closed browsers are noticed only here, on the next "sayhello". An entry goes once its
  // navigation is destroyed or no longer presented, and its tie goes with it.
  std::erase_if(browsers_, [](const OpenBrowser& open) {
    std::shared_ptr<platform::NavigationController> shown = open.navigation.lock();
    return !shown || !shown->presentingViewController();
  });
  std::weak_ptr<platform::NavigationController> weak = navigation;
  // The tie holds the navigation weakly so that it does not keep a closed browser alive. While it
  // runs, `shown` owns the navigation, which therefore cannot be destroyed in the middle of
  // cancel().
  container::DocumentTie tie = tieToCaller([weak] {
    std::shared_ptr<platform::NavigationController> shown = weak.lock();
    if (!shown) return;
    for (const std::shared_ptr<platform::ViewController>& screen : shown->viewControllers()) {
      auto browser = std::dynamic_pointer_cast<container::KWebViewController>(screen);
      if (browser && browser->isOpen()) {
        browser->cancel();
        break;
      }
    }
  });
  browsers_.push_back({std::move(weak), std::move(tie)});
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
  // Stays empty when the first argument is not a string. The scan still runs, because an optional
  // holding "" counts as a waiting scan.
  std::string callbackId;
  if (arguments.count() > 0 && arguments.at(0).asString()) callbackId = *arguments.at(0).asString();
  // A request whose document has ended has nobody to scan for: it takes nothing over.
  if (callerEnded()) return;
  callbackId_ = callbackId;
  // Only the newest request hears the reader: the one it replaces is over now, as if cancelled.
  if (std::optional<std::string> replaced = std::exchange(scanCallbackId_, callbackId)) {
    answerCanceled(*replaced);
  }
  // Replacing the tie keeps the end of the earlier document from running dropScan on this newer
  // scan.
  scanTie_ = tieToCaller([this] { dropScan(); });
  // The reader on screen serves the new request; a second one over it could never show.
  if (isOnScreen()) return;
  reader_ = ScanReaderViewController::create(readerServices());
  reader_->setReaderDelegate(readerDelegate_);
  // An enable setting of 0 turns Interleaved 2 of 5 off. It applies to this reader alone, so it is
  // repeated for each one made.
  reader_->readerScanner().setSymbology(kZbarI25, kZbarConfigEnable, 0);
  present(reader_);
  // With no root controller, or a presentation that did not take place, no reader call would ever
  // come, so the request is answered here.
  if (!isOnScreen()) {
    scanTie_.reset();
    answerCanceled(*std::exchange(scanCallbackId_, std::nullopt));
  }
}

void KTestClass::present(const std::shared_ptr<ScanReader>& reader) {
  std::shared_ptr<platform::ViewController> top = appViewController();
  while (top && top->presentedViewController()) top = top->presentedViewController();
  if (top) top->presentViewController(reader->readerViewController(), true);
}

// reader_ outlives its scan, so having a reader does not mean it is showing; the presenting
// controller decides.
bool KTestClass::isOnScreen() const {
  return reader_ && reader_->readerViewController()->presentingViewController() != nullptr;
}

// Both tests are needed: a finished reader is still in reader_, so its address alone would let a
// late frame through, and a waiting id alone would accept a reader that has since been replaced.
bool KTestClass::isCurrent(const ScanReader& reader) const {
  return scanCallbackId_ && reader_.get() == &reader;
}

// Requires a waiting scan, since the empty optional must not be dereferenced; callers check
// isCurrent first.
std::string KTestClass::endScan(ScanReader& reader) {
  // The reader stays in reader_ while it is still inside this call; the next scan lets it go.
  scanTie_.reset();
  reader.dismissReader(true);
  return *std::exchange(scanCallbackId_, std::nullopt);
}

void KTestClass::didFinishPickingMediaWithInfo(ScanReader& reader, const ScanReaderInfo& info) {
  if (!isCurrent(reader)) {
    // A frame a reader decoded after its scan ended only makes sure it is gone.
    reader.dismissReader(true);
    return;
  }
  platform::SystemSound& sounds = *context().platform.systemSound;
  sounds.play(platform::kSystemSoundIdVibrate);
  uint32_t shutter = 0;
  std::optional<std::filesystem::path> file =
      context().platform.bundle->pathForResource("photoShutter", "caf");
  // createSystemSound returns 0 on success and fills in `shutter`. A missing file or a failed load
  // is only logged, and the scan is still answered.
  if (file && platform::createSystemSound(sounds, *file, &shutter) == 0) {
    sounds.play(shutter);
  } else {
    container::containerLog("can not load sound");
  }
  // Only the first result counts. With no results, or no data in the first, the message stays a
  // default Value and the answer is still OK.
  base::Value message;
  if (!info.results.empty()) {
    if (std::optional<std::string> text = info.results.front()->data()) {
      message = base::Value(rereadScanText(*text));
    }
  }
  // The scan is closed before the answer goes out, so a further call from this reader fails
  // isCurrent and cannot answer the same id twice.
  std::string callbackId = endScan(reader);
  answerCall(
      callbackId,
      container::PluginResult::resultWithStatus(container::CommandStatus::OK, std::move(message)),
      container::AnswerKind::Success, container::Answer::Now);
}

void KTestClass::didCancel(ScanReader& reader) {
  if (!isCurrent(reader)) {
    reader.dismissReader(true);
    return;
  }
  answerCanceled(endScan(reader));
}

// A final failure takes the cancel path, so the page cannot tell it from the user cancelling.
void KTestClass::didFailToRead(ScanReader& reader, bool retry) {
  // A failed read the user can simply try again leaves the reader up; one that ends it is an
  // answer the page is waiting for.
  if (!retry) didCancel(reader);
}

void KTestClass::dropScan() {
  // The id is cleared before the dismissal, so a cancel reported while the reader leaves finds no
  // waiting scan and sends nothing. The local pointer keeps the reader alive throughout.
  scanCallbackId_.reset();
  if (isOnScreen()) {
    std::shared_ptr<ScanReader> reader = reader_;
    reader->dismissReader(false);
  }
}

// Takes the id as an argument because scanCallbackId_ is by then empty or holds a newer request.
void KTestClass::answerCanceled(const std::string& callbackId) {
  container::PluginResult result =
      container::PluginResult::resultWithStatus(container::CommandStatus::Error, "canceled");
  container::containerLog("error:" + result.toJSONString());
  answerCall(callbackId, result, container::AnswerKind::Error, container::Answer::Now);
}

}  // namespace portico::barcode
