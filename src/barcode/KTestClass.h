#pragma once

#include <memory>
#include <string>

#include "barcode/ScanReaderDelegate.h"
#include "container/PTPlugin.h"

namespace portico::platform {
class CaptureSystem;
class NavigationController;
}  // namespace portico::platform

namespace portico::barcode {

// The barcode demo plug-in. Actions: "sayhello" opens options "url" in the in-app browser;
// "openurl" hands options "url" to the desktop (an error answer without one); "callzebrascan"
// presents the camera reader screen (the still-picture reader without a camera), and the first
// barcode read is answered to the page (status 1 with its text, after the vibration and the
// shutter sound) and ends the reader; Cancel answers status 9 "canceled". One request is pending
// at a time: the newest callback id is answered. Main thread only.
class KTestClass : public container::PTPlugin {
 public:
  // A plug-in over the camera of `camera` (null: the still-picture reader is used).
  KTestClass(container::PluginContext context, std::shared_ptr<platform::CaptureSystem> camera);
  // Over the context's camera folder.
  explicit KTestClass(container::PluginContext context);
  ~KTestClass() override;

  void sayhello(base::Array& arguments, base::Dictionary& options);
  void openurl(base::Array& arguments, base::Dictionary& options);
  void callzebrascan(base::Array& arguments, base::Dictionary& options);

  const std::string& callbackId() const { return callbackId_; }
  const std::shared_ptr<platform::NavigationController>& nvgController() const {
    return nvgController_;
  }
  // The reader of the last scan.
  const std::shared_ptr<ScanReader>& reader() const { return reader_; }

  // The reader's calls.
  void didFinishPickingMediaWithInfo(ScanReader& reader, const ScanReaderInfo& info);
  void didCancel(ScanReader& reader);
  void didFailToRead(ScanReader& reader, bool retry);

 private:
  ScanReaderScreenServices readerServices() const;
  void answerCanceled(ScanReader& reader);

  std::shared_ptr<platform::CaptureSystem> camera_;
  std::string callbackId_;
  std::shared_ptr<platform::NavigationController> nvgController_;
  std::shared_ptr<ScanReader> reader_;
  std::shared_ptr<ScanReaderDelegate> readerDelegate_;
};

}  // namespace portico::barcode
