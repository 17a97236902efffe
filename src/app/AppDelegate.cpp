/*
 * Extends the container's delegate with SDK registration at launch, URL routing, analytics links
 * and the delivery of SDK replies to plug-ins. An opened URL is offered to the SDKs unless it
 * bears the application's own scheme, and in both cases ends in the container's handler. Replies
 * return through callbacks passed along with that offer: a share result claims the waiting
 * callback id at once and is answered from a timer, while pay and login results go straight to the
 * handlers in replySlots(). Those callbacks hold the delegate weakly, so it must already be owned
 * by a shared_ptr when a URL is offered.
 */
#include "app/AppDelegate.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "analytics/api/UsageAgentFacade.h"
#include "barcode/BarcodePlugins.h"
#include "base/Log.h"
#include "base/Text.h"
#include "container/ContainerLog.h"
#include "container/ContainerResources.h"
#include "container/JavaScriptString.h"
#include "container/PTPlugin.h"
#include "container/PluginResult.h"
#include "container/ServicePlugins.h"
#include "container/json/JSON.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/webview/WebView.h"
#include "plugins/analytics/AnalyticsPlugins.h"
#include "plugins/device/DevicePlugins.h"
#include "plugins/social/SocialPlugins.h"
#include "plugins/utility/UtilityPlugins.h"
#include "sdk/common/Registrations.h"
#include "sdk/koko_openapi/api/ZuzurivOAuthFacade.h"
#include "sdk/push/api/PushFacade.h"
#include "services/mall/MallPlugins.h"
#include "services/mall/NetworkManager.h"
#include "services/soap/SoapPlugins.h"
#include "services/startad/StartAdService.h"

namespace portico::app {
namespace {

using container::CommandStatus;
using container::PluginResult;

// Two characters long, so the plain colon of an ordinary URL does not split it.
constexpr const char* kAnalyticsSeparator = ":$";
constexpr double kShareReplyDelaySeconds = 0.5;
// Characters escaped, beyond the URL escaping, in page texts handed to the analytics agent.
constexpr const char* kTraceEscapes = "!*'\"();:@&=+$,/?%#[] ";

// Empty pieces are kept, so the result has at least one element and callers may use front()
// unchecked: "usage:$onevent:$tap" gives three pieces, and "a:$" gives "a" and "". The separator
// must not be empty, because the search would then match at the same place forever.
std::vector<std::string> splitAll(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// A null dictionary, a missing key and a value that is not a string all give an empty text, so
// callers cannot tell these cases apart.
std::string stringFrom(const base::DictionaryRef& dictionary, std::string_view key) {
  if (!dictionary) return {};
  const base::Value* value = dictionary->find(key);
  std::optional<std::string_view> text = value != nullptr ? value->asString() : std::nullopt;
  return text ? std::string(*text) : std::string();
}

// The response message of a Parley pay result code from -5 to 0.
const char* payResponseMessage(int errCode) {
  // The null for other codes is a signal: onResp() then uses the error callback. The failures
  // listed here, -1 to -5, still go through the success callback, carrying their code.
  switch (errCode) {
    case 0:
      return "成功";
    case -1:
      return "普通错误类型";
    case -2:
      return "用户点击取消并返回";
    case -3:
      return "发送失败";
    case -4:
      return "授权失败";
    case -5:
      return "畅聊不支持";
    default:
      return nullptr;
  }
}

}  // namespace

// ---- Registrations.

AppDelegate::Registrations AppDelegate::Registrations::fromBundle() {
  Registrations registrations;
  // The platform must be installed with a bundle before this runs, since the pointer is
  // dereferenced at once.
  platform::Bundle& bundle = *platform::current().bundle;
  base::DictionaryRef ids = sdk::common::registrationsOf(bundle);
  registrations.halloAppId = stringFrom(ids, "HalloAppId");
  registrations.parleyAppId = stringFrom(ids, "ParleyAppId");
  registrations.kokoAppId = stringFrom(ids, "KokoAppId");
  registrations.analyticsAppKey = stringFrom(ids, "UsageAppKey");
  registrations.analyticsServerURL = stringFrom(ids, "UsageServerURL");
  // Each level is checked for type and emptiness, so a malformed entry just leaves urlScheme
  // empty. isOwnScheme() then answers false for every URL, and all of them are offered to the
  // SDKs.
  if (base::ArrayRef types = bundle.objectForInfoDictionaryKey("CFBundleURLTypes").asArray()) {
    if (!types->empty()) {
      if (base::DictionaryRef first = types->at(0).asDictionary()) {
        if (base::ArrayRef schemes = first->get("CFBundleURLSchemes").asArray()) {
          if (!schemes->empty() && schemes->at(0).isString()) {
            registrations.urlScheme = std::string(*schemes->at(0).asString());
          }
        }
      }
    }
  }
  return registrations;
}

// ---- Creation.

AppDelegate::AppDelegate(container::PluginRegistry registry, container::Services services)
    : AppDelegate(std::move(registry), std::move(services), Registrations::fromBundle()) {}

// Uses the registrations as given; the constructor above delegates here after reading them from
// the bundle.
AppDelegate::AppDelegate(container::PluginRegistry registry, container::Services services,
                         Registrations registrations)
    : PorticoDelegate(std::move(registry), std::move(services)),
      registrations_(std::move(registrations)) {}

container::PluginRegistry AppDelegate::pluginRegistry(std::shared_ptr<http::WireHTTPContext> http) {
  container::PluginRegistry registry;
  container::registerContainerPlugins(registry);
  plugins::registerDevicePlugins(registry);
  plugins::registerUtilityPlugins(registry);
  barcode::registerBarcodePlugins(registry);
  plugins::registerSocialPlugins(registry);
  plugins::registerAnalyticsPlugins(registry);
  // Both plug-in families share this one context. The mall plug-ins reach it through a manager
  // that keeps its own reference, so the copy made here must come before any move of `http`.
  if (http) {
    services::mall::registerMallPlugins(
        registry, std::make_shared<services::mall::SharedNetworkManager>(http));
    services::soap::registerSoapPlugins(registry, http);
  }
  services::startad::registerStartAdPlugins(registry);
  return registry;
}

// ---- Application.

bool AppDelegate::applicationDidFinishLaunchingWithOptions(
    const base::DictionaryRef& launchOptions) {
  // Systems of version 8.0 and later register for notifications at launch, so that the device
  // token is known before the page asks for it; older ones wait for the page to register. The
  // icon badge and shake-to-edit have no counterpart on this platform.
  const platform::Platform& installed = platform::current();
  // The version is compared as a number because as text "10.0" would sort before "8.0". Without a
  // device profile nothing is registered at launch.
  if (installed.deviceProfile &&
      base::Value(installed.deviceProfile->systemVersion()).doubleValue() >= 8.0) {
    installed.application->registerUserNotificationSettings(
        sdk::push::kRemoteNotificationTypeBadgeSoundAlert);
    installed.application->registerForRemoteNotificationTypes(
        sdk::push::kRemoteNotificationTypeBadgeSoundAlert);
  }
  if (services().hallo) {
    // The answer is advisory: Hallo replies are handled either way.
    (void)services().hallo->registerApp(registrations_.halloAppId);
  } else {
    base::log("The Hallo SDK is not installed: Hallo replies are not handled.");
  }
  if (services().parley) {
    if (services().parley->registerApp(registrations_.parleyAppId)) {
      base::log("PYApi register Success!");
    }
  } else {
    base::log("The Parley SDK is not installed: Parley replies are not handled.");
  }
  if (services().kokoOpenApi) {
    services().kokoOpenApi->initWithAppId(registrations_.kokoAppId);
  } else {
    base::log("The Koko Open API SDK is not installed: the Koko id is not registered.");
  }
  // Nothing is registered with this SDK here: the Koko id goes to the Open API above, and this
  // test only reports that replies will not come.
  if (!services().kokoMessage) {
    base::log("The Koko message SDK is not installed: Koko replies are not handled.");
  }
  if (services().usageAgent) {
    services().usageAgent->startWithAppKey(registrations_.analyticsAppKey, 0,
                                           registrations_.analyticsServerURL);
  } else {
    base::log("The usage-analytics agent is not installed: pages are not traced.");
  }
  // Launch here only reports the missing service; the wording tells a missing SDK from push being
  // switched off in the configuration.
  if (!services().push) {
    base::log(resources()->isUsingRPush()
                  ? "The push SDK is not installed: the push service is not used."
                  : "Push is off (\"UseRPush\" of Portico.plist): the push service is not used.");
  }
  // The container's launch comes last, so its steps find the services above already registered,
  // and its answer is the result.
  return PorticoDelegate::applicationDidFinishLaunchingWithOptions(launchOptions);
}

void AppDelegate::didRegisterForRemoteNotificationsWithDeviceToken(const base::Bytes& deviceToken) {
  base::log("child didregister success!");
  PorticoDelegate::didRegisterForRemoteNotificationsWithDeviceToken(deviceToken);
}

void AppDelegate::didFailToRegisterForRemoteNotificationsWithError(const base::Error& error) {
  base::log("child register remote fail");
  PorticoDelegate::didFailToRegisterForRemoteNotificationsWithError(error);
}

void AppDelegate::didReceiveRemoteNotification(const base::DictionaryRef& userInfo) {
  // The payload is the user's message: it is logged only while logging is on.
  if (userInfo) {
    // A payload that cannot be encoded is logged as an empty text and still reaches the container,
    // as does a null one, which is not logged.
    base::Result<std::string> json = container::json::JSONString(base::Value(userInfo));
    container::containerLog("xiaoxi\xEF\xBC\x9A" +
                            base::logField(json.ok() ? json.value() : std::string()));
  }
  PorticoDelegate::didReceiveRemoteNotification(userInfo);
}

// ---- URLs.

bool AppDelegate::isOwnScheme(std::string_view url) const {
  // The emptiness test matters: without it a text that has no scheme would match an application
  // that has none registered. Case is ignored, so "DEMO:x" belongs to the scheme "demo".
  return !registrations_.urlScheme.empty() &&
         base::text::equalsIgnoringCase(platform::urlScheme(url), registrations_.urlScheme);
}

// Every SDK is offered the URL; whether one took it changes nothing here, so their answers are
// dropped.
void AppDelegate::offerToSdks(std::string_view url) {
  // shared_from_this() throws unless a shared_ptr owns the delegate, so this must not run during
  // construction. The weak pointer lets an SDK keep its callback without prolonging the delegate's
  // life; a reply that comes too late is dropped.
  std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
  if (services().parley) {
    sdk::parley::PYApiDelegate delegate;
    delegate.onReq = [] {};
    delegate.onResp = [weak](const sdk::parley::PYResp& response) {
      if (auto self = weak.lock()) self->onResp(response);
    };
    (void)services().parley->handleOpenURL(url, delegate);
  }
  if (services().hallo) (void)services().hallo->handleOpenURL(url, halloApiDelegate());
  if (services().kokoMessage) {
    sdk::koko_message::KokoApiInterfaceDelegate delegate;
    delegate.onReq = [](const sdk::koko_message::KokoBaseReq&) {};
    delegate.onResp = [weak](const sdk::koko_message::KokoBaseResp& response) {
      // Koko replies arrive as their base type. The cast gives null for any kind other than a
      // share result, and such a reply is ignored.
      const auto* share = dynamic_cast<const sdk::koko_message::SendMessageToKokoResp*>(&response);
      if (auto self = weak.lock(); self && share) self->onResp(*share);
    };
    (void)services().kokoMessage->handleOpenURL(url, delegate);
  }
  // The operator's client application answers a login on a scheme of its own; the login plug-in
  // takes it only while a login through that application waits for it.
  auto account = pluginObjects().find("LumoOpAccount");
  // This only looks among the plug-in objects that already exist; it does not create the login
  // plug-in for the sake of a URL.
  if (account != pluginObjects().end()) {
    if (auto* handler = dynamic_cast<container::AccountReplyHandler*>(account->second.get())) {
      (void)handler->acceptAccountReplyURL(url);
    }
  }
}

bool AppDelegate::applicationHandleOpenURL(std::string_view url) {
  if (url.empty()) return false;
  // SDKs never see own-scheme URLs, while the container below gets both kinds.
  if (!isOwnScheme(url)) offerToSdks(url);
  // The URL is not empty, so the container takes it.
  (void)PorticoDelegate::applicationHandleOpenURL(url);
  return true;
}

bool AppDelegate::applicationOpenURL(std::string_view url, std::string_view sourceApplication) {
  if (url.empty()) return false;
  // The other entry point does the whole job for foreign schemes; the source application is used
  // only in the log line further down.
  if (!isOwnScheme(url)) return applicationHandleOpenURL(url);
  // An own-scheme URL may carry the address to show after "openuri=": it is kept as the invoked
  // URL. The page gets the whole URL through "handleOpenURL", as from the other entry point.
  size_t query = url.find('?');
  // Without a "?" the position stays npos and the step is skipped, so "openuri=" counts only in
  // the query. In "demo:x?openuri=demo:y" the "?" is at 6 and the key at 7; adding its 8
  // characters gives 15, where "demo:y" starts. Everything up to the end of the URL is taken, with
  // no unescaping, and a target that does not parse leaves the invoked URL as it was.
  if (size_t at = query == std::string_view::npos ? query : url.find("openuri=", query);
      at != std::string_view::npos) {
    if (std::optional<platform::net::URL> target = platform::net::URL::parse(url.substr(at + 8))) {
      setInvokedURL(*target);
    }
  }
  base::log(
      "Opened with a URL of the application's own scheme" +
      (sourceApplication.empty() ? std::string() : " from " + std::string(sourceApplication)));
  // The qualified call goes straight to the container, after the invoked URL has been set, and
  // skips this class's override with its second scheme test.
  return PorticoDelegate::applicationHandleOpenURL(url);
}

// offerToSdks() passes this to the Hallo SDK. Requests from Hallo are ignored; only responses are
// acted on, and only while the delegate is alive.
sdk::hallo::HLApiDelegate AppDelegate::halloApiDelegate() {
  std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
  sdk::hallo::HLApiDelegate delegate;
  delegate.onReceiveRequest = [] {};
  delegate.onReceiveResponse = [weak](const sdk::hallo::SendMessageToHLResp& response) {
    if (auto self = weak.lock()) self->onReceiveResponse(response);
  };
  return delegate;
}

// ---- Web view.

std::string AppDelegate::parseUrl(std::string_view url) const {
  std::string text(url);
  std::string home = platform().sandbox->homeDirectory().string();
  // An empty home would be found at every position and erasing it would remove nothing, so the
  // loop below would never end.
  if (home.empty()) return text;
  // The search resumes at the cut, not after it, because the rest of the text has moved there.
  // With the home "/h", "/h/h/a" becomes "/a".
  for (size_t at = text.find(home); at != std::string::npos; at = text.find(home, at)) {
    text.erase(at, home.size());
  }
  return text;
}

bool AppDelegate::shouldStartLoadWithRequest(const platform::net::URLRequest& request,
                                             platform::NavigationType navigationType) {
  const std::string& text = request.url().absoluteString();
  std::vector<std::string> pieces = splitAll(text, kAnalyticsSeparator);
  // Matches the first piece exactly, so a link whose text merely begins with "usage" is an
  // ordinary navigation.
  if (pieces.front() == "usage") {
    // An analytics command: never loaded, whatever follows.
    std::string command = pieces.size() > 1 ? pieces[1] : std::string();
    // Counts the pieces after "usage" and the command: "usage:$onevent:$tap" has 3 pieces and so 1
    // argument. The count is signed because a bare "usage" gives -1; unsigned, it would wrap to a
    // huge number and pass the tests below.
    long arguments = static_cast<long>(pieces.size()) - 2;
    analytics::UsageAgentFacade* agent = services().usageAgent.get();
    if (command == "onevent") {
      // The argument count is tested before the agent, so a malformed link is logged even when no
      // agent is installed. A well-formed one is then dropped silently.
      if (arguments < 1) {
        base::log("onEvent error param.");
      } else if (agent != nullptr) {
        agent->postEvent(pieces[2]);
      }
    } else if (command == "oneventacc") {
      if (arguments < 2) {
        base::log("oneventacc error param.");
      } else if (agent != nullptr) {
        agent->postEvent(pieces[2], base::Value(pieces[3]).intValue());
      }
    } else if (command == "oneventjson") {
      if (arguments < 2) {
        base::log("oneventjson error param.");
      } else if (agent != nullptr) {
        agent->postEventJSON(pieces[2], pieces[3]);
      }
    }
    // Unknown commands end here too: they are refused without a log line.
    return false;
  }
  if (!text.starts_with("portico") && !text.starts_with("about") && services().usageAgent) {
    // The home folder is removed before the escaping, which changes "/" and would keep the path
    // from being found. The trace precedes the container's decision, so refused navigations are
    // traced as well.
    services().usageAgent->tracePage(base::text::percentEscape(parseUrl(text), kTraceEscapes));
  }
  bool load = PorticoDelegate::shouldStartLoadWithRequest(request, navigationType);
  if (!load && firstPageLoadObserver_) {
    // A start page the navigation policy refuses never loads: the first load has failed.
    std::optional<platform::net::URL> start = platform::net::URL::parse(resources()->startPage());
    // Only the refusal of the start page itself counts; refusing some other address leaves the
    // first load pending.
    if (start && start->isAbsolute() && start->absoluteString() == text) {
      base::Error refused = base::Error::withDescription(
          platform::net::kURLErrorDomain, platform::net::kURLErrorCancelled,
          "the start page " + base::logField(text) + " is not allowed to load");
      // Calls firstPageLoadEnded() directly because didFailLoadWithError() ignores the cancelled
      // code this error carries. The error lives on the stack, so the observer may use the pointer
      // only during the call.
      firstPageLoadEnded(&refused);
    }
  }
  return load;
}

void AppDelegate::webViewDidFinishLoad() {
  // Repeated at every load, since a new page starts without the previous page's variables, and
  // done ahead of the container's page-load steps.
  if (invokeString_ && webView()) {
    // The page's answer to an assignment means nothing: it is not waited for.
    webView()->evaluateJavaScript("var invokeString = \"" +
                                  container::javaScriptStringContent(*invokeString_) + "\";");
  }
  PorticoDelegate::webViewDidFinishLoad();
  if (launchURL_) {
    std::string url = std::move(*launchURL_);
    // Moving the text out leaves the optional engaged, so it is reset explicitly. That happens
    // before the URL is opened, so a further load finds nothing to open again.
    launchURL_.reset();
    (void)applicationOpenURL(url, "");
  }
  // Comes last, so the observer runs after the launch URL has been handed over.
  firstPageLoadEnded(nullptr);
}

void AppDelegate::didFailLoadWithError(const base::Error& error) {
  PorticoDelegate::didFailLoadWithError(error);
  // The container has already been told of the failure; the filter only keeps a cancelled load
  // from counting as the end of the first one.
  if (error.domain() == platform::net::kURLErrorDomain &&
      error.code() == platform::net::kURLErrorCancelled) {
    return;
  }
  firstPageLoadEnded(&error);
}

void AppDelegate::firstPageLoadEnded(const base::Error* error) {
  if (!firstPageLoadObserver_) return;
  // The observer is taken out before it is called, so it runs at most once and may install another
  // from within the call. A moved-from std::function has an unspecified state, hence the explicit
  // null.
  auto observer = std::move(firstPageLoadObserver_);
  firstPageLoadObserver_ = nullptr;
  observer(error);
}

// ---- SDK replies.

void AppDelegate::answerThroughSharingPlugin(std::string_view className, const ShareReply& reply) {
  // Looked up again when the timer fires: if the plug-in is no longer cached by then, the reply is
  // dropped.
  auto it = pluginObjects().find(className);
  if (it != pluginObjects().end()) {
    it->second->answerCall(reply.callbackId, reply.result, reply.kind, container::Answer::Now);
  }
}

void AppDelegate::kokoCallbackTimer(const ShareReply& reply) {
  answerThroughSharingPlugin("KokoSharing", reply);
}
void AppDelegate::pyCallbackTimer(const ShareReply& reply) {
  answerThroughSharingPlugin("ParleySharing", reply);
}
void AppDelegate::hlCallbackTimer(const ShareReply& reply) {
  answerThroughSharingPlugin("HalloSharing", reply);
}

void AppDelegate::scheduleShareReply(std::string className, ShareReply reply) {
  platform::RunLoop* loop = platform().mainRunLoop.get();
  // The lambda owns the name and the reply, which must outlast this call, and gets the delegate as
  // `self` from replyTimers_ instead of capturing `this`.
  replyTimers_.postDelayed(
      *loop, platform::seconds(kShareReplyDelaySeconds),
      [className = std::move(className), reply = std::move(reply)](AppDelegate& self) {
        // Any name other than the first two falls through to Hallo, so a further sharing plug-in
        // needs its own branch here.
        if (className == "KokoSharing") {
          self.kokoCallbackTimer(reply);
        } else if (className == "ParleySharing") {
          self.pyCallbackTimer(reply);
        } else {
          self.hlCallbackTimer(reply);
        }
      });
}

namespace {

// The share reply for the plug-in's waiting callback id. An error text from the SDK is the
// result's message, which the JSON encoder escapes.
AppDelegate::ShareReply shareReply(bool success, const std::string& errorText,
                                   std::string callbackId) {
  // On success the error text is ignored and the result carries only its status.
  if (success) {
    return {std::move(callbackId), PluginResult::resultWithStatus(CommandStatus::OK),
            container::AnswerKind::Success};
  }
  return {std::move(callbackId),
          PluginResult::resultWithStatus(CommandStatus::Error, base::Value(errorText)),
          container::AnswerKind::Error};
}

}  // namespace

void AppDelegate::answerShare(const std::string& className, bool success,
                              const std::string& errorText) {
  auto it = pluginObjects().find(className);
  if (it == pluginObjects().end()) return;
  // The cast gives null when the cached object is not a sharing plug-in; that is treated like a
  // share with nobody waiting.
  auto* sharing = dynamic_cast<container::SharingPlugin*>(it->second.get());
  // The reply is the waiting share's final answer; a second reply (or one for a share that was
  // refused or replaced) finds nobody waiting.
  std::string callbackId = sharing != nullptr ? sharing->takeCallbackId() : std::string();
  if (callbackId.empty()) return;
  scheduleShareReply(className, shareReply(success, errorText, std::move(callbackId)));
}

void AppDelegate::onReceiveResponse(const sdk::hallo::SendMessageToHLResp& response) {
  answerShare("HalloSharing", response.code == 0, response.errDescription);
}

void AppDelegate::onResp(const sdk::koko_message::SendMessageToKokoResp& response) {
  // The code is a text here, unlike the numeric codes of the other two platforms, so anything but
  // exactly "0" is a failure. A missing description becomes an empty message.
  answerShare("KokoSharing", response.result == "0", response.errorDescription.value_or(""));
}

void AppDelegate::onResp(const sdk::parley::PYResp& response) {
  // The response is a variant, so at most one of these branches runs; other alternatives are
  // ignored.
  if (const auto* share = std::get_if<sdk::parley::SendMessageToPYResp>(&response)) {
    answerShare("ParleySharing", share->errCode == 0, share->errStr);
  } else if (const auto* pay = std::get_if<sdk::parley::PayResp>(&response)) {
    // The return key authorises the payment: it never goes to the log.
    base::log("PayResp type,,," + std::to_string(pay->type));
    const std::shared_ptr<container::ParleyPayHandler>& handler = replySlots()->parleyPay();
    // With no pay handler in the slot, the result has nobody to go to and is dropped.
    if (!handler) return;
    if (const char* message = payResponseMessage(pay->errCode)) {
      // The argument is a parenthesised JavaScript object literal, not JSON: code 0 gives
      // ({responseCode:0,responseMsg:'成功'}). The message is inserted unescaped, so the texts of
      // payResponseMessage() must not contain an apostrophe.
      handler->successCallBack("({responseCode:" + std::to_string(pay->errCode) + ",responseMsg:'" +
                               message + "'})");
    } else {
      handler->errorCallBack("({responseMsg:'未知错误'})");
    }
  } else if (const auto* auth = std::get_if<sdk::parley::SendAuthResp>(&response)) {
    const std::shared_ptr<container::ParleyAccountHandler>& account = replySlots()->parleyAccount();
    if (!account) return;
    // Cancelling (-2) and refusing (-4) get texts of their own here, separate from those of the
    // pay results.
    if (auth->errCode == -2 || auth->errCode == -4) {
      base::DictionaryRef answer = base::Dictionary::make();
      answer->set("responseCode", auth->errCode);
      answer->set("responseMsg", auth->errCode == -2 ? "用户取消" : "用户拒绝授权");
      account->callErrorResult(account->getJSONStringWidthDictionary(answer));
    } else if (auth->errCode == 0) {
      // Success does not answer the page at this point: the plug-in receives the whole response
      // and goes on to ask for the user's details.
      account->getUserInfo(*auth);
    }
  }
}

}  // namespace portico::app
