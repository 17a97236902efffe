#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/Value.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/webview/WebView.h"
#include "services/startad/api/StartAdFacade.h"

namespace portico::platform {
class ActivityIndicatorView;
class ImageView;
class View;
class WebView;
class Window;
}  // namespace portico::platform

namespace portico::container {

class ContainerResources;
class PorticoViewController;

// The container's splash screen and the host of the start-up advertisement: from the first
// orientation change of the device after launch it shows the launch image (tag 1) and a spinner
// (tag 2) over the window, and, once, a hidden web view with the advertisement page, whose page
// delegate and manager the start-up advertisement service makes. A page load hides the splash
// (unless the settings say "AutoHideSplashScreen" false). PorticoDelegate owns it from its
// creation and attaches the launched window to it. Made with std::make_shared (the advertisement
// manager and page delegate hold it weakly). Main thread only.
class SplashScreen : public services::startad::StartAdHost,
                     public std::enable_shared_from_this<SplashScreen> {
 public:
  // A splash screen that shows advertisements through `startAd` (the inert facade when null).
  // Observes the device's orientation changes in `notificationCenter` for as long as it lives.
  SplashScreen(std::shared_ptr<services::startad::StartAdFacade> startAd,
               platform::NotificationCenter& notificationCenter);
  ~SplashScreen() override;
  SplashScreen(const SplashScreen&) = delete;
  SplashScreen& operator=(const SplashScreen&) = delete;

  // The launched container: the window the splash covers, its root view controller and main web
  // view, the resources and the settings it reads. Before this the splash shows nothing.
  void attach(std::shared_ptr<platform::Window> window,
              std::shared_ptr<PorticoViewController> viewController,
              std::shared_ptr<platform::WebView> mainWebView,
              std::shared_ptr<const ContainerResources> resources);

  // The device's orientation changed: the first notification builds the splash screen; later
  // ones do nothing.
  void receivedOrientationChange(const platform::Notification& notification);
  // Builds, once, the hidden advertisement web view (starting the advertisement manager), then
  // the splash image view and the spinner over the root view.
  void showSplashScreen();
  // Hides the splash image view and the spinner when "AutoHideSplashScreen" is absent or true and
  // brings the root view to the front (a page has loaded).
  void autoHideSplashScreen();
  // Says whether the launched page is the inline error page (the start page is missing). That page
  // is shown at once, without the splash image: the image is hidden now, or as soon as the first
  // orientation change builds it.
  void setShowsInlinePage(bool inlinePage);
  // Ends the advertisement for this launch: releases its web view (taken from the window) and
  // its page delegate; none is made again.
  void releaseAdWebView();

  // The launch-image test: true when a downloaded launch image exists at the path. The
  // application installs the file-transfer plug-in's test; until then the file system is asked.
  void setLaunchImageExists(std::function<bool(const std::string& path)> test) {
    launchImageExists_ = std::move(test);
  }

  const std::shared_ptr<platform::ImageView>& imageView() const { return imageView_; }
  const std::shared_ptr<platform::ActivityIndicatorView>& activityView() const {
    return activityView_;
  }
  const std::shared_ptr<platform::WebView>& webViewWithAd() const { return webViewWithAd_; }
  const std::shared_ptr<services::startad::ZLoadStartAdWebViewDelegate>&
  zLoadStartAdWebViewDelegate() const {
    return zLoadStartAdWebViewDelegate_;
  }
  // The advertisement manager started with the first splash; null before.
  const std::shared_ptr<services::startad::ZLoadStartAdManager>& zLoadStartAdManager() const {
    return zLoadStartAdManager_;
  }
  // Whether the advertisement server answered, and its answer (the manager's; false and null
  // before the manager exists).
  bool isHasRequest() const;
  base::DictionaryRef zLoadStartRequestItem() const;

  // StartAdHost.
  void showAdWebViewWithItems(const base::DictionaryRef& item) override;
  bool isAppJSLoaded() const override { return isAppJSLoaded_; }
  void setIsAppJSLoaded(bool loaded) override { isAppJSLoaded_ = loaded; }
  std::shared_ptr<platform::WebView> advertisementWebView() const override {
    return webViewWithAd_;
  }
  std::shared_ptr<platform::WebView> mainWebView() const override { return mainWebView_; }
  bool isSplashImageVisible() const override;
  void hideSplashImage() override;
  services::startad::StartAdDownloads& startAdDownloads() override { return startAdDownloads_; }

 private:
  // Makes the hidden advertisement web view and its page delegate, and starts the manager.
  void startAdvertisement();
  // Loads the advertisement page into its web view; nothing when the bundle has none.
  void loadAdPage();
  // The advertisement page's process has ended.
  void adPageProcessEnded();
  // Once the advertisement can no longer show (the splash has gone and its view is hidden), its
  // view and the page process it holds are let go, on the next turn of the main loop (the caller
  // may be the view's own delegate).
  void releaseAdWebViewOnceOver();

  std::shared_ptr<services::startad::StartAdFacade> startAd_;
  platform::ObserverToken orientationObservation_;
  std::function<bool(const std::string& path)> launchImageExists_;
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<PorticoViewController> viewController_;
  std::shared_ptr<platform::WebView> mainWebView_;
  std::shared_ptr<const ContainerResources> resources_;
  std::shared_ptr<platform::ImageView> imageView_;
  std::shared_ptr<platform::ActivityIndicatorView> activityView_;
  std::shared_ptr<platform::WebView> webViewWithAd_;
  std::shared_ptr<platform::View> adWebViewHost_;  // the window's view showing webViewWithAd_
  std::shared_ptr<services::startad::ZLoadStartAdWebViewDelegate> zLoadStartAdWebViewDelegate_;
  std::shared_ptr<services::startad::ZLoadStartAdManager> zLoadStartAdManager_;
  services::startad::StartAdDownloads startAdDownloads_;
  bool isAppJSLoaded_ = false;
  bool showsInlinePage_ = false;
  bool adPageLoadedAgain_ = false;  // once per launch, after its process ended
  bool adReleased_ = false;         // the advertisement has ended for this launch
};

}  // namespace portico::container
