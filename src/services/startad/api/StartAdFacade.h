#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/Text.h"
#include "base/Value.h"
#include "services/startad/api/StartAdDownloads.h"

namespace portico::platform {
class WebView;
enum class NavigationType : int;
namespace net {
class URLRequest;
}
}  // namespace portico::platform

namespace portico::services::startad {

// The start-up advertisement service's contract with the container. The container's splash screen
// creates the service's manager at the first splash and hosts the advertisement page in a hidden
// web view driven by the page's delegate; both work back through the splash screen's StartAdHost.
// The service supplies the real facade (installed by the application's launcher); until then the
// container runs with InertStartAdFacade, which shows no advertisement. Header only. Main thread
// only, except where a method says otherwise.

// True for a text that names one entry of a folder: not empty, not "." or "..", without "/" or
// NUL. The advertisement server's "id" (the image's folder under Caches) and "imageName" (the
// file in it) must each be such a text before anything is stored, downloaded or shown. Reentrant.
inline bool isPlainPathComponent(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

// The file URL of an advertisement's image, "file://<caches>/<id>/<imageName>", with the folder
// path, the id and the name percent-escaped (the id and the name as single path segments). A
// relative caches folder (a home named relative to the working folder) is taken from the working
// folder: a URL names an absolute path, and "file://home/..." would name a host. Reentrant.
inline std::string advertisementImageURL(std::string_view caches, std::string_view id,
                                         std::string_view imageName) {
  constexpr std::string_view kSegmentReserved = "/?#;:@&=+$,!'()*[]";
  std::string folder(caches);
  if (!folder.starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    folder = ec ? "/" + folder : absolute.lexically_normal().string();
  }
  if (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return "file://" + base::text::percentEscape(folder) + "/" +
         base::text::percentEscape(id, kSegmentReserved) + "/" +
         base::text::percentEscape(imageName, kSegmentReserved);
}

// What the container offers the advertisement manager and its page's delegate: the views around
// the advertisement and the download queue. The manager keeps its own request and database.
class StartAdHost {
 public:
  virtual ~StartAdHost() = default;
  // Shows `item`, whose files are in the Caches folder under its "id", over the splash screen.
  virtual void showAdWebViewWithItems(const base::DictionaryRef& item) = 0;
  // Whether the main page has said that its scripts are ready (appInited).
  virtual bool isAppJSLoaded() const = 0;
  virtual void setIsAppJSLoaded(bool loaded) = 0;
  // The advertisement page's and the main page's web views (null when absent), whether the
  // splash image is up, and hiding it (the image and its spinner).
  virtual std::shared_ptr<platform::WebView> advertisementWebView() const = 0;
  virtual std::shared_ptr<platform::WebView> mainWebView() const = 0;
  virtual bool isSplashImageVisible() const = 0;
  virtual void hideSplashImage() = 0;
  // The process's one download queue and download flag, which every manager working through
  // this host shares; it lives as long as the host.
  virtual StartAdDownloads& startAdDownloads() = 0;
};

// The start-up advertisement manager.
class ZLoadStartAdManager {
 public:
  virtual ~ZLoadStartAdManager() = default;
  // Starts the request for the current advertisement. May raise base::Exception.
  virtual void loadAd() = 0;
  // Whether the advertisement server answered the launch request, and its answer (null before).
  virtual bool isHasRequest() const { return false; }
  virtual base::DictionaryRef zLoadStartRequestItem() const { return nullptr; }
};

// The delegate of the advertisement page's web view.
class ZLoadStartAdWebViewDelegate {
 public:
  virtual ~ZLoadStartAdWebViewDelegate() = default;
  // Stores the item to show.
  virtual void setAdItem(const base::DictionaryRef& item) = 0;
  // True once the advertisement page has finished loading.
  virtual bool isWebViewLoaded() const = 0;
  // True marks the stored item as waiting: it is shown when the page has loaded.
  virtual void setIsAdLoaded(bool loaded) = 0;
  // Evaluates "try{APP.underly.insertCode('<id>','<ADOBJ_ID>');}catch(eee){}" with the two
  // entries of `dictionary`, each escaped as script string content, in `webView`.
  virtual void writeJsWithDictionary(const base::DictionaryRef& dictionary,
                                     platform::WebView& webView) = 0;
  // The advertisement page's web-view events (the container installs them as its delegate). The
  // load decision answers true to let a navigation load.
  virtual bool shouldStartLoadWithRequest(const platform::net::URLRequest&,
                                          platform::NavigationType) {
    return true;
  }
  virtual void webViewDidStartLoad() {}
  virtual void webViewDidFinishLoad() {}
  virtual void didFailLoadWithError() {}
};

class StartAdFacade {
 public:
  virtual ~StartAdFacade() = default;
  // A new manager working through `host` (the container's splash screen), with `settings` the
  // container's settings file (null when it has none).
  virtual std::shared_ptr<ZLoadStartAdManager> makeLoadStartAdManager(
      std::weak_ptr<StartAdHost> host, base::DictionaryRef settings) = 0;
  // A new delegate of the advertisement page, with nothing loaded or waiting, working through
  // `host` (the container's splash screen).
  virtual std::shared_ptr<ZLoadStartAdWebViewDelegate> makeLoadStartAdWebViewDelegate(
      std::weak_ptr<StartAdHost> host) = 0;
};

// The facade of a process without the advertisement service: its manager requests nothing and
// its page delegate never reports a loaded page and writes nothing.
class InertStartAdFacade : public StartAdFacade {
 public:
  std::shared_ptr<ZLoadStartAdManager> makeLoadStartAdManager(std::weak_ptr<StartAdHost>,
                                                              base::DictionaryRef) override {
    struct Manager : ZLoadStartAdManager {
      void loadAd() override {}
    };
    return std::make_shared<Manager>();
  }
  std::shared_ptr<ZLoadStartAdWebViewDelegate> makeLoadStartAdWebViewDelegate(
      std::weak_ptr<StartAdHost>) override {
    struct Delegate : ZLoadStartAdWebViewDelegate {
      void setAdItem(const base::DictionaryRef&) override {}
      bool isWebViewLoaded() const override { return false; }
      void setIsAdLoaded(bool) override {}
      void writeJsWithDictionary(const base::DictionaryRef&, platform::WebView&) override {}
    };
    return std::make_shared<Delegate>();
  }
};

}  // namespace portico::services::startad
