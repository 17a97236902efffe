#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "container/PluginRegistry.h"
#include "container/PluginResult.h"
#include "container/PorticoDelegate.h"
#include "container/Services.h"
#include "platform/runloop/WeakFactory.h"
#include "sdk/hallo/api/HLApiFacade.h"
#include "sdk/koko_message/api/KokoApiInterfaceFacade.h"
#include "sdk/parley/api/PYApiFacade.h"

namespace portico::http {
class WireHTTPContext;
}

namespace portico::app {

// The application's delegate: the container with what is particular to this application. At
// launch it registers for notifications (system version 8.0 and later), registers the application
// with the Hallo, Parley and Koko platforms and starts the usage-analytics agent; it routes URLs
// opened in the application to those platforms' SDKs; it turns the pages' analytics links into
// events and traces every other page visit; and it hands the SDKs' late replies (share, pay and
// login results) to the plug-in that made the request, share replies after a 0.5 s one-shot timer.
// Made with std::make_shared; lives for the whole process. Main thread only.
class AppDelegate : public container::PorticoDelegate {
 public:
  // The application's registrations with the services it uses. They are configuration, read from
  // the bundle's information dictionary: the dictionary "PorticoRegistrations" with the texts
  // "HalloAppId", "ParleyAppId", "KokoAppId", "UsageAppKey" and "UsageServerURL"; the
  // application's own URL scheme is the first scheme of "CFBundleURLTypes". Missing ones are
  // empty.
  struct Registrations {
    std::string halloAppId;
    std::string parleyAppId;
    std::string kokoAppId;
    std::string analyticsAppKey;
    std::string analyticsServerURL;  // ends in "index.php?"
    std::string urlScheme;

    // The registrations of the installed bundle.
    static Registrations fromBundle();
  };

  // An application whose pages can call the plug-in classes of `registry`, talking to the
  // `services` installed so far; registrations from the bundle.
  explicit AppDelegate(container::PluginRegistry registry, container::Services services = {});
  AppDelegate(container::PluginRegistry registry, container::Services services,
              Registrations registrations);

  // The plug-in classes the application offers its pages. The mall and SOAP plug-ins run their
  // requests in the engine context `http`; they are left out without one.
  static container::PluginRegistry pluginRegistry(std::shared_ptr<http::WireHTTPContext> http);

  // Called once, when the first page load has ended: with null when it finished, with the error
  // when it failed (a cancelled load does not end it: the page that replaced it does).
  void setFirstPageLoadObserver(std::function<void(const base::Error* error)> observer) {
    firstPageLoadObserver_ = std::move(observer);
  }

  // ---- Application.

  // Registers for notifications and their device token (system version 8.0 and later: the token
  // comes on a later turn of the loop), registers the application with the services (each
  // missing one logged once), then the container's launch.
  bool applicationDidFinishLaunchingWithOptions(const base::DictionaryRef& launchOptions) override;
  void didRegisterForRemoteNotificationsWithDeviceToken(const base::Bytes& deviceToken) override;
  void didFailToRegisterForRemoteNotificationsWithError(const base::Error& error) override;
  void didReceiveRemoteNotification(const base::DictionaryRef& userInfo) override;

  // A URL of the own scheme goes to the container only; any other is offered to the Parley, Hallo
  // and Koko SDKs in that order, then to the operator account login plug-in (which takes only the
  // reply its waiting login expects), and then handed to the container. True (false only without a
  // URL).
  bool applicationHandleOpenURL(std::string_view url) override;
  // A URL another application (or `portico --open-url`) opened in this one: other schemes as in
  // applicationHandleOpenURL; an own-scheme URL with "openuri=" in its query keeps the URL after it
  // as the invoked URL, and every own-scheme URL is handed to the container. True (false only
  // without a URL).
  bool applicationOpenURL(std::string_view url, std::string_view sourceApplication) override;

  // ---- Web view.

  // Analytics links ("usage:$<command>:$...") are refused and posted to the analytics agent;
  // every other navigation is traced, except "portico..." and "about..." ones, and then decided
  // by the container.
  bool shouldStartLoadWithRequest(const platform::net::URLRequest& request,
                                  platform::NavigationType navigationType) override;
  // Publishes invokeString (when set), then the container's page-load steps.
  void webViewDidFinishLoad() override;
  void didFailLoadWithError(const base::Error& error) override;
  // `url` with every occurrence of the application's home folder path removed.
  std::string parseUrl(std::string_view url) const;

  // ---- SDK replies.

  // A Hallo reply: a share result goes to the "HalloSharing" plug-in 0.5 s later.
  void onReceiveResponse(const sdk::hallo::SendMessageToHLResp& response);
  // A Parley reply: share results to "ParleySharing" 0.5 s later; pay results to parleyPay at
  // once; authorization results to parleyAccount.
  void onResp(const sdk::parley::PYResp& response);
  // A Koko reply: share results to "KokoSharing" 0.5 s later.
  void onResp(const sdk::koko_message::SendMessageToKokoResp& response);

  // A share's answer: the waiting call, the result and which callback gets it.
  struct ShareReply {
    std::string callbackId;
    container::PluginResult result;
    container::AnswerKind kind = container::AnswerKind::Success;
  };
  // Timer targets: answer `reply` through the plug-in cached under "KokoSharing",
  // "ParleySharing" or "HalloSharing"; nothing when there is none.
  void kokoCallbackTimer(const ShareReply& reply);
  void pyCallbackTimer(const ShareReply& reply);
  void hlCallbackTimer(const ShareReply& reply);

  // ---- Properties.

  // Published to the page at each load as `var invokeString = "...";` (escaped as string content)
  // when set; openURLAfterFirstLoad() sets it.
  const std::optional<std::string>& invokeString() const { return invokeString_; }
  void setInvokeString(std::optional<std::string> text) { invokeString_ = std::move(text); }
  // The application was started to open `url`: the page gets it as invokeString at its first
  // load and, after that load, through applicationOpenURL() as a URL handed over later would.
  void openURLAfterFirstLoad(std::string url) {
    invokeString_ = url;
    launchURL_ = std::move(url);
  }
  const Registrations& registrations() const { return registrations_; }

 protected:
  sdk::hallo::HLApiDelegate halloApiDelegate() override;

 private:
  bool isOwnScheme(std::string_view url) const;
  void offerToSdks(std::string_view url);
  // Answers the share waiting in the sharing plug-in cached under `className` (which then waits
  // no more) half a second later; a reply with no share waiting answers nobody.
  void answerShare(const std::string& className, bool success, const std::string& errorText);
  // Answers `reply` through the sharing plug-in `className` after 0.5 s.
  void scheduleShareReply(std::string className, ShareReply reply);
  void answerThroughSharingPlugin(std::string_view className, const ShareReply& reply);
  void firstPageLoadEnded(const base::Error* error);

  Registrations registrations_;
  std::optional<std::string> invokeString_;
  std::optional<std::string> launchURL_;                  // opened after the first load
  platform::WeakFactory<AppDelegate> replyTimers_{this};  // the pending share replies
  std::function<void(const base::Error*)> firstPageLoadObserver_;
};

}  // namespace portico::app
