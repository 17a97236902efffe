/*
 * Covers the launched window with a splash image and a spinner, and runs the start-up
 * advertisement in a web view that stays hidden until there is an item to show. attach must come
 * first, since showSplashScreen does nothing without a window and resources. The first showing
 * starts the advertisement and then adds the image above it. An item arrives through
 * showAdWebViewWithItems, which leaves it with the page's delegate while the page is loading and
 * otherwise reveals the web view. Each way of ending the splash asks for the web view's release,
 * which happens only when no advertisement is showing and is final.
 */
#include "container/SplashScreen.h"

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Text.h"
#include "container/ContainerLog.h"
#include "container/ContainerResources.h"
#include "container/JavaScriptString.h"
#include "container/PorticoSettings.h"
#include "container/PorticoViewController.h"
#include "container/ZarnUIDevice.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/URLRequest.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "platform/webview/WebView.h"

namespace portico::container {
namespace {

constexpr int kSplashImageTag = 1;
constexpr int kSplashSpinnerTag = 2;
constexpr double kAdPageTimeout = 20.0;
constexpr const char* kAdPage = "pages/main/loadStartAd.html";

// The launch-image keys of "launchImages" for a screen code: the downloaded image's key (a path
// under Documents) and the bundle image's key.
struct LaunchImageKeys {
  const char* downloaded;
  const char* fallback;
};

// Codes 3, 6 and 61 share one downloaded image but have their own bundle images: code 6 gives
// "launch6401136" and "default7501334". An unlisted code gives nothing, and the caller then shows
// a splash without an image.
std::optional<LaunchImageKeys> launchImageKeys(int64_t screenCode) {
  switch (screenCode) {
    case 1:
      return LaunchImageKeys{"launch320480", "default320480"};
    case 2:
      return LaunchImageKeys{"launch640960", "default640960"};
    case 3:
      return LaunchImageKeys{"launch6401136", "default6401136"};
    case 6:
      return LaunchImageKeys{"launch6401136", "default7501334"};
    case 61:
      return LaunchImageKeys{"launch6401136", "default12422208"};
    default:
      return std::nullopt;
  }
}

// The bundle image called `name`: "<name>.png" in the bundle's root, else the file of that exact
// name.
std::optional<std::string> bundleImage(platform::Bundle& bundle, std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (auto png = bundle.pathForResource(name, "png")) return png->string();
  // Serves names that already carry their extension: "a.png" is first looked up as "a.png.png" and
  // then found here.
  if (auto exact = bundle.pathForResource(name, "")) return exact->string();
  return std::nullopt;
}

// The installed platform: the splash screen is part of the container's launch, which reads it.
const platform::Platform& platformServices() { return platform::current(); }

// The system version's major number ("6.1" gives 6); 0 when it has none.
int majorVersion(std::string_view version) {
  int major = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
    // Keeps a long run of digits from overflowing the int: the value can reach 10009 at most
    // before the loop ends.
    if (major > 1000) break;
  }
  return major;
}

}  // namespace

// A null service is replaced by the inert one, so startAdvertisement can call startAd_ without a
// test.
SplashScreen::SplashScreen(std::shared_ptr<services::startad::StartAdFacade> startAd,
                           platform::NotificationCenter& notificationCenter)
    : startAd_(startAd ? std::move(startAd)
                       : std::make_shared<services::startad::InertStartAdFacade>()) {
  // The token is a member: the observation ends with this object.
  orientationObservation_ = notificationCenter.addObserver(
      platform::kDeviceOrientationDidChangeNotification, nullptr,
      [this](const platform::Notification& n) { receivedOrientationChange(n); });
}

SplashScreen::~SplashScreen() = default;

void SplashScreen::attach(std::shared_ptr<platform::Window> window,
                          std::shared_ptr<PorticoViewController> viewController,
                          std::shared_ptr<platform::WebView> mainWebView,
                          std::shared_ptr<const ContainerResources> resources) {
  window_ = std::move(window);
  viewController_ = std::move(viewController);
  mainWebView_ = std::move(mainWebView);
  resources_ = std::move(resources);
}

void SplashScreen::receivedOrientationChange(const platform::Notification&) {
  PORTICO_ASSERT_ON_LOOP(platformServices().mainRunLoop);
  // An image that exists but is hidden also counts, so turning the device does not bring back a
  // splash that is over. Before attach no image gets made, and the next change tries again.
  if (!imageView_) showSplashScreen();
}

// When the factory gives no web view, the manager is still made and loads its item, but
// showAdWebViewWithItems then ignores what it is handed.
void SplashScreen::startAdvertisement() {
  const platform::Platform& platform = platformServices();
  platform::Rect screenBounds = platform::Screen::mainScreen(*platform.deviceProfile).bounds;
  webViewWithAd_ = platform.webViewFactory();
  if (webViewWithAd_) {
    webViewWithAd_->setFrame(screenBounds);
    webViewWithAd_->setBounces(false);
    webViewWithAd_->setScrollEnabled(false);
    webViewWithAd_->setScrollsToTop(false);
    webViewWithAd_->setShowsScrollIndicators(false);
    // The hidden state doubles as the record that no advertisement is showing; adPageProcessEnded
    // and releaseAdWebViewOnceOver both read it.
    webViewWithAd_->setHidden(true);
    adWebViewHost_ = std::make_shared<platform::View>(screenBounds);
    adWebViewHost_->addWebView(webViewWithAd_);
    window_->addSubview(adWebViewHost_);
    // The delegate and the manager get weak references because this object owns them; strong ones
    // would form a cycle. This object must itself be held by a shared_ptr, or weak_from_this gives
    // an empty pointer.
    zLoadStartAdWebViewDelegate_ = startAd_->makeLoadStartAdWebViewDelegate(weak_from_this());
    platform::WebViewDelegate delegate;
    // The web view's callbacks hold the page delegate weakly, so they do not keep it alive once
    // releaseAdWebView has dropped it.
    std::weak_ptr<services::startad::ZLoadStartAdWebViewDelegate> weak =
        zLoadStartAdWebViewDelegate_;
    delegate.shouldStartLoadWithRequest = [weak, splash = weak_from_this()](
                                              const platform::net::URLRequest& request,
                                              platform::NavigationType type) {
      auto page = weak.lock();
      // With the page delegate gone, the navigation is allowed.
      const bool start = page ? page->shouldStartLoadWithRequest(request, type) : true;
      // The page may have closed the advertisement.
      if (auto self = splash.lock()) self->releaseAdWebViewOnceOver();
      return start;
    };
    delegate.webViewDidStartLoad = [weak] {
      if (auto page = weak.lock()) page->webViewDidStartLoad();
    };
    delegate.webViewDidFinishLoad = [weak] {
      if (auto page = weak.lock()) page->webViewDidFinishLoad();
    };
    delegate.didFailLoadWithError = [weak](const base::Error&) {
      if (auto page = weak.lock()) page->didFailLoadWithError();
    };
    delegate.webContentProcessDidTerminate = [splash = weak_from_this()](platform::WebProcessEnd) {
      if (auto self = splash.lock()) self->adPageProcessEnded();
    };
    // Set before the load, so that the first page's start, finish and failure reach the delegate.
    webViewWithAd_->setDelegate(std::move(delegate));
    loadAdPage();
  }
  // Comes after the web view and its delegate are in place: an item handed over during loadAd
  // would otherwise be dropped by showAdWebViewWithItems.
  zLoadStartAdManager_ = startAd_->makeLoadStartAdManager(weak_from_this(), resources_->settings());
  // An exception from loadAd is only logged, so that showSplashScreen goes on to put up the image.
  try {
    if (zLoadStartAdManager_) zLoadStartAdManager_->loadAd();
  } catch (const base::Exception& e) {
    containerLog("init ZLoadStartAdManager:" + base::logField(e.reason()));
  } catch (const std::exception& e) {
    containerLog("init ZLoadStartAdManager:" + base::logField(e.what()));
  }
}

void SplashScreen::loadAdPage() {
  // A missing page leaves the advertisement web view empty.
  if (std::optional<std::filesystem::path> page = resources_->pathForResource(kAdPage)) {
    webViewWithAd_->loadRequest(platform::net::URLRequest(
        platform::net::URL::fileURLWithPath(page->string()),
        platform::net::URLRequestCachePolicy::kUseProtocolCachePolicy, kAdPageTimeout));
  }
}

// While the advertisement may still show (the splash is up) or shows, its page is loaded again,
// once per launch, and shows its item again when it has one (its delegate hands it over at every
// load). After that the view stays without a page: it costs no process, and nothing shows in it
// any more (an item that comes after the splash has gone is too late).
void SplashScreen::adPageProcessEnded() {
  if (!webViewWithAd_ || adPageLoadedAgain_) return;
  if (!isSplashImageVisible() && webViewWithAd_->isHidden()) return;
  // Set before loading, so a page whose process ends every time is loaded twice at most: once by
  // startAdvertisement and once here.
  adPageLoadedAgain_ = true;
  loadAdPage();
}

void SplashScreen::showSplashScreen() {
  PORTICO_ASSERT_ON_LOOP(platformServices().mainRunLoop);
  // The splash covers the launched window; before launch there is nothing to cover.
  if (!window_ || !resources_) return;
  const platform::Platform& platform = platformServices();
  const platform::DeviceProfile& device = *platform.deviceProfile;
  platform::Rect screenBounds = platform::Screen::mainScreen(device).bounds;

  // Runs before the image is added, which leaves the advertisement's host view beneath the splash.
  // adReleased_ keeps a later showing from building the advertisement again.
  if (!webViewWithAd_ && !adReleased_) startAdvertisement();

  const ContainerResources& resources = *resources_;
  const base::DictionaryRef& settings = resources.settings();
  // Only the iPad branch builds a file name from this; elsewhere it can appear in the warning but
  // does not choose the image.
  std::string imageName = "Default";
  base::Value launchImageFile = platform.bundle->objectForInfoDictionaryKey("UILaunchImageFile");
  if (std::optional<std::string_view> name = launchImageFile.asString()) imageName = *name;
  double rotation = 0;
  int orientation = device.orientation();
  double w = screenBounds.size.width;
  double h = screenBounds.size.height;
  bool pad = resources.isIPad();
  bool dynamic = resources.isSplashImageDynamic();
  std::optional<std::string> image;
  std::string shownName = imageName;

  if (pad) {
    // Only 1 to 4 select an image and a rotation. For another value, such as 0 or 5, the status
    // bar's orientation decides, and if that is not 2, 3 or 4 either, the portrait image is shown
    // unturned.
    if (orientation < 1 || orientation > 4) {
      orientation = static_cast<int>(platform.application->statusBarOrientation());
    }
    std::string name;
    switch (orientation) {
      case 2:
        name = imageName + "-Portrait";
        rotation = std::numbers::pi;
        break;
      case 3:
        // Orientations 3 and 4 share one landscape image, turned a quarter in opposite directions;
        // orientation 2 likewise reuses the portrait image with a half turn.
        name = imageName + "-Landscape";
        rotation = std::numbers::pi / 2;
        break;
      case 4:
        name = imageName + "-Landscape";
        rotation = -std::numbers::pi / 2;
        break;
      default:
        name = imageName + "-Portrait";
        break;
    }
    image = bundleImage(*platform.bundle, ContainerResources::resolveImageResource(name));
  } else if (!dynamic) {
    image = bundleImage(*platform.bundle, ContainerResources::resolveImageResource("Default"));
  } else {
    // A dynamic splash has no single name to report, so the warning shows this text whichever
    // lookup failed.
    shownName = "(null)";
    if (std::optional<LaunchImageKeys> keys =
            launchImageKeys(ZarnUIDevice::currentResolution(device))) {
      std::optional<std::filesystem::path> documents = resources.applicationDocumentsDirectory();
      base::Value downloadedKey = resources.getlaunchImages(keys->downloaded);
      std::optional<std::string_view> downloaded = downloadedKey.asString();
      if (documents && downloaded && !downloaded->empty()) {
        std::string path = (*documents / *downloaded).string();
        // launchImageExists_, when set, takes the place of the file system test.
        bool exists =
            launchImageExists_ ? launchImageExists_(path) : std::filesystem::is_regular_file(path);
        if (exists) image = path;
      }
      // The bundle image steps in for each way the downloaded one can be missing: no Documents
      // directory, an absent or empty entry, or no file at the path.
      if (!image) {
        base::Value fallbackKey = resources.getlaunchImages(keys->fallback);
        if (std::optional<std::string_view> fallback = fallbackKey.asString()) {
          image = bundleImage(*platform.bundle, *fallback);
        }
      }
    }
  }
  if (!image) {
    containerLog("WARNING: Splash-screen image '" + base::logField(shownName) +
                 "' was not found. Orientation: " + std::to_string(orientation) +
                 ", iPad: " + (pad ? "1" : "0"));
  }

  // Made even without an image, because the view's existence and hidden state are what the other
  // methods read to learn whether the splash is up.
  imageView_ = std::make_shared<platform::ImageView>(image);
  imageView_->setTag(kSplashImageTag);
  // Leaves the top 20 points free on systems before 7. On a 320 by 480 screen the view is 320 by
  // 460 with its centre at (160, 250), so it spans 20 to 480 vertically. A version without a
  // leading number counts as 0 and is treated the same way.
  if (dynamic && !pad && majorVersion(device.systemVersion()) < 7) {
    imageView_->setBounds(platform::Rect{{0, 0}, {w, h - 20}});
    imageView_->setCenter({w / 2, (h - 20) / 2 + 20});
  } else {
    imageView_->setBounds(platform::Rect{{0, 0}, {w, h}});
    imageView_->setCenter({w / 2, h / 2});
  }
  imageView_->setAutoresizingMask(platform::kAutoresizingNone);
  imageView_->setRotation(rotation);
  // The inline error page was launched before the image existed; it stays uncovered.
  if (showsInlinePage_) imageView_->setHidden(true);
  window_->addSubview(imageView_);

  // Stays gray when the setting is absent, is not a string or names another style.
  platform::ActivityIndicatorViewStyle style = platform::ActivityIndicatorViewStyle::Gray;
  base::Value topIndicator = settings ? settings->get("TopActivityIndicator") : base::Value();
  if (std::optional<std::string_view> top = topIndicator.asString()) {
    if (*top == "whiteLarge") style = platform::ActivityIndicatorViewStyle::WhiteLarge;
    if (*top == "white") style = platform::ActivityIndicatorViewStyle::White;
  }
  activityView_ = std::make_shared<platform::ActivityIndicatorView>(style);
  activityView_->setTag(kSplashSpinnerTag);
  // The setting decides only whether the spinner enters the window; the object exists either way,
  // so centring and hiding it need no second look at the setting.
  if (PorticoSettings::boolValue(settings, "ShowSplashScreenSpinner", true)) {
    window_->addSubview(activityView_);
  }
  if (viewController_) activityView_->setCenter(viewController_->view()->center());
  activityView_->startAnimating();
}

void SplashScreen::autoHideSplashScreen() {
  base::DictionaryRef settings = resources_ ? resources_->settings() : nullptr;
  // When the setting is false the splash stays up until another call hides it, and no release is
  // requested here.
  if (!PorticoSettings::boolValue(settings, "AutoHideSplashScreen", true)) return;
  if (imageView_) imageView_->setHidden(true);
  if (activityView_) activityView_->setHidden(true);
  // The advertisement's host view may still be in the window, so the page's view is raised above
  // it.
  if (window_ && viewController_) window_->bringSubviewToFront(viewController_->view().get());
  releaseAdWebViewOnceOver();
}

// The value is also kept for an image made later, which showSplashScreen then hides at once.
// Passing false does not bring a hidden image back.
void SplashScreen::setShowsInlinePage(bool inlinePage) {
  showsInlinePage_ = inlinePage;
  if (inlinePage && imageView_) imageView_->setHidden(true);
}

bool SplashScreen::isHasRequest() const {
  return zLoadStartAdManager_ && zLoadStartAdManager_->isHasRequest();
}

base::DictionaryRef SplashScreen::zLoadStartRequestItem() const {
  return zLoadStartAdManager_ ? zLoadStartAdManager_->zLoadStartRequestItem() : nullptr;
}

bool SplashScreen::isSplashImageVisible() const { return imageView_ && !imageView_->isHidden(); }

// Ends the splash whatever AutoHideSplashScreen says. It does not raise the page's view, so an
// advertisement already revealed keeps its place in the window.
void SplashScreen::hideSplashImage() {
  if (imageView_) imageView_->setHidden(true);
  if (activityView_) activityView_->setHidden(true);
  releaseAdWebViewOnceOver();
}

void SplashScreen::showAdWebViewWithItems(const base::DictionaryRef& item) {
  PORTICO_ASSERT_ON_LOOP(platformServices().mainRunLoop);
  if (!webViewWithAd_ || !zLoadStartAdWebViewDelegate_ || !item) return;
  // Stored before the load test, so the delegate has the item both for a page still loading and
  // for one loaded again after its process ended.
  zLoadStartAdWebViewDelegate_->setAdItem(item);
  if (!zLoadStartAdWebViewDelegate_->isWebViewLoaded()) {
    zLoadStartAdWebViewDelegate_->setIsAdLoaded(true);
    return;
  }
  // Only an image that exists and is hidden means the splash is over. A null one must pass,
  // because startAdvertisement runs before showSplashScreen makes the first image.
  if (imageView_ && imageView_->isHidden()) return;

  base::Result<std::string> json = platform::JSONSerialization::stringWithJSONObject(
      base::Value(item), platform::JSONWritingOptions{.prettyPrinted = true});
  if (!json.ok()) {
    containerLog("showAdWebViewWithItems error:" + json.error().localizedDescription());
    return;
  }
  // The id and the image name come from the advertisement server: each must name one entry, so
  // that the page is never pointed at another file.
  const base::Value* idValue = item->find("id");
  const base::Value* imageValue = item->find("imageName");
  // Only strings are accepted: an id sent as the number 7 is refused like a missing one.
  std::optional<std::string_view> id = idValue ? idValue->asString() : std::nullopt;
  std::optional<std::string_view> imageName = imageValue ? imageValue->asString() : std::nullopt;
  if (!id || !imageName || !services::startad::isPlainPathComponent(*id) ||
      !services::startad::isPlainPathComponent(*imageName)) {
    containerLog("showAdWebViewWithItems error: the item names no plain file: " +
                 base::logField(*json));
    return;
  }
  std::string imageURL = services::startad::advertisementImageURL(
      platformServices().sandbox->cachesDirectory().string(), *id, *imageName);
  // The JSON text goes in as an object literal, but the URL sits between single quotes and has to
  // be escaped: an apostrophe in the caches path would otherwise end the string early.
  webViewWithAd_->evaluateJavaScript("showAd(" + *json + ",'" + javaScriptStringContent(imageURL) +
                                     "')");
  webViewWithAd_->setHidden(false);
}

void SplashScreen::releaseAdWebViewOnceOver() {
  if (!webViewWithAd_) return;
  // Posted rather than done at once, because a caller may be inside one of the web view's own
  // callbacks, and releasing the view there could destroy it while it is still running.
  platformServices().mainRunLoop->post([weak = weak_from_this()] {
    std::shared_ptr<SplashScreen> self = weak.lock();
    // Judged when the task runs, so an advertisement revealed after the request keeps its view.
    // Several requests may be queued: once one has released the view, the rest find it null and
    // return.
    if (!self || !self->webViewWithAd_ || self->isSplashImageVisible() ||
        !self->webViewWithAd_->isHidden()) {
      return;
    }
    self->releaseAdWebView();
  });
}

// The manager is kept, so isHasRequest and zLoadStartRequestItem still answer after the view has
// gone.
void SplashScreen::releaseAdWebView() {
  adReleased_ = true;
  if (adWebViewHost_) adWebViewHost_->removeFromSuperview();
  adWebViewHost_.reset();
  webViewWithAd_.reset();
  zLoadStartAdWebViewDelegate_.reset();
}

}  // namespace portico::container
