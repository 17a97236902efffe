#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/Value.h"
#include "sdk/parley/api/PYApiFacade.h"

namespace portico::container {

// What the container and the application delegate ask of plug-ins that other modules supply (the
// device plug-ins and the sharing, login, payment and push plug-ins). A plug-in class implements
// the interface beside PTPlugin; the container finds the instance by service or class name and
// asks for the interface with dynamic_cast, so a plug-in that is not installed is simply absent.
// Main thread only.

// The connection plug-in (service "com.portico.connection").
class ConnectionTypeSource {
 public:
  virtual ~ConnectionTypeSource() = default;
  // The page's W3C connection type now ("none", "wifi", "2g", "unknown").
  virtual const std::string& connectionType() const = 0;
};

// The file system plug-in (service "com.portico.file"): the MIME type of a file, as the media
// capture plug-in reports it.
class FileMimeTypeSource {
 public:
  virtual ~FileMimeTypeSource() = default;
  // The MIME type for the extension of `path` ("audio/mp4" for "m4a", "audio/wav" for an unknown
  // extension containing "wav"); nothing for an empty path or an unknown extension.
  virtual std::optional<std::string> getMimeTypeFromPath(std::string_view path) const = 0;
};

// The push plug-in (class "PushNotification", service "com.portico.pushnotification").
class PushNotificationHandler {
 public:
  virtual ~PushNotificationHandler() = default;
  // The system gave the application its device token: answers the page's pending registration.
  virtual void didRegisterForRemoteNotificationsWithDeviceToken(const base::Bytes& deviceToken) = 0;
  // Registration failed: answers the pending registration with a status-9 error.
  virtual void didFailToRegisterForRemoteNotificationsWithError(const base::Error& error) = 0;
  // Stores a remote notification (replacing one stored before).
  virtual void setNotificationMessage(const base::DictionaryRef& notification) = 0;
  // Hands the stored notification, if any, to the page's push function 0.5 s later and clears it.
  virtual void notificationReceived() = 0;
};

// The sharing plug-ins (classes "ParleySharing", "KokoSharing", "HalloSharing"): the callback id
// of the share request waiting for the messaging application's late answer. The answer itself is
// given with the plug-in's PTPlugin::answerCall, at once.
class SharingPlugin {
 public:
  virtual ~SharingPlugin() = default;
  // Hands over the waiting callback id for the late answer, which is that share's final answer,
  // and forgets it; empty when none waits.
  virtual std::string takeCallbackId() = 0;
};

// The Parley payment plug-in ("ParleyPay"), waiting for a pay reply; it puts itself in the
// parleyPay slot of its context's ReplySlots when it starts a payment.
class ParleyPayHandler {
 public:
  virtual ~ParleyPayHandler() = default;
  // Answers the pay request's kept callback id with status 1 and `message` as its message.
  virtual void successCallBack(std::string_view message) = 0;
  // Answers it with status 9 and `message`.
  virtual void errorCallBack(std::string_view message) = 0;
};

// The Parley login plug-in ("ParleyAccount"), waiting for an authorization reply; it puts itself
// in the parleyAccount slot of its context's ReplySlots when it starts a login.
class ParleyAccountHandler {
 public:
  virtual ~ParleyAccountHandler() = default;
  // The JSON text of `dictionary` (pretty-printed, UTF-8).
  virtual std::string getJSONStringWidthDictionary(const base::DictionaryRef& dictionary) = 0;
  // Answers the login request's kept callback id with status 9 and `message`.
  virtual void callErrorResult(std::string_view message) = 0;
  // Starts the token and user-information requests for the reply's code; they end in the login
  // answer.
  virtual void getUserInfo(const sdk::parley::SendAuthResp& response) = 0;
};

// The operator account login plug-in ("LumoOpAccount"): the reply URLs of the operator's client
// application ("opAccount<app key>://?..."), which the application delegate forwards to it.
class AccountReplyHandler {
 public:
  virtual ~AccountReplyHandler() = default;
  // Hands `url` to the login in progress; true when that login waited for it and took it.
  // Nothing is stored or reported for a URL that no waiting login takes.
  virtual bool acceptAccountReplyURL(std::string_view url) = 0;
};

// Where plug-ins park themselves while they wait for a reply that reaches the application from
// another application: the application delegate takes the waiting plug-in from its slot when the
// reply comes. The container makes one and hands it to every plug-in in its PluginContext; a slot
// holds its plug-in (a later one replaces it) and is empty until a plug-in fills it. Main thread
// only.
class ReplySlots {
 public:
  // The payment plug-in waiting for a Parley pay reply, or null.
  const std::shared_ptr<ParleyPayHandler>& parleyPay() const { return parleyPay_; }
  void setParleyPay(std::shared_ptr<ParleyPayHandler> pay) { parleyPay_ = std::move(pay); }
  // The login plug-in waiting for a Parley authorization reply, or null.
  const std::shared_ptr<ParleyAccountHandler>& parleyAccount() const { return parleyAccount_; }
  void setParleyAccount(std::shared_ptr<ParleyAccountHandler> account) {
    parleyAccount_ = std::move(account);
  }

 private:
  std::shared_ptr<ParleyPayHandler> parleyPay_;
  std::shared_ptr<ParleyAccountHandler> parleyAccount_;
};

class PTPlugin;
class SplashScreen;

// What a plug-in may ask of the container that made it, beyond its own context: another
// plug-in by service name (to ask it for one of the interfaces above), the push token the
// container keeps, and the splash screen. PorticoDelegate implements it; the context holds it
// weakly (empty for a plug-in made outside a container). Main thread only.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // The plug-in for `serviceName` (any letter case), made on first use, one per class; null when
  // the service is not mapped or its class cannot be made.
  virtual std::shared_ptr<PTPlugin> getCommandInstance(std::string_view serviceName) = 0;
  // The description text of the push device token ("<...>") kept with "UseRPush"; empty when
  // none came.
  virtual const std::string& rpushToken() const = 0;
  // The container's splash screen and start-up advertisement host; never null.
  virtual std::shared_ptr<SplashScreen> splashScreen() const = 0;
  // Tells the page `script` as one of the container's own page events (what no call asked for and
  // every page must hear: the network coming and going): it is handed to the page's document once
  // a page has loaded, in order with the container's other events, and goes to the next page that
  // loads when the document it was handed to ends before running it; once (see PageEventQueue).
  virtual void deliverPageEvent(std::string script) = 0;
};

}  // namespace portico::container
