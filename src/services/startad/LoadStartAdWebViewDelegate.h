#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "services/startad/api/StartAdFacade.h"

namespace portico::services::startad {

// The service's ZLoadStartAdWebViewDelegate: the delegate of the advertisement page
// "pages/main/loadStartAd.html", which the container hosts hidden over its window. When the page
// has loaded and an item waits, it hands the item to the page ("showAd(<item JSON>,'<image file
// URL>')") and reveals the page. It turns the page's navigations to "LumoAD:<command>" into
// actions, compared without regard to case: SHOW (once the main page said it is ready and while
// the splash is up: "showAdPage()" and the splash goes), CLOSE and CLOSE_AUTO (the page is hidden),
// CHANGE (hidden, and the main page runs "APP.main.executeJsCode" with the item's "changeUrl");
// the last three report APP_BOOTAD_SUCCESS and their own event to the main page when the
// advertisement was visible. Every server text put into a script is escaped as string content.
// Main thread only.
class LoadStartAdWebViewDelegate final : public ZLoadStartAdWebViewDelegate {
 public:
  // A delegate working through `host` (the container) with images in `cachesDirectory`.
  LoadStartAdWebViewDelegate(std::weak_ptr<StartAdHost> host,
                             std::filesystem::path cachesDirectory);

  void setAdItem(const base::DictionaryRef& item) override { adItem_ = item; }
  const base::DictionaryRef& adItem() const { return adItem_; }
  bool isWebViewLoaded() const override { return isWebViewLoaded_; }
  bool isAdLoaded() const { return isAdLoaded_; }
  void setIsAdLoaded(bool loaded) override { isAdLoaded_ = loaded; }
  // Runs "try{APP.underly.insertCode('<id>','<ADOBJ_ID>');}catch(eee){}" in `webView`.
  void writeJsWithDictionary(const base::DictionaryRef& dictionary,
                             platform::WebView& webView) override;

  // The page's navigations: false for a command URL (never loaded), true for any other.
  bool shouldStartLoadWithRequest(const platform::net::URLRequest& request,
                                  platform::NavigationType type) override;
  // The page has loaded: a waiting item is shown.
  void webViewDidFinishLoad() override;

 private:
  // Sets "id" of `event` to `code` and sends it to the main page.
  void sendEvent(const base::DictionaryRef& event, std::string_view code, StartAdHost& host);

  std::weak_ptr<StartAdHost> host_;
  std::filesystem::path cachesDirectory_;
  base::DictionaryRef adItem_;
  bool isAdLoaded_ = false;
  bool isWebViewLoaded_ = false;
};

}  // namespace portico::services::startad
