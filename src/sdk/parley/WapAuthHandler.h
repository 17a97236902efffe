#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"
#include "platform/ui/ViewController.h"
#include "sdk/parley/PYMessages.h"

namespace portico::platform {
class AppRouter;
class WebView;
}  // namespace portico::platform

namespace portico::sdk::parley {

struct PYApiInternalDelegate;

// What the web authorization screen tells its handler about the cancel button.
struct PYUIWebViewControllDelegate {
  std::function<void()> onShowLeftBar;
  std::function<void()> onHiddenLeftBar;
  // The process of the page shown ended: the authorization's state went with it.
  std::function<void()> onPageEnded;
};

// The web authorization screen: a web view of its own (outside the container's navigation
// policy) showing Parley's authorization pages. A navigation whose URL holds "#hide" hides the
// cancel button, any other shows it. A navigation to the application's own Parley scheme is not
// loaded: it goes to `appRouter` as a URL opened in the application (how the pages answer).
// Main thread only.
class PYUIWebViewControll : public platform::ViewController {
 public:
  PYUIWebViewControll(PYUIWebViewControllDelegate delegate,
                      std::function<std::shared_ptr<platform::WebView>()> webViewFactory,
                      std::shared_ptr<platform::AppRouter> appRouter, std::string appScheme);
  ~PYUIWebViewControll() override;

  std::string className() const override { return "PYUIWebViewControll"; }
  // Escape leaves the flow as its "取消" does, while the page lets it show.
  std::shared_ptr<platform::Control> cancelControl() const override {
    return navigationItem().leftBarButtonItem;
  }
  void viewDidLoad() override;
  // Loads `url` in the web view.
  void refresh(const std::string& url);
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }

 private:
  PYUIWebViewControllDelegate delegate_;
  std::function<std::shared_ptr<platform::WebView>()> webViewFactory_;
  std::shared_ptr<platform::AppRouter> appRouter_;
  std::string appScheme_;
  std::shared_ptr<platform::WebView> webView_;
};

// Runs Parley's web authorization when the Parley application is missing: a modal screen shows
// the mobile-check page, then the SMS authorization page, whose answer comes back to the
// application as its "oauth" reply URL. When the process of the page shown ends, the flow ends
// with a -1 reply (kPageEndedErrStr): the page's state is gone, and with the cancel button hidden
// the user could not even leave a page loaded again. Main thread only.
class WapAuthHandler {
 public:
  struct Services {
    std::shared_ptr<platform::RunLoop> mainRunLoop;
    std::function<std::shared_ptr<platform::WebView>()> webViewFactory;
    std::shared_ptr<platform::AppRouter> appRouter;
    // The base URL of Parley's authorization pages ("https://host"); empty: no web authorization.
    std::optional<std::string> webAuthURL;
  };

  explicit WapAuthHandler(Services services);
  ~WapAuthHandler();

  // Starts a flow (closing one that runs, without a reply) over `currentVC`. False, with nothing
  // shown, when no authorization page address is configured or there is no controller.
  bool beginWapAuth(const message::SendAuthReq& request,
                    std::shared_ptr<platform::ViewController> currentVC, const std::string& appId,
                    const PYApiInternalDelegate* delegate);
  // Continues a running flow with the SMS page for an "<id>://wapoauth?..." URL.
  bool handleWapOAuthOpenUrl(std::string_view url);
  // Ends a running flow; false when none runs.
  bool endWapAuth();
  // The "取消" button: a −2 reply to the flow's delegate, then the end.
  void cancelWapOAuth();
  // The error text of the reply that ends a flow whose page's process ended.
  static constexpr const char* kPageEndedErrStr = "the authorization page stopped";

  std::string getMobileCheckUrl() const;
  bool running() const { return running_; }
  const std::shared_ptr<PYUIWebViewControll>& webViewController() const { return screen_; }

 private:
  std::shared_ptr<PYUIWebViewControll> getWebViewController();
  void onShowLeftBar();
  void onHiddenLeftBar();
  void onPageEnded();

  Services services_;
  std::shared_ptr<PYUIWebViewControll> screen_;
  std::string appId_;
  uint64_t timeStamp_ = 0;
  message::SendAuthReq request_;
  std::function<void(const message::BaseResp&)> onResp_;
  bool running_ = false;
  std::unique_ptr<platform::Timer> firstLoad_;
  platform::WeakFactory<WapAuthHandler> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::sdk::parley
