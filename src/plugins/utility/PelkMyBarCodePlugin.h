#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "plugins/utility/PelkMyBarCodeViewController.h"

namespace portico::plugins {

// The QR code scanner plug-in. "openScanner" presents the scanner screen with the options'
// "descText" under the window; the first QR code read answers the call's callback id with status
// 1 and the code's text, a refused or missing camera with status 9 and the screen's error text;
// the back button ends the scan unanswered and lets go of its callback id. Each scan is answered
// once at most. One scanner is up at a time: a request while it is up takes it over, and the
// request it replaces is answered status 9 kScanCanceledText at once. The waiting scan belongs to
// the document that asked for it: when that document ends, the scanner closes as its back button
// would (the camera stops, nobody is answered); the end of a document whose request was replaced
// leaves the scanner to the newer one. Main thread only.
class PelkMyBarCodePlugin : public container::PTPlugin {
 public:
  // The answer of a scan request that a newer one replaced.
  static constexpr std::string_view kScanCanceledText = "canceled";

  // A plug-in over `camera` (null: no camera).
  PelkMyBarCodePlugin(container::PluginContext context,
                      std::shared_ptr<platform::CaptureSystem> camera);
  // Over the context's camera folder.
  explicit PelkMyBarCodePlugin(container::PluginContext context);

  void openScanner(base::Array& arguments, base::Dictionary& options);

  const std::shared_ptr<PelkMyBarCodeViewController>& pelkMyBarCodeViewController() const {
    return screen_;
  }
  const base::ArrayRef& barCodeArgs() const { return barCodeArgs_; }

  void callPelkMyBarCodeResult(const std::string& text);
  void callPelkMyBarCodeErrResult(const std::string& text);

 private:
  // The callback id of the scan, taken off the kept arguments; nothing once taken.
  std::optional<std::string> popCallbackId();
  // The waiting scan's document has ended: the scanner closes, unanswered.
  void endScan();

  std::shared_ptr<platform::CaptureSystem> camera_;
  std::shared_ptr<PelkMyBarCodeViewController> screen_;
  std::shared_ptr<PelkMyBarCodeViewDelegate> delegate_;
  base::ArrayRef barCodeArgs_;
  container::DocumentTie scanTie_;  // the waiting scan's, to its document
};

}  // namespace portico::plugins
