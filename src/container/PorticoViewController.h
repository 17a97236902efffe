#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ViewController.h"

namespace portico::platform {
class WebView;
}

namespace portico::container {

// The container's root view controller: its view holds the container's web view. It supports
// portrait only and never rotates. Main thread only.
class PorticoViewController : public platform::ViewController {
 public:
  PorticoViewController() = default;

  // The orientations listed in Info.plist, in order.
  const std::vector<platform::InterfaceOrientation>& supportedOrientations() const {
    return supportedOrientations_;
  }
  void setSupportedOrientations(std::vector<platform::InterfaceOrientation> orientations) {
    supportedOrientations_ = std::move(orientations);
  }
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  void setWebView(std::shared_ptr<platform::WebView> webView) { webView_ = std::move(webView); }

  std::string className() const override { return "PorticoViewController"; }

  // The portrait mask bit only.
  unsigned supportedInterfaceOrientations() const override {
    return platform::kInterfaceOrientationMaskPortrait;
  }
  bool shouldAutorotate() const override { return false; }
  bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation) const {
    return false;
  }
  void didRotateFromInterfaceOrientation(platform::InterfaceOrientation) override {}

 private:
  std::vector<platform::InterfaceOrientation> supportedOrientations_;
  std::shared_ptr<platform::WebView> webView_;
};

}  // namespace portico::container
