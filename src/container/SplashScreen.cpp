// The container's splash screen and its hooks for the start-up advertisement service.

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Text.h"
#include "container/ContainerLog.h"
#include "container/JavaScriptString.h"
#include "container/PorticoDelegate.h"
#include "container/PorticoSettings.h"
#include "container/PorticoViewController.h"
#include "container/ZarnUIDevice.h"
#include "platform/device/DeviceProfile.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/URLRequest.h"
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
  if (auto exact = bundle.pathForResource(name, "")) return exact->string();
  return std::nullopt;
}

// The system version's major number ("6.1" gives 6); 0 when it has none.
int majorVersion(std::string_view version) {
  int major = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
    if (major > 1000) break;
  }
  return major;
}

}  // namespace

void PorticoDelegate::receivedOrientationChange(const platform::Notification&) {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  if (!imageView_) showSplashScreen();
}

void PorticoDelegate::showSplashScreen() {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  // The splash covers the launched window; before launch there is nothing to cover.
  if (!window_) return;
  const platform::DeviceProfile& device = *platform().deviceProfile;
  platform::Rect screenBounds = platform::Screen::mainScreen(device).bounds;

  if (!webViewWithAd_) {
    webViewWithAd_ = platform().webViewFactory();
    if (webViewWithAd_) {
      webViewWithAd_->setFrame(screenBounds);
      webViewWithAd_->setBounces(false);
      webViewWithAd_->setScrollEnabled(false);
      webViewWithAd_->setScrollsToTop(false);
      webViewWithAd_->setHidden(true);
      adWebViewHost_ = std::make_shared<platform::View>(screenBounds);
      adWebViewHost_->addWebView(webViewWithAd_);
      window_->addSubview(adWebViewHost_);
      zLoadStartAdWebViewDelegate_ = startAd_->makeLoadStartAdWebViewDelegate(
          std::static_pointer_cast<services::startad::StartAdHost>(shared_from_this()));
      platform::WebViewDelegate delegate;
      std::weak_ptr<services::startad::ZLoadStartAdWebViewDelegate> weak =
          zLoadStartAdWebViewDelegate_;
      delegate.shouldStartLoadWithRequest = [weak](const platform::net::URLRequest& request,
                                                   platform::NavigationType type) {
        auto page = weak.lock();
        return page ? page->shouldStartLoadWithRequest(request, type) : true;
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
      webViewWithAd_->setDelegate(std::move(delegate));
      // A missing page leaves the advertisement web view empty.
      if (std::optional<std::filesystem::path> page = pathForResource(kAdPage)) {
        webViewWithAd_->loadRequest(platform::net::URLRequest(
            platform::net::URL::fileURLWithPath(page->string()),
            platform::net::URLRequestCachePolicy::kUseProtocolCachePolicy, kAdPageTimeout));
      }
    }
    zLoadStartAdManager_ = startAd_->makeLoadStartAdManager(
        std::static_pointer_cast<services::startad::StartAdHost>(shared_from_this()));
    try {
      if (zLoadStartAdManager_) zLoadStartAdManager_->loadAd();
    } catch (const base::Exception& e) {
      containerLog("init ZLoadStartAdManager:" + base::logField(e.reason()));
    } catch (const std::exception& e) {
      containerLog("init ZLoadStartAdManager:" + base::logField(e.what()));
    }
  }

  std::string imageName = "Default";
  base::Value launchImageFile = platform().bundle->objectForInfoDictionaryKey("UILaunchImageFile");
  if (std::optional<std::string_view> name = launchImageFile.asString()) imageName = *name;
  double rotation = 0;
  int orientation = device.orientation();
  double w = screenBounds.size.width;
  double h = screenBounds.size.height;
  bool pad = isIPad();
  bool dynamic = isSplashImageDynamic();
  std::optional<std::string> image;
  std::string shownName = imageName;

  if (pad) {
    if (orientation < 1 || orientation > 4) {
      orientation = static_cast<int>(platform().application->statusBarOrientation());
    }
    std::string name;
    switch (orientation) {
      case 2:
        name = imageName + "-Portrait";
        rotation = std::numbers::pi;
        break;
      case 3:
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
    image = bundleImage(*platform().bundle, resolveImageResource(name));
  } else if (!dynamic) {
    image = bundleImage(*platform().bundle, resolveImageResource("Default"));
  } else {
    shownName = "(null)";
    if (std::optional<LaunchImageKeys> keys =
            launchImageKeys(ZarnUIDevice::currentResolution(device))) {
      std::optional<std::filesystem::path> documents = applicationDocumentsDirectory();
      base::Value downloadedKey = getlaunchImages(keys->downloaded);
      std::optional<std::string_view> downloaded = downloadedKey.asString();
      if (documents && downloaded && !downloaded->empty()) {
        std::string path = (*documents / *downloaded).string();
        bool exists =
            launchImageExists_ ? launchImageExists_(path) : std::filesystem::is_regular_file(path);
        if (exists) image = path;
      }
      if (!image) {
        base::Value fallbackKey = getlaunchImages(keys->fallback);
        if (std::optional<std::string_view> fallback = fallbackKey.asString()) {
          image = bundleImage(*platform().bundle, *fallback);
        }
      }
    }
  }
  if (!image) {
    containerLog("WARNING: Splash-screen image '" + base::logField(shownName) +
                 "' was not found. Orientation: " + std::to_string(orientation) +
                 ", iPad: " + (pad ? "1" : "0"));
  }

  imageView_ = std::make_shared<platform::ImageView>(image);
  imageView_->setTag(kSplashImageTag);
  if (dynamic && !pad && majorVersion(device.systemVersion()) < 7) {
    imageView_->setBounds(platform::Rect{{0, 0}, {w, h - 20}});
    imageView_->setCenter({w / 2, (h - 20) / 2 + 20});
  } else {
    imageView_->setBounds(platform::Rect{{0, 0}, {w, h}});
    imageView_->setCenter({w / 2, h / 2});
  }
  imageView_->setAutoresizingMask(platform::kAutoresizingNone);
  imageView_->setRotation(rotation);
  window_->addSubview(imageView_);

  platform::ActivityIndicatorViewStyle style = platform::ActivityIndicatorViewStyle::Gray;
  base::Value topIndicator = settings_ ? settings_->get("TopActivityIndicator") : base::Value();
  if (std::optional<std::string_view> top = topIndicator.asString()) {
    if (*top == "whiteLarge") style = platform::ActivityIndicatorViewStyle::WhiteLarge;
    if (*top == "white") style = platform::ActivityIndicatorViewStyle::White;
  }
  activityView_ = std::make_shared<platform::ActivityIndicatorView>(style);
  activityView_->setTag(kSplashSpinnerTag);
  if (PorticoSettings::boolValue(settings_, "ShowSplashScreenSpinner", true)) {
    window_->addSubview(activityView_);
  }
  if (viewController_) activityView_->setCenter(viewController_->view()->center());
  activityView_->startAnimating();
}

void PorticoDelegate::autoHideSplashScreen() {
  if (!PorticoSettings::boolValue(settings_, "AutoHideSplashScreen", true)) return;
  if (imageView_) imageView_->setHidden(true);
  if (activityView_) activityView_->setHidden(true);
  if (window_ && viewController_) window_->bringSubviewToFront(viewController_->view().get());
}

void PorticoDelegate::addLoadStartAdDownloadItems(const base::DictionaryRef& item) {
  if (!item) return;
  std::lock_guard lock(splashMutex_);
  if (!zLoadStartAdDownloadItems_) {
    zLoadStartAdDownloadItems_ = base::Dictionary::make();
    isOnFileDownload_ = false;
  }
  const base::Value* idValue = item->find("id");
  std::optional<std::string_view> id = idValue ? idValue->asString() : std::nullopt;
  if (!id) return;
  if (zLoadStartAdDownloadItems_->find(*id) == nullptr) {
    zLoadStartAdDownloadItems_->set(*id, base::Value(item->copy(base::Mutability::Immutable)));
  }
}

void PorticoDelegate::updateLoadStartAdDownloadStatu(bool downloading) {
  std::lock_guard lock(splashMutex_);
  isOnFileDownload_ = downloading;
}

base::DictionaryRef PorticoDelegate::zLoadStartAdDownloadItems() const {
  std::lock_guard lock(splashMutex_);
  return zLoadStartAdDownloadItems_ ? zLoadStartAdDownloadItems_->copy(base::Mutability::Immutable)
                                    : nullptr;
}

bool PorticoDelegate::isOnFileDownload() const {
  std::lock_guard lock(splashMutex_);
  return isOnFileDownload_;
}

void PorticoDelegate::setLoadStartAdDownloadItemValue(std::string_view id, std::string_view key,
                                                      base::Value value) {
  std::lock_guard lock(splashMutex_);
  if (!zLoadStartAdDownloadItems_) return;
  const base::Value* recorded = zLoadStartAdDownloadItems_->find(id);
  base::DictionaryRef item = recorded ? recorded->asDictionary() : nullptr;
  if (!item) return;
  base::DictionaryRef changed = item->copy(base::Mutability::Mutable);
  changed->set(key, std::move(value));
  zLoadStartAdDownloadItems_->set(id, base::Value(changed->copy(base::Mutability::Immutable)));
}

bool PorticoDelegate::isSplashImageVisible() const { return imageView_ && !imageView_->isHidden(); }

void PorticoDelegate::hideSplashImage() {
  if (imageView_) imageView_->setHidden(true);
  if (activityView_) activityView_->setHidden(true);
}

void PorticoDelegate::showAdWebViewWithItems(const base::DictionaryRef& item) {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  if (!webViewWithAd_ || !zLoadStartAdWebViewDelegate_ || !item) return;
  zLoadStartAdWebViewDelegate_->setAdItem(item);
  if (!zLoadStartAdWebViewDelegate_->isWebViewLoaded()) {
    zLoadStartAdWebViewDelegate_->setIsAdLoaded(true);
    return;
  }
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
  std::optional<std::string_view> id = idValue ? idValue->asString() : std::nullopt;
  std::optional<std::string_view> imageName = imageValue ? imageValue->asString() : std::nullopt;
  if (!id || !imageName || !services::startad::isPlainPathComponent(*id) ||
      !services::startad::isPlainPathComponent(*imageName)) {
    containerLog("showAdWebViewWithItems error: the item names no plain file: " +
                 base::logField(*json));
    return;
  }
  std::string imageURL = services::startad::advertisementImageURL(
      platform().sandbox->cachesDirectory().string(), *id, *imageName);
  webViewWithAd_->evaluateJavaScript("showAd(" + *json + ",'" + javaScriptStringContent(imageURL) +
                                     "')");
  webViewWithAd_->setHidden(false);
}

void PorticoDelegate::releaseAdWebView() {
  if (adWebViewHost_) adWebViewHost_->removeFromSuperview();
  adWebViewHost_.reset();
  webViewWithAd_.reset();
  zLoadStartAdWebViewDelegate_.reset();
}

}  // namespace portico::container
