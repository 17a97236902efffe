#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/Geometry.h"
#include "platform/media/CaptureSession.h"
#include "platform/ui/ViewController.h"

namespace portico::platform {
class Application;
class Image;
class Label;
class Layer;
class RunLoop;
class Toolbar;
class Timer;
class Bundle;
}  // namespace portico::platform

namespace portico::plugins {

// What the QR scanner screen tells its owner: a code's text, or the error text of a refused
// camera; and (optional) that the user left with the back button, which ends the scan without an
// answer.
struct PelkMyBarCodeViewDelegate {
  std::function<void(const std::string& text)> callPelkMyBarCodeResult;
  std::function<void(const std::string& text)> callPelkMyBarCodeErrResult;
  std::function<void()> pelkMyBarCodeDidCancel;
};

// The geometry of the scanner screen for a screen of w × h points at (x, y).
struct PelkMyBarCodeLayout {
  float x = 0, y = 0, w = 0, h = 0;
  float scannerW = 0;  // side of the square window: h / 3
  float scannerX = 0;  // h / 3.5, the window's top as the scan line and the lower veil use it
  float scannerY = 0;  // h / 3.5, the window's top
  float left() const { return (w - scannerW) * 0.5f; }
  platform::Rect upperVeil() const;
  platform::Rect leftVeil() const;
  platform::Rect rightVeil() const;
  platform::Rect lowerVeil() const;
  platform::Rect scanLine() const;
  // The region of interest of the metadata output (normalised, rotated as the platform wants it).
  platform::Rect rectOfInterest() const;
  // The eight 20-point corner strokes, each from a corner point inset by 2.
  std::vector<std::pair<platform::Point, platform::Point>> cornerStrokes() const;
  static PelkMyBarCodeLayout forScreen(platform::Rect bounds);
};

// The scan line's next top: one point down while above the window's bottom less 20, else back to
// 20 below the window's top.
float nextScanLineTop(float top, const PelkMyBarCodeLayout& layout);

// What the screen needs of the platform.
struct PelkMyBarCodeServices {
  std::shared_ptr<platform::RunLoop> mainLoop;
  // Whether the desktop lets things move (Application::animationsEnabled); null: they move.
  std::shared_ptr<platform::Application> application;
  std::shared_ptr<platform::CaptureSystem> camera;  // null: no camera
  std::shared_ptr<platform::Bundle> bundle;
  platform::Rect screenBounds{{0, 0}, {320, 480}};
};

// The QR code scanner screen: the camera picture with a square window in the middle, a dark veil
// around it, green corner marks, a moving scan line, a text under the window, and a bar with back
// and torch buttons, the screen's title between them. The text under the window wraps within the
// band below it. The first QR code seen inside the window ends the scan; a refused or missing
// camera gives the error text once the screen has appeared, and the back button answers nothing.
// The scan line moves only while the desktop's animations are on: switched off, it stands where it
// is and its timer stops, and it moves on once they are back. When the screen goes away the
// scan-line timer and the capture session stop and the torch goes off. Main thread only.
class PelkMyBarCodeViewController : public platform::ViewController {
 public:
  // The screen's title, shown in its bar.
  static constexpr const char* kTitle = "二维码扫描";
  static inline const std::string kCameraRefusedText =
      "请在iPhone的“设置-隐私-相机”中允许访问相机。";
  // The error text when the computer has no camera (or none it may use): connect or allow one.
  static inline const std::string kNoCameraText = "请连接摄像头，或允许本应用访问摄像头。";

  static std::shared_ptr<PelkMyBarCodeViewController> make(const base::Dictionary& options,
                                                           PelkMyBarCodeServices services);
  ~PelkMyBarCodeViewController() override;
  std::string className() const override { return "PelkMyBarCodeViewController"; }

  void setDelegate(std::shared_ptr<PelkMyBarCodeViewDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  const std::optional<std::string>& descText() const { return descText_; }
  const std::optional<std::string>& btnText() const { return btnText_; }
  const std::optional<std::string>& errorMsgText() const { return errorMsgText_; }
  bool hasCameraAuthor() const { return hasCameraAuthor_; }
  bool torchIsOn() const { return torchIsOn_; }
  const PelkMyBarCodeLayout& layout() const { return layout_; }

  void viewDidLoad() override;
  // Lays the screen out again for a screen of `size` (the window resized): the window, its veils,
  // marks and scan line, the text and the bar follow, and so do the camera picture and the part of
  // it read for codes.
  void viewWillTransitionToSize(platform::Size size) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  bool shouldAutorotate() const override { return false; }
  // Escape leaves the scanner as its back item does: the scan ends without an answer.
  std::shared_ptr<platform::Control> cancelControl() const override { return backItem_; }
  unsigned supportedInterfaceOrientations() const override { return 2; }

  void checkCameraAuthor();
  void openScannerFlash();
  void moveScanLayer();
  void cancelScanner();
  void captureOutput(const std::vector<platform::MetadataObject>& objects);

  const std::shared_ptr<platform::View>& uiView() const { return uiView_; }
  const std::shared_ptr<platform::View>& scanView() const { return scanView_; }
  const std::shared_ptr<platform::Label>& descLabel() const { return descLabel_; }
  // The screen's title, shown in the middle of its bar.
  const std::shared_ptr<platform::Label>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<platform::Toolbar>& navigationBar() const { return navigationBar_; }
  const std::shared_ptr<platform::CaptureSession>& session() const { return session_; }
  const std::shared_ptr<platform::CaptureMetadataOutput>& output() const { return output_; }
  const std::shared_ptr<platform::CaptureDevice>& device() const { return device_; }
  bool isTimerRunning() const { return timer_ != nullptr; }

 protected:
  PelkMyBarCodeViewController() = default;

 private:
  void doViewInit();
  void placeViews();
  void drawScannerBorder();
  void initScanner();
  void finish();
  // Starts the scan line's timer (`enabled`) while the scan runs, or stops it where it is.
  void followMotion(bool enabled);

  PelkMyBarCodeServices services_;
  std::shared_ptr<PelkMyBarCodeViewDelegate> delegate_;
  std::optional<std::string> descText_, btnText_, errorMsgText_;
  bool hasCameraAuthor_ = false;
  // The error text of a scan that cannot start: a refused camera's, or a missing camera's.
  const std::string* cameraErrorText_ = &kCameraRefusedText;
  bool torchIsOn_ = false;
  PelkMyBarCodeLayout layout_;
  std::shared_ptr<platform::View> uiView_, alphUIView_, leftUIView_, rightUIView_,
      alphUIViewBottom_, scannerBorderImage_, scanView_;
  std::shared_ptr<platform::Label> descLabel_, titleLabel_;
  std::shared_ptr<platform::Toolbar> navigationBar_;
  std::shared_ptr<platform::BarButtonItem> backItem_;  // the bar's back item, the way out
  std::shared_ptr<platform::CaptureDevice> device_;
  std::shared_ptr<platform::CaptureDeviceInput> input_;
  std::shared_ptr<platform::CaptureMetadataOutput> output_;
  std::shared_ptr<platform::CaptureSession> session_;
  std::shared_ptr<platform::Layer> preview_;
  std::unique_ptr<platform::Timer> timer_;
  // From the screen's set-up to the scan's end: the line may move.
  bool scanning_ = false;
  std::shared_ptr<const std::function<void(bool)>> motionWatch_;  // the desktop's animations
};

}  // namespace portico::plugins
