#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/webview/fake/FakeWebView.h"
#include "services/startad/api/StartAdFacade.h"

namespace portico::services::startad::testing {

// The container's side of the advertisement, recorded: the items it was asked to show, the
// main page's readiness, the splash image, the download queue, and two fake web views (the
// advertisement page's and the main page's). Main (test) thread only.
class FakeStartAdHost : public StartAdHost {
 public:
  void showAdWebViewWithItems(const base::DictionaryRef& item) override { shown.push_back(item); }
  bool isAppJSLoaded() const override { return appJSLoaded; }
  void setIsAppJSLoaded(bool on) override { appJSLoaded = on; }
  std::shared_ptr<platform::WebView> advertisementWebView() const override { return adView; }
  std::shared_ptr<platform::WebView> mainWebView() const override { return mainView; }
  bool isSplashImageVisible() const override { return splashVisible; }
  void hideSplashImage() override { splashVisible = false; }
  StartAdDownloads& startAdDownloads() override { return downloads; }

  std::vector<base::DictionaryRef> shown;
  bool appJSLoaded = false;
  bool splashVisible = true;
  StartAdDownloads downloads;
  std::shared_ptr<platform::FakeWebView> adView = std::make_shared<platform::FakeWebView>();
  std::shared_ptr<platform::FakeWebView> mainView = std::make_shared<platform::FakeWebView>();
};

}  // namespace portico::services::startad::testing
