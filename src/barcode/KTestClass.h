#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// shutter sound) and ends the reader; Cancel answers status 9 "canceled". One reader is up at a
// time and the plug-in is the delegate of every reader: a scan asked for while a reader is up takes
// that reader over, and the request it replaces is answered status 9 "canceled" at once, so every
// scan request hears exactly one answer and the newest one hears the reader's. An "openurl" call
// keeps its own answer (or none) and leaves a waiting scan alone. The waiting scan and each browser
// belong to the document that asked for them: when it ends, its browser closes and, while its scan
// still waits, the reader leaves unanswered; the end of a document whose scan was replaced leaves
// the reader to the newer one. Main thread only.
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
  // The browser "sayhello" opened, while it is open (a closed browser is not kept, so its page
  // never runs on unseen).
  std::shared_ptr<platform::NavigationController> nvgController() const {
    return nvgController_.lock();
  }
  // The last reader made (it stays after its scan ended, off the screen, until the next one).
  const std::shared_ptr<ScanReader>& reader() const { return reader_; }

  // The reader's calls.
  void didFinishPickingMediaWithInfo(ScanReader& reader, const ScanReaderInfo& info);
  void didCancel(ScanReader& reader);
  void didFailToRead(ScanReader& reader, bool retry);

 private:
  ScanReaderScreenServices readerServices() const;
  // True when a scan waits and `reader` is its reader.
  bool isCurrent(const ScanReader& reader) const;
  // True when the last reader made is presented.
  bool isOnScreen() const;
  // Presents the reader over the topmost screen of the container's root.
  void present(const std::shared_ptr<ScanReader>& reader);
  // Ends the waiting scan: its reader leaves the screen and its callback id is handed back.
  std::string endScan(ScanReader& reader);
  // The waiting scan's document has ended: the scan is let go unanswered (nobody would hear) and
  // its reader leaves.
  void dropScan();
  void answerCanceled(const std::string& callbackId);

  std::shared_ptr<platform::CaptureSystem> camera_;
  std::string callbackId_;
  // The callback id of the scan waiting for the reader's answer; nothing when none waits.
  std::optional<std::string> scanCallbackId_;
  container::DocumentTie scanTie_;  // the waiting scan's, to its document
  std::weak_ptr<platform::NavigationController> nvgController_;
  // The browsers opened and not seen closed yet, each tied to the document that opened it.
  struct OpenBrowser {
    std::weak_ptr<platform::NavigationController> navigation;
    container::DocumentTie tie;
  };
  std::vector<OpenBrowser> browsers_;
  std::shared_ptr<ScanReader> reader_;
  // The one delegate of every reader this plug-in makes; readers hold it weakly.
  std::shared_ptr<ScanReaderDelegate> readerDelegate_;
};

}  // namespace portico::barcode
