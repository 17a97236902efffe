#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/webview/fake/FakeWebView.h"
#include "services/startad/api/StartAdFacade.h"

namespace portico::services::startad::testing {

// The container's side of the advertisement, recorded: the download queue and its flag as the
// container keeps them, the items it was asked to show, and two fake web views (the
// advertisement page's and the main page's). Main (test) thread only.
class FakeStartAdHost : public StartAdHost {
 public:
  void addLoadStartAdDownloadItems(const base::DictionaryRef& item) override {
    if (!queue) {
      queue = base::Dictionary::make();
      downloading = false;
    }
    base::Value idValue = item->get("id");
    std::optional<std::string_view> id = idValue.asString();
    if (id && !queue->contains(*id))
      queue->set(*id, base::Value(item->copy(base::Mutability::Mutable)));
  }
  void updateLoadStartAdDownloadStatu(bool on) override {
    downloading = on;
    if (on) ++downloadsStarted;
  }
  void showAdWebViewWithItems(const base::DictionaryRef& item) override { shown.push_back(item); }
  void setIsHasRequest(bool has) override { hasRequest = has; }
  void setZLoadStartRequestItem(base::DictionaryRef item) override { requestItem = item; }
  void setZdbh(std::shared_ptr<void>) override {}
  base::DictionaryRef zLoadStartAdDownloadItems() const override {
    return queue ? queue->copy(base::Mutability::Immutable) : nullptr;
  }
  bool isOnFileDownload() const override { return downloading; }
  void setLoadStartAdDownloadItemValue(std::string_view id, std::string_view key,
                                       base::Value value) override {
    if (!queue) return;
    if (base::DictionaryRef item = queue->get(id).asDictionary()) item->set(key, std::move(value));
  }
  bool isAppJSLoaded() const override { return appJSLoaded; }
  void setIsAppJSLoaded(bool on) override { appJSLoaded = on; }
  std::shared_ptr<platform::WebView> advertisementWebView() const override { return adView; }
  std::shared_ptr<platform::WebView> mainWebView() const override { return mainView; }
  bool isSplashImageVisible() const override { return splashVisible; }
  void hideSplashImage() override { splashVisible = false; }

  // The queue entry of `id` (null when none).
  base::DictionaryRef entry(const std::string& id) const {
    return queue ? queue->get(id).asDictionary() : nullptr;
  }

  base::DictionaryRef queue;
  bool downloading = false;
  int downloadsStarted = 0;
  std::vector<base::DictionaryRef> shown;
  bool hasRequest = false;
  base::DictionaryRef requestItem;
  bool appJSLoaded = false;
  bool splashVisible = true;
  std::shared_ptr<platform::FakeWebView> adView = std::make_shared<platform::FakeWebView>();
  std::shared_ptr<platform::FakeWebView> mainView = std::make_shared<platform::FakeWebView>();
};

}  // namespace portico::services::startad::testing
