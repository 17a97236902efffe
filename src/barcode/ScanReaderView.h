#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "barcode/HostTime.h"
#include "barcode/ScanImage.h"
#include "base/Error.h"
#include "platform/Geometry.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Color.h"
#include "platform/ui/View.h"

namespace portico::platform {
class CaptureDevice;
class CaptureDeviceInput;
class CaptureSession;
class CaptureSystem;
class DeviceProfile;
class Label;
class Layer;
class NotificationCenter;
class ObserverToken;
class PinchGestureRecognizer;
struct Notification;
}  // namespace portico::platform

namespace portico::barcode {

class ScanCaptureReader;
struct ScanCaptureDelegate;
class ScanReaderView;

// What the live reader view tells its client. didReadSymbols is sent for every frame the capture
// reader hands over (on the main thread); the other two are optional and come from the capture
// session's notifications.
struct ScanReaderViewDelegate {
  std::function<void(ScanReaderView&)> readerViewDidStart;
  std::function<void(ScanReaderView&, const std::shared_ptr<ScanSymbolSet>&,
                     const std::optional<platform::Image>&)>
      didReadSymbols;
  std::function<void(ScanReaderView&, const std::optional<base::Error>&)> didStopWithError;
};

// The numbers of one layout pass of the reader view (all rectangles normalised over the image
// except where said).
struct ScanReaderLayout {
  platform::Size oriented;       // the view's size in image orientation, then in view points
  double sx = 0, sy = 0;         // image pixels per view point on each axis
  double imageScale = 1;         // image pixels per view point after zoom
  platform::Rect zoomedCrop;     // the scan crop within the part of the image the zoom shows
  platform::Rect visible;        // the part of the image the view shows
  platform::Rect effectiveCrop;  // what is scanned: their intersection (the zoomed crop if none)
  platform::Rect previewBounds;  // in view points
  platform::Point previewPosition;
  platform::Rect overlayBounds;  // in image pixels
  platform::Point overlayPosition;
  double angle = 0;  // the preview's rotation for the interface orientation
};
// The layout of a `bounds` view in interface orientation `orientation` (1 portrait, 2 upside
// down, 3 landscape right, 4 landscape left) over a camera image of `imageSize` pixels (0 × 0
// while unknown), scanning `scanCrop` at `zoom`.
ScanReaderLayout layoutReaderView(platform::Size bounds, int orientation, platform::Size imageSize,
                                  platform::Rect scanCrop, double zoom);

// The symbol a frame's tracking rectangle follows: the first, replaced by any later QR code, or
// otherwise by a later symbol of strictly higher quality. Null for an empty list.
std::shared_ptr<ScanSymbol> trackedSymbol(const std::vector<std::shared_ptr<ScanSymbol>>& symbols);

// The picture orientation of a result (0 up, 1 down, 2 left, 3 right) for the device's orientation
// (1-4, else face up/down or unknown) in interface orientation `interfaceOrientation`.
int resultImageOrientation(int deviceOrientation, int interfaceOrientation);

// What the reader view needs of the platform: the main loop, the notification center, the device
// (its orientation), the cameras and the host clock.
struct ScanReaderServices {
  std::shared_ptr<platform::RunLoop> mainLoop;
  std::shared_ptr<platform::NotificationCenter> notifications;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  std::shared_ptr<platform::CaptureSystem> camera;
  HostClock clock;
};

// The live camera barcode view: the camera preview filled, zoomed and turned to the interface
// orientation; scanning limited to the crop corrected for zoom and the visible part of the image;
// an animated tracking rectangle over the best symbol of each frame; a frames-per-second badge;
// pinch zoom; results handed to its delegate. create() gives the concrete ScanReaderViewImpl over
// the platform's capture session. Main thread only.
class ScanReaderView : public platform::View {
 public:
  // The reader view over `services.camera` (which must exist), scanning with `scanner` (a new one
  // with densities 3 × 3 when null).
  static std::shared_ptr<ScanReaderView> create(std::shared_ptr<ScanImageScanner> scanner,
                                                ScanReaderServices services);
  ~ScanReaderView() override;

  void setReaderDelegate(std::weak_ptr<ScanReaderViewDelegate> delegate) {
    readerDelegate_ = std::move(delegate);
  }
  std::shared_ptr<ScanReaderViewDelegate> readerDelegate() const { return readerDelegate_.lock(); }
  const std::shared_ptr<ScanCaptureReader>& captureReader() const { return captureReader_; }
  virtual std::shared_ptr<ScanImageScanner> scanner() const = 0;

  bool tracksSymbols() const { return tracksSymbols_; }
  void setTracksSymbols(bool tracks);
  platform::Color trackingColor() const { return trackingColor_; }
  void setTrackingColor(std::optional<platform::Color> color);
  bool allowsPinchZoom() const;
  void setAllowsPinchZoom(bool allows);
  int torchMode() const { return torchMode_; }
  virtual void setTorchMode(int mode) { torchMode_ = mode; }
  bool showsFPS() const { return showsFPS_; }
  virtual void setShowsFPS(bool shows);
  double zoom() const { return zoom_; }
  void setZoom(double zoom);
  void setZoom(double zoom, bool animated);
  double maxZoom() const { return maxZoom_; }
  void setMaxZoom(double zoom) { maxZoom_ = zoom; }
  platform::Rect scanCrop() const { return scanCrop_; }
  void setScanCrop(platform::Rect crop);
  platform::Rect effectiveCrop() const { return effectiveCrop_; }
  const platform::AffineTransform& previewTransform() const { return previewTransform_; }
  void setPreviewTransform(const platform::AffineTransform& transform);
  int interfaceOrientation() const { return interfaceOrientation_; }
  double imageScale() const { return imageScale_; }
  platform::Size imageSize() const { return imageSize_; }
  void setImageSize(platform::Size size);
  void willRotateToInterfaceOrientation(int orientation, double duration);

  bool isStarted() const { return started_; }
  bool isRunning() const { return running_; }
  bool isLocked() const { return locked_; }
  virtual void start();
  virtual void stop();
  virtual void flushCache() {}
  virtual void updateCrop() {}
  virtual std::shared_ptr<platform::CaptureSession> session() const = 0;
  virtual std::shared_ptr<platform::CaptureDevice> device() const = 0;
  virtual void setDevice(std::shared_ptr<platform::CaptureDevice> device) = 0;
  virtual bool enableCache() const = 0;
  virtual void setEnableCache(bool enable) = 0;

  // The layers: the preview (whose contents are the latest frame), the overlay in image pixels,
  // the tracking rectangle and the crop outline; the badge and its label; the pinch.
  const std::shared_ptr<platform::Layer>& preview() const { return preview_; }
  const std::shared_ptr<platform::Layer>& tracking() const { return tracking_; }
  const std::shared_ptr<platform::Layer>& cropLayer() const { return cropLayer_; }
  const std::shared_ptr<platform::Layer>& overlay() const { return overlay_; }
  const std::shared_ptr<platform::View>& fpsView() const { return fpsView_; }
  const std::shared_ptr<platform::Label>& fpsLabel() const { return fpsLabel_; }
  const std::shared_ptr<platform::PinchGestureRecognizer>& pinch() const { return pinch_; }

  void layoutSubviews() override;
  void resetTracking();
  // The raw symbols of one frame (at least one): the tracked one moves the rectangle.
  void didTrackSymbols(const std::shared_ptr<ScanSymbolSet>& symbols);
  void updateTracking(platform::Layer& layer, const ScanSymbol* symbol);
  void handlePinch();
  // The hand-over of one result image to the delegate.
  void didReadNewSymbolsFromImage(const std::shared_ptr<ScanImage>& image);

 protected:
  explicit ScanReaderView(ScanReaderServices services);
  // The view's own set-up: defaults and the pinch.
  void initDefaults();
  // The layer tree over preview_ (which the subclass makes first), then zoom 1.25.
  void initSubviews();

  ScanReaderServices services_;
  std::shared_ptr<ScanCaptureReader> captureReader_;
  std::shared_ptr<ScanCaptureDelegate> captureDelegate_;
  std::shared_ptr<platform::Layer> preview_;
  bool started_ = false;
  bool running_ = false;
  bool locked_ = false;
  bool showsFPS_ = false;
  int torchMode_ = 2;

 private:
  std::weak_ptr<ScanReaderViewDelegate> readerDelegate_;
  platform::Rect scanCrop_{{0, 0}, {1, 1}};
  platform::Rect effectiveCrop_{{0, 0}, {1, 1}};
  platform::AffineTransform previewTransform_;
  double zoom_ = 1.25;
  double zoom0_ = 0;
  double maxZoom_ = 2;
  platform::Color trackingColor_{0, 1, 0, 1};
  bool tracksSymbols_ = true;
  int interfaceOrientation_ = 1;
  double animationDuration_ = 0;
  double imageScale_ = 1;
  platform::Size imageSize_;
  std::shared_ptr<platform::Layer> overlay_;
  std::shared_ptr<platform::Layer> tracking_;
  std::shared_ptr<platform::Layer> cropLayer_;
  std::shared_ptr<platform::View> fpsView_;
  std::shared_ptr<platform::Label> fpsLabel_;
  std::shared_ptr<platform::PinchGestureRecognizer> pinch_;
};

// The reader view over the platform's capture session: one camera input and the capture reader's
// output, the configuration lock (continuous autofocus and torch, retried every 0.5 s while
// refused), the session's notifications turned into running/locked and the delegate's start and
// stop calls, and the capture reader's size and frame rate observed. Main thread only.
class ScanReaderViewImpl final : public ScanReaderView {
 public:
  static std::shared_ptr<ScanReaderViewImpl> make(std::shared_ptr<ScanImageScanner> scanner,
                                                  ScanReaderServices services);
  ~ScanReaderViewImpl() override;

  std::shared_ptr<ScanImageScanner> scanner() const override;
  std::shared_ptr<platform::CaptureSession> session() const override { return session_; }
  std::shared_ptr<platform::CaptureDevice> device() const override { return device_; }
  void setDevice(std::shared_ptr<platform::CaptureDevice> device) override;
  bool enableCache() const override;
  void setEnableCache(bool enable) override;
  void flushCache() override;
  void updateCrop() override;
  void setTorchMode(int mode) override;
  void setShowsFPS(bool shows) override;
  void start() override;
  void stop() override;

  void configureDevice();
  void lockDevice();
  void onVideoStart(const platform::Notification& notification);
  void onVideoStop(const platform::Notification& notification);
  void onVideoError(const platform::Notification& notification);
  // True while a lock retry is waiting.
  bool isLockRetryPending() const { return lockRetry_ != nullptr; }

 private:
  explicit ScanReaderViewImpl(ScanReaderServices services) : ScanReaderView(std::move(services)) {}
  void setUp(std::shared_ptr<ScanImageScanner> scanner);
  void releaseLock();

  std::shared_ptr<platform::CaptureSession> session_;
  std::shared_ptr<platform::CaptureDevice> device_;
  std::shared_ptr<platform::CaptureDeviceInput> input_;
  std::vector<platform::ObserverToken> observers_;
  std::unique_ptr<platform::Timer> lockRetry_;
};

}  // namespace portico::barcode
