#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "barcode/ScanHelpController.h"
#include "barcode/ScanImage.h"
#include "barcode/ScanReaderView.h"
#include "platform/media/Image.h"
#include "platform/media/ImagePicker.h"

namespace portico::platform {
class ViewController;
}

namespace portico::barcode {

// The key under which the readers hand over their results.
inline constexpr const char* kScanReaderControllerResults = "ScanReaderControllerResults";

// What a reader hands over with a result: the picture (UIImagePickerControllerOriginalImage) and
// the decoded symbols ("ScanReaderControllerResults") — the frame's symbol set from the camera
// reader screen, the best symbols from the still-picture reader — in enumeration order.
struct ScanReaderInfo {
  std::optional<platform::Image> originalImage;
  std::shared_ptr<ScanSymbolSet> resultSet;  // the camera screen's set, else null
  std::vector<std::shared_ptr<ScanSymbol>> results;
};

class ScanReader;

// Everything the reader screens need of the platform.
struct ScanReaderScreenServices {
  ScanReaderServices reader;  // camera null: no capture session
  ScanHelpServices help;
  std::shared_ptr<platform::Application> application;
  platform::ImagePickerSources pickerSources;
};

// The client of either reader. didFinishPickingMediaWithInfo is required; didCancel and
// didFailToRead (the still-picture reader found nothing; `retry` tells whether the user can simply
// try again) are optional.
struct ScanReaderDelegate {
  std::function<void(ScanReader& reader, const ScanReaderInfo& info)> didFinishPickingMediaWithInfo;
  std::function<void(ScanReader& reader)> didCancel;
  std::function<void(ScanReader& reader, bool retry)> didFailToRead;
};

// What both readers offer their client: the delegate, the scanner, and the screen to present and
// dismiss. Main thread only.
class ScanReader {
 public:
  virtual ~ScanReader() = default;
  virtual void setReaderDelegate(std::weak_ptr<ScanReaderDelegate> delegate) = 0;
  virtual std::shared_ptr<ScanReaderDelegate> readerDelegate() const = 0;
  virtual ScanImageScanner& readerScanner() = 0;
  // The reader's screen (itself).
  virtual std::shared_ptr<platform::ViewController> readerViewController() = 0;
  // Dismisses the reader's screen from its presenter.
  virtual void dismissReader(bool animated) = 0;
};

}  // namespace portico::barcode
