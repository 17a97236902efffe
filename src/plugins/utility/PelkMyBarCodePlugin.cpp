#include "plugins/utility/PelkMyBarCodePlugin.h"

#include "container/Categories.h"
#include "container/PluginResult.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewController.h"

namespace portico::plugins {

PelkMyBarCodePlugin::PelkMyBarCodePlugin(container::PluginContext context,
                                         std::shared_ptr<platform::CaptureSystem> camera)
    : PTPlugin(std::move(context)), camera_(std::move(camera)) {
  registerAction("openScanner", &PelkMyBarCodePlugin::openScanner);
}

PelkMyBarCodePlugin::PelkMyBarCodePlugin(container::PluginContext context)
    : PelkMyBarCodePlugin(context, platform::CaptureSystem::of(context.platform)) {}

void PelkMyBarCodePlugin::openScanner(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId(container::queueHead(arguments).asString().value_or(""));
  // A request whose document has ended has nobody to scan for: it takes nothing over.
  if (callerEnded()) return;
  // One scanner is up at a time and the newest request hears it: the request it replaces is
  // over now and hears that it was cancelled, so that every request gets exactly one answer.
  if (std::optional<std::string> replaced = popCallbackId()) {
    answerCall(*replaced,
               container::PluginResult::resultWithStatus(container::CommandStatus::Error,
                                                         std::string(kScanCanceledText)),
               container::AnswerKind::Error, container::Answer::Now);
  }
  barCodeArgs_ = base::Array::make();
  for (const base::Value& argument : arguments) barCodeArgs_->append(argument);
  scanTie_ = tieToCaller([this] { endScan(); });
  if (screen_ && screen_->presentingViewController()) return;

  const platform::Platform& p = context().platform;
  PelkMyBarCodeServices services;
  services.mainLoop = p.mainRunLoop;
  services.application = p.application;
  services.camera = camera_;
  services.bundle = p.bundle;
  if (p.deviceProfile)
    services.screenBounds = platform::Screen::mainScreen(*p.deviceProfile).bounds;
  screen_ = PelkMyBarCodeViewController::make(options, std::move(services));
  delegate_ = std::make_shared<PelkMyBarCodeViewDelegate>();
  PelkMyBarCodePlugin* self = this;  // the plug-in lives as long as the container
  delegate_->callPelkMyBarCodeResult = [self](const std::string& text) {
    self->callPelkMyBarCodeResult(text);
  };
  delegate_->callPelkMyBarCodeErrResult = [self](const std::string& text) {
    self->callPelkMyBarCodeErrResult(text);
  };
  // A scan left with the back button is never answered: its id is let go.
  delegate_->pelkMyBarCodeDidCancel = [self] {
    self->barCodeArgs_.reset();
    self->scanTie_.reset();
  };
  screen_->setDelegate(delegate_);
  // Shown over whatever the container shows now (an in-app browser page, say).
  std::shared_ptr<platform::ViewController> top = appViewController();
  while (top && top->presentedViewController()) top = top->presentedViewController();
  if (top) top->presentViewController(screen_, true);
}

void PelkMyBarCodePlugin::endScan() {
  barCodeArgs_.reset();
  std::shared_ptr<PelkMyBarCodeViewController> screen = std::move(screen_);
  if (screen && screen->presentingViewController()) screen->cancelScanner();
}

std::optional<std::string> PelkMyBarCodePlugin::popCallbackId() {
  // The id is taken off with the answer, so a scan is answered once at most; its document's end
  // has nothing left to end then.
  if (!barCodeArgs_ || barCodeArgs_->empty()) return std::nullopt;
  scanTie_.reset();
  base::Value id = container::pop(*barCodeArgs_);
  return std::string(id.asString().value_or(""));
}

void PelkMyBarCodePlugin::callPelkMyBarCodeResult(const std::string& text) {
  std::optional<std::string> callbackId = popCallbackId();
  if (!callbackId) return;
  answerCall(*callbackId,
             container::PluginResult::resultWithStatus(container::CommandStatus::OK, text),
             container::AnswerKind::Success, container::Answer::Now);
}

void PelkMyBarCodePlugin::callPelkMyBarCodeErrResult(const std::string& text) {
  std::optional<std::string> callbackId = popCallbackId();
  if (!callbackId) return;
  answerCall(*callbackId,
             container::PluginResult::resultWithStatus(container::CommandStatus::Error, text),
             container::AnswerKind::Error, container::Answer::Now);
}

}  // namespace portico::plugins
