#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "barcode/ScanImage.h"
#include "barcode/ScanReaderDelegate.h"
#include "platform/Geometry.h"
#include "platform/media/ImagePicker.h"

namespace portico::platform {
class Image;
}

namespace portico::barcode {

// The region of a picture that is scanned and the size of the grey image it is drawn into.
struct ScanRegion {
  platform::Rect crop;  // in picture pixels, top-left origin
  platform::Size size;  // unrounded
  friend bool operator==(const ScanRegion&, const ScanRegion&) = default;
};

// The region of a width × height picture to scan: the normalised `scanCrop` in picture pixels
// (its axes exchanged for an upright picture, width < height), drawn no larger than
// `maxScanDimension` on its longest side and then multiplied by `scale` (0 for none).
ScanRegion scanRegion(double width, double height, platform::Rect scanCrop,
                      int64_t maxScanDimension, double scale);

// The zbar scan density (every n-th pixel line) for a grey image side: 1 up to 720 pixels, then
// one more for every 480 pixels.
int scanDensity(double side);

// One decoded symbol's standing in the choice of the best: its symbology and quality.
struct SymbolScore {
  int type = 0;
  int quality = 0;
};

// The indices, in order, of the symbols that tie for the best quality of at least 10; a QR code
// outranks every other symbology. Empty when none reaches 10.
std::vector<size_t> bestSymbols(std::span<const SymbolScore> scores);

// Reads barcodes from still pictures with its own scanner: a grey "Y800" image of a cropped,
// size-limited region, the best-quality symbols kept. As a screen it is the image picker over the
// photo library (the platform's picture folder): a picked picture is read, and its best symbols
// go to the reader delegate under "ScanReaderControllerResults"; a picture without any shows the
// help page ("FAIL") and tells the delegate's didFailToRead. Main thread only.
class ScanReaderController : public platform::ImagePicker, public ScanReader {
 public:
  // `hostSeconds` is the host time in seconds (a steady clock; virtual in tests). A reader made
  // this way is only a scanner; make() gives the screen.
  explicit ScanReaderController(std::function<double()> hostSeconds = {});
  // The still-picture reader screen over `services.pickerSources`.
  static std::shared_ptr<ScanReaderController> make(ScanReaderScreenServices services);
  std::string className() const override { return "ScanReaderController"; }

  // ScanReader.
  void setReaderDelegate(std::weak_ptr<ScanReaderDelegate> delegate) override {
    readerDelegate_ = std::move(delegate);
  }
  std::shared_ptr<ScanReaderDelegate> readerDelegate() const override {
    return readerDelegate_.lock();
  }
  ScanImageScanner& readerScanner() override { return scanner_; }
  std::shared_ptr<platform::ViewController> readerViewController() override {
    return shared_from_this();
  }
  // Takes the reader away with its own help screen; a screen another owner showed over it stays.
  void dismissReader(bool animated) override;

  bool showsHelpOnFail() const { return showsHelpOnFail_; }
  void setShowsHelpOnFail(bool shows) { showsHelpOnFail_ = shows; }
  bool tracksSymbols() const { return tracksSymbols_; }
  void setTracksSymbols(bool tracks) { tracksSymbols_ = tracks; }
  bool enableCache() const { return enableCache_; }
  void setEnableCache(bool enable) { enableCache_ = enable; }
  bool takesPicture() const { return takesPicture_; }
  void setTakesPicture(bool takes) { takesPicture_ = takes; }
  // 0 single pictures; 2 (sequence) needs the camera's picture stream; 1 is refused
  // (base::Exception kInvalidArgumentException).
  int cameraMode() const { return cameraMode_; }
  void setCameraMode(int mode);
  // There is no camera overlay here: YES is refused (base::Exception).
  bool showsScanControls() const { return false; }
  void setShowsScanControls(bool shows);

  // A picture was picked: read it and tell the delegate.
  void didPick(const platform::ImagePickerInfo& info);
  // Cancel: the delegate's didCancel, else the reader dismisses itself.
  void didCancelPicking();
  // Shows the help page with `reason` modally over the reader.
  void showHelpWithReason(const std::string& reason);
  const std::shared_ptr<ScanHelpController>& help() const { return help_; }

  // Scans with densities 2 × 2 until a picture sets its own.
  ScanImageScanner& scanner() { return scanner_; }

  platform::Rect scanCrop() const { return scanCrop_; }
  void setScanCrop(platform::Rect crop) { scanCrop_ = crop; }
  int64_t maxScanDimension() const { return maxScanDimension_; }
  void setMaxScanDimension(int64_t dimension) { maxScanDimension_ = dimension; }
  // On while camera pictures are scanned one after another: their densities stay as set.
  bool sampling() const { return sampling_; }
  void setSampling(bool sampling) { sampling_ = sampling; }
  // The smoothed seconds between scanned pictures (0 before the second).
  double frameInterval() const { return dtFrame_; }

  // Reads `picture`: the symbols that tie for the best quality (see bestSymbols()), in the
  // scanner's order; empty when none were read. A picture without symbols of at least
  // 640 × 640 pixels is scanned again at half size. A scan error is a failed read.
  std::vector<std::shared_ptr<ScanSymbol>> scanImage(const platform::Image& picture);
  // Scans one region of `picture` (scale 0 for none): the scanner's count, or -1 on error.
  int64_t scanImage(const platform::Image& picture, double scale);
  // The single best symbol of the last scan's results (all of them when `filter` is false): the
  // first of the highest quality; null when there are none.
  std::shared_ptr<ScanSymbol> extractBestResult(bool filter);

 private:
  ScanImageScanner scanner_;
  std::function<double()> hostSeconds_;
  platform::Rect scanCrop_{{0, 0}, {1, 1}};
  int64_t maxScanDimension_ = 640;
  bool sampling_ = false;
  double tFrame_ = 0;
  double dtFrame_ = 0;
  ScanReaderScreenServices services_;
  std::weak_ptr<ScanReaderDelegate> readerDelegate_;
  std::shared_ptr<ScanHelpController> help_;
  std::shared_ptr<ScanHelpDelegate> helpDelegate_;
  bool showsHelpOnFail_ = true;
  bool tracksSymbols_ = true;
  bool enableCache_ = true;
  bool takesPicture_ = false;
  int cameraMode_ = 0;
};

}  // namespace portico::barcode
