/*
 * Reads barcodes from a still picture and runs the picker screen around that. A picked picture
 * goes from didPick() to scanImage(), which draws the region chosen by scanRegion() into a grey
 * image, scans it and, if nothing is found in a large picture, tries again at half size.
 * bestSymbols() then narrows the scanner's results, and didPick() hands them to the reader
 * delegate or takes the failure path with the help page. The scanner keeps the latest results, so
 * extractBestResult() depends on the scan before it.
 */
#include "barcode/ScanReaderController.h"

#include <chrono>
#include <climits>

#include "barcode/HostTime.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "base/Number.h"
#include "platform/media/Image.h"

namespace portico::barcode {

namespace {

// A quality of exactly 10 is accepted, since only lower values are dropped.
constexpr int kMinQuality = 10;

}  // namespace

// Only the target size is limited and scaled; the crop stays in full picture pixels. With the full
// crop and a limit of 640, a 1280 × 960 picture gives 640 × 480, and a scale of 0.5 makes that 320
// × 240. Smaller regions are never enlarged by the limit.
ScanRegion scanRegion(double width, double height, platform::Rect scanCrop,
                      int64_t maxScanDimension, double scale) {
  platform::Rect crop;
  if (width >= height) {
    crop = {{scanCrop.origin.x * width, scanCrop.origin.y * height},
            {scanCrop.size.width * width, scanCrop.size.height * height}};
  } else {
    // An upright picture: the crop's axes are the sensor's, exchanged.
    crop = {{scanCrop.origin.y * width, scanCrop.origin.x * height},
            {scanCrop.size.height * width, scanCrop.size.width * height}};
  }
  double cw = crop.size.width, ch = crop.size.height;
  auto limit = static_cast<double>(maxScanDimension);
  platform::Size size{cw, ch};
  // The longer side is set to the limit and the other follows in proportion. A wide region within
  // the limit also fails the second test, as its height is no greater than its width.
  if (cw >= ch && cw > limit) {
    size = {limit, ch * limit / cw};
  } else if (ch > limit) {
    size = {cw * limit / ch, limit};
  }
  if (scale != 0) size = {size.width * scale, size.height * scale};
  return {crop, size};
}

// The cast truncates, so 721 gives 2.002 and density 2, 1199 still gives 2, and 1200 gives 3. The
// formula would already yield 2 at 720, which is why that side is handled by the comparison.
int scanDensity(double side) { return side > 720 ? static_cast<int>((side / 240 + 1) / 2) : 1; }

// Works in one pass with a rising threshold. Qualities 5, 12, 30, 30 of ordinary symbols drop the
// first, keep index 1, clear it when 30 appears, and return indices 2 and 3.
std::vector<size_t> bestSymbols(std::span<const SymbolScore> scores) {
  std::vector<size_t> kept;
  int threshold = kMinQuality;
  for (size_t i = 0; i < scores.size(); ++i) {
    // The maximum value lets a QR code pass whatever its own quality is, and several QR codes tie
    // and are all kept.
    int quality = scores[i].type == ScanSymbol::kQRCodeType ? INT_MAX : scores[i].quality;
    if (quality < threshold) {
      base::logf("ScanReaderController:     type=%d quality=%d < %d", scores[i].type, quality,
                 threshold);
      continue;
    }
    if (quality > threshold) {
      threshold = quality;
      kept.clear();
    }
    base::logf("ScanReaderController:     type=%d quality=%d", scores[i].type, quality);
    kept.push_back(i);
  }
  return kept;
}

ScanReaderController::ScanReaderController(std::function<double()> hostSeconds)
    : hostSeconds_(hostSeconds ? std::move(hostSeconds) : steadyHostSeconds) {
  scanner_.setSymbology(0, kZbarConfigXDensity, 2);
  scanner_.setSymbology(0, kZbarConfigYDensity, 2);
}

int64_t ScanReaderController::scanImage(const platform::Image& picture, double scale) {
  double now = hostSeconds_();
  // Averages the newest interval with the running value, so older intervals fade by half each
  // time: a stored 0.4 s and a new 0.2 s give 0.3 s.
  dtFrame_ = dtFrame_ == 0 ? now - tFrame_ : (dtFrame_ + (now - tFrame_)) / 2;
  tFrame_ = now;

  ScanRegion region =
      scanRegion(picture.pixelWidth(), picture.pixelHeight(), scanCrop_, maxScanDimension_, scale);
  // The densities follow the size actually drawn, after limit and scale, and replace those set by
  // the constructor.
  if (!sampling_) {
    scanner_.setSymbology(0, kZbarConfigXDensity, scanDensity(region.size.width));
    scanner_.setSymbology(0, kZbarConfigYDensity, scanDensity(region.size.height));
  }
  // The grey image lives only for this call; the decoded symbols remain reachable through the
  // scanner's results.
  auto image = ScanImage::create(picture, region.crop, region.size);
  if (!image) return -1;
  return scanner_.scanImage(*image);
}

std::vector<std::shared_ptr<ScanSymbol>> ScanReaderController::scanImage(
    const platform::Image& picture) {
  double start = hostSeconds_();
  int64_t n = scanImage(picture, 0);
  // Only a clean zero leads to the second pass; an error (-1) does not. Both sides must reach 640
  // pixels.
  if (n == 0 && picture.pixelWidth() >= 640 && picture.pixelHeight() >= 640) {
    n = scanImage(picture, 0.5);
  }
  std::vector<std::shared_ptr<ScanSymbol>> kept;
  // A scan error is a failed read: the results left are an earlier picture's.
  if (n > 0) {
    if (auto results = scanner_.results()) {
      auto symbols = results->symbols();
      std::vector<SymbolScore> scores;
      for (const auto& symbol : symbols) scores.push_back({symbol->type(), symbol->quality()});
      for (size_t i : bestSymbols(scores)) kept.push_back(symbols[i]);
    }
  }
  base::logf("ScanReaderController: read %d filtered symbols in %ss total",
             static_cast<int>(kept.size()), base::formatGeneral(hostSeconds_() - start).c_str());
  return kept;
}

std::shared_ptr<ScanSymbol> ScanReaderController::extractBestResult(bool filter) {
  auto results = scanner_.results();
  if (!results) return nullptr;
  // results() returns a fresh wrapper, so this filter setting affects no other view of the same
  // scan.
  results->setFilterSymbols(filter);
  std::shared_ptr<ScanSymbol> best;
  for (auto& symbol : results->symbols()) {
    // The strict comparison keeps the earliest of equal symbols. QR codes get no preference here,
    // unlike in bestSymbols().
    if (!best || symbol->quality() > best->quality()) best = symbol;
  }
  return best;
}

std::shared_ptr<ScanReaderController> ScanReaderController::make(
    ScanReaderScreenServices services) {
  // The clock and the picker sources are read from the services before they are moved into the
  // reader, so these steps cannot be swapped.
  auto reader = std::make_shared<ScanReaderController>(services.reader.clock);
  platform::ImagePicker::setUp(reader, services.pickerSources);
  reader->services_ = std::move(services);
  // The reader stores these callbacks, so capturing a shared pointer would make it own itself and
  // never be destroyed.
  std::weak_ptr<ScanReaderController> weak = reader;
  platform::ImagePicker::Delegate picker;
  picker.didFinishPickingMediaWithInfo = [weak](platform::ImagePicker&,
                                                const platform::ImagePickerInfo& info) {
    if (auto self = weak.lock()) self->didPick(info);
  };
  picker.didCancel = [weak](platform::ImagePicker&) {
    if (auto self = weak.lock()) self->didCancelPicking();
  };
  reader->setDelegate(std::move(picker));
  return reader;
}

void ScanReaderController::setCameraMode(int mode) {
  // The refusal comes before the assignment, so the earlier mode survives the exception.
  if (mode == 1) {
    throw base::Exception(base::kInvalidArgumentException,
                          "ScanReaderController cannot set cameraMode=Sampling when "
                          "USE_PRIVATE_APIS=0");
  }
  cameraMode_ = mode;
}

void ScanReaderController::setShowsScanControls(bool shows) {
  if (shows) {
    throw base::Exception(base::kInvalidArgumentException,
                          "ScanReaderController cannot set showsScanControls=YES for OS<3.1");
  }
}

void ScanReaderController::didPick(const platform::ImagePickerInfo& info) {
  std::vector<std::shared_ptr<ScanSymbol>> results;
  // Without an original image the results stay empty and the pick is handled as a failed read.
  if (info.originalImage) results = scanImage(*info.originalImage);
  std::shared_ptr<ScanReaderDelegate> delegate = readerDelegate();
  if (results.empty()) {
    // A picture from the library can simply be picked again; one from the camera cannot.
    const bool retry = sourceType() != platform::ImagePickerSourceType::Camera;
    if (showsHelpOnFail_ && retry) showHelpWithReason("FAIL");
    if (delegate && delegate->didFailToRead) {
      delegate->didFailToRead(*this, retry);
    } else if (!retry) {
      dismissModalViewControllerAnimated(true);
    }
    return;
  }
  // With nobody to receive the symbols the reader closes itself. Otherwise it stays up after the
  // callback, and dismissing it is left to the delegate.
  if (!delegate || !delegate->didFinishPickingMediaWithInfo) {
    dismissModalViewControllerAnimated(true);
    return;
  }
  ScanReaderInfo found;
  found.originalImage = info.originalImage;
  found.results = std::move(results);
  delegate->didFinishPickingMediaWithInfo(*this, found);
}

void ScanReaderController::didCancelPicking() {
  std::shared_ptr<ScanReaderDelegate> delegate = readerDelegate();
  if (delegate && delegate->didCancel) {
    delegate->didCancel(*this);
  } else {
    dismissModalViewControllerAnimated(true);
  }
}

void ScanReaderController::dismissReader(bool animated) {
  // The reader's own help goes first and without animation, because it lies on top of the reader.
  if (help_ && help_->presentingViewController().get() == this) help_->dismissOnly(false);
  dismissOnly(animated);
}

void ScanReaderController::showHelpWithReason(const std::string& reason) {
  // An earlier help page is taken down before its pointer is overwritten, so two are not stacked.
  if (help_) help_->dismissModalViewControllerAnimated(false);
  help_ = ScanHelpController::make(services_.help, reason);
  // The reader must already be held by a shared pointer, or shared_from_this() throws. The weak
  // capture avoids a cycle, because the reader owns the delegate that holds the callback.
  std::weak_ptr<ScanReaderController> weak =
      std::static_pointer_cast<ScanReaderController>(shared_from_this());
  helpDelegate_ = std::make_shared<ScanHelpDelegate>();
  helpDelegate_->helpControllerDidFinish = [weak](ScanHelpController& help) {
    // The page is dismissed before help_ is reset, since the reset may drop the last reference to
    // the object that `help` refers to.
    help.dismissModalViewControllerAnimated(true);
    if (auto self = weak.lock()) self->help_.reset();
  };
  help_->setDelegate(helpDelegate_);
  presentViewController(help_, true);
}

}  // namespace portico::barcode
