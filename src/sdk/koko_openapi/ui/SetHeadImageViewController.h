#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "platform/Geometry.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/Clock.h"
#include "platform/ui/ViewController.h"
#include "sdk/koko_openapi/net/ZZOSDKReachability.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"

namespace portico::platform {
class ActivityIndicatorView;
class Image;
class ImageView;
class Label;
class ScrollView;
class Timer;
class Toolbar;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

class APIResponse;
class SetHeadImageViewController;
class UINotifyView;
class ZZDataReport;

// What the SDK's own screens (ZZUiKit and its head-image screen) use: the web view kit's platform
// (loop, application, web views, bundle, device), the clock, the notification center, the
// reachability targets and the web host ("KokoWebURL") whose reachability decides an upload.
struct ZZUiServices {
  ZZWebViewKitEnvironment webViewKit;
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  ZZOSDKReachabilityServices reachability;
  std::string webURL;
};

// The uploader behind the head-image screen (the session object). Optional members; not owned.
struct SetHeadImageDelegate {
  // Starts the upload of the cropped `image`; its number, or -1 when none was started.
  std::function<int32_t(SetHeadImageViewController& screen, const platform::Image& image,
                        const std::string& fileName)>
      didFinishedSetUserLocalPic;
  // The screen wants to be closed; `seq` is the upload under way, or -1.
  std::function<bool(int32_t seq)> didCancelled;
};

// The outline of the crop square: a 1-point white rectangle along its bounds. Touches pass
// through it. Main thread only.
class DestRectView : public platform::View {
 public:
  using platform::View::View;
};

// The set-head-image screen: the picture full-screen behind a dark mask with a square hole of the
// screen's smaller side W, moved and zoomed by the user; "选取" crops the square (at most 640 ×
// 640), hands it to the delegate for upload and shows the outcome as a toast; after a success the
// toast's end asks the delegate to close the screen, after a failure the button reads "重试".
// The zoom, the initial offset and the crop all use W, so the uploaded square is the one framed
// on any screen width. Reports 10653–10661 go to the tag reports of `report` (which outlives
// the screen). Main thread only; made with std::make_shared.
class SetHeadImageViewController : public platform::ViewController {
 public:
  static constexpr int32_t kNoUpload = -1;

  SetHeadImageViewController(ZZUiServices services, ZZDataReport& report);
  ~SetHeadImageViewController() override;

  std::string className() const override { return "SetHeadImageViewController"; }
  // Escape leaves the screen as its "取消" does.
  std::shared_ptr<platform::Control> cancelControl() const override { return cancelBtn_; }

  // The nickname shown above the hole, shortened to 24 (Latin counting 1, others 2) with "…".
  void setNick(const std::optional<std::string>& nick);
  const std::optional<std::string>& nick() const { return nick_; }
  // The picture: redrawn with its longer side at 2048 when it has more than 2048 × 2048 pixels.
  void setImage(const std::shared_ptr<platform::Image>& image);
  const std::shared_ptr<platform::Image>& image() const { return image_; }
  void setFileName(std::string fileName) { fileName_ = std::move(fileName); }
  const std::string& fileName() const { return fileName_; }
  void setAppId(std::string appId) { appId_ = std::move(appId); }
  void setDelegate(std::weak_ptr<SetHeadImageDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

  // What the window kit hands over: {"nick": …} (false unless a non-empty text), and the
  // upload's answer (false for none).
  bool setViewControllerData(const base::DictionaryRef& data);
  bool setViewControllerResponse(const std::shared_ptr<APIResponse>& response);
  void setUserHeadPicResponse(const std::shared_ptr<APIResponse>& response);

  void cancelBtnClick();
  void selectBtnClick();
  void onTimer();
  void showNotify(std::shared_ptr<const platform::Image> image, const std::string& text);
  void onTimerNotifyView();
  void removeNotifyView();
  void onClickApp();

  static std::string stringByZZOSDKTruncateWithDotAtLimit(size_t limit, const std::string& text);
  platform::Size screenSizeOrientationIndependent() const;
  // The size at which the shorter side is W.
  platform::Size ajustDisplaySize(platform::Size size) const;
  void resetImage();
  // The crop of the current position: (x, y, side) in picture pixels.
  platform::Rect cropRect() const;

  void viewDidLoad() override;
  void viewWillTransitionToSize(platform::Size size) override;
  void viewDidUnload() override;
  void viewWillDisappear(bool animated) override;
  void didReceiveMemoryWarning() override;
  unsigned supportedInterfaceOrientations() const override {
    return platform::kInterfaceOrientationMaskPortrait;
  }
  bool shouldAutorotate() const override { return false; }

  // The views (null before the view has loaded).
  const std::shared_ptr<platform::ScrollView>& scrollView() const { return scrollView_; }
  const std::shared_ptr<platform::ImageView>& headImage() const { return headImage_; }
  const std::shared_ptr<platform::Label>& nickLabel() const { return nickLabel_; }
  const std::shared_ptr<platform::ImageView>& kokoImage() const { return kokoImage_; }
  const std::shared_ptr<platform::Toolbar>& toolbar() const { return toolbar_; }
  const std::shared_ptr<platform::BarButtonItem>& selectBtn() const { return selectBtn_; }
  const std::shared_ptr<platform::BarButtonItem>& cancelBtn() const { return cancelBtn_; }
  const std::shared_ptr<UINotifyView>& notify() const { return notify_; }
  const std::shared_ptr<platform::ActivityIndicatorView>& activityView() const {
    return activityView_;
  }
  int32_t seq() const { return seq_; }
  bool isCancelled() const { return isCancelled_; }
  bool isSetUserPic() const { return isSetUserPic_; }

 private:
  void layoutViews();
  void report(const char* action);
  // Reports `action` with the whole seconds the screen has been shown.
  void reportTimeShown(const char* action);
  std::shared_ptr<const platform::Image> bundleImage(const std::string& name) const;
  void startSpinner();
  std::shared_ptr<platform::Image> cropOf(platform::Rect rect) const;
  int32_t handOver(const platform::Image& cropped);
  // Stops and removes the toast on screen, if any.
  void stopNotify();

  ZZUiServices ui_;
  ZZDataReport& report_;
  std::shared_ptr<platform::ScrollView> scrollView_;
  std::shared_ptr<platform::ImageView> headImage_;
  std::shared_ptr<platform::ImageView> kokoImage_;
  std::shared_ptr<DestRectView> destRectView_;
  std::shared_ptr<platform::View> topView_, bottomView_;
  std::shared_ptr<platform::Label> nickLabel_;
  std::shared_ptr<platform::Toolbar> toolbar_;
  std::shared_ptr<platform::BarButtonItem> cancelBtn_, selectBtn_;
  std::shared_ptr<platform::Label> lable_;
  std::shared_ptr<platform::Image> image_;
  std::shared_ptr<UINotifyView> notify_;
  bool isCancelled_ = false;
  bool isSetUserPic_ = false;
  bool lastControllerStatusBarHidden_ = false;
  int32_t seq_ = kNoUpload;
  // When the screen was shown, on the monotonic clock: the time on the screen the statistics
  // server gets counts neither the wall clock being set nor the machine asleep, when nobody sees
  // the screen.
  platform::MonotonicTime enterTime_;
  std::optional<std::string> nick_;
  std::weak_ptr<SetHeadImageDelegate> delegate_;
  std::shared_ptr<platform::ActivityIndicatorView> activityView_;
  std::string fileName_;
  std::string appId_;
  std::unique_ptr<platform::Timer> timer_;
  platform::ObserverToken becomeActive_;
};

}  // namespace portico::sdk::koko_openapi
