/*
 * Passes push traffic to the push service, the push plug-in and the page. What is meant for the
 * page is turned into script text as it arrives. Until a page has loaded after launch(), that text
 * waits in one slot, pushNotificationString_, which pageDidLoad() empties into the event queue
 * after a delay; later messages go to the queue directly. None of this state is locked, so the
 * calls and the notification callbacks must stay on the main thread.
 */
#include "container/PushEvents.h"

#include <utility>

#include "base/Log.h"
#include "container/ContainerLog.h"
#include "container/ContainerPage.h"
#include "container/ContainerResources.h"
#include "container/PTPlugin.h"
#include "container/PageEventQueue.h"
#include "container/PageEvents.h"
#include "container/ServicePlugins.h"
#include "platform/Platform.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Application.h"

namespace portico::container {
namespace {

constexpr const char* kPushNotificationService = "com.portico.pushnotification";
constexpr double kPushScriptDelaySeconds = 0.5;

using Events = PageEvents;

}  // namespace

// A null `push` is replaced by the inert facade, so push_ is never null and the methods call it
// without a check.
PushEvents::PushEvents(std::shared_ptr<sdk::push::PushFacade> push,
                       const platform::Platform& platform, PluginHost& plugins,
                       const ContainerPage& page, PageEventQueue& events)
    : push_(push ? std::move(push) : std::make_shared<sdk::push::InertPushFacade>()),
      notificationCenter_(platform.notificationCenter),
      mainRunLoop_(platform.mainRunLoop),
      application_(platform.application),
      plugins_(plugins),
      page_(page),
      events_(events) {}

PushEvents::~PushEvents() = default;

// The page's answers to the scripts written here mean nothing to the container: they go as page
// events, not waited for.

void PushEvents::launch(const base::DictionaryRef& launchOptions) {
  // A repeated launch makes messages wait for a page load again.
  pageLoaded_ = false;
  const bool usingRPush = page_.resources->isUsingRPush();
  // The push service's other notifications (set up, closed, registered, logged in) need
  // nothing from the container; a message is handed to the page.
  if (usingRPush && !messageObservation_.isActive()) {
    // Observing starts before setupWithOption(), so a message posted during the setup is not
    // missed. The isActive() test keeps a second launch from registering a second observer.
    messageObservation_ = notificationCenter_->addObserver(
        sdk::push::kRPNetworkDidReceiveMessageNotification, nullptr,
        [this](const platform::Notification& n) { networkDidReceiveMessage(n); });
  }
  if (usingRPush) {
    push_->registerForRemoteNotificationTypes(sdk::push::kRemoteNotificationTypeBadgeSoundAlert);
    push_->setupWithOption(launchOptions);
  }
  if (launchOptions) {
    if (base::DictionaryRef remote =
            launchOptions->get(kLaunchOptionsRemoteNotificationKey).asDictionary()) {
      // Takes the same slot as a waiting message, so whichever is stored last before the page
      // loads is the one delivered.
      pushNotificationString_ = launchPushScript(remote);
    }
  }
}

void PushEvents::pageDidLoad() {
  pageLoaded_ = true;
  // Without a web view the script stays in its slot for a later load.
  if (pushNotificationString_.empty() || !page_.webView) return;
  pushNotificationString_ = Events::withoutLineBreaks(pushNotificationString_);
  deliveries_.postDelayed(*mainRunLoop_, platform::seconds(kPushScriptDelaySeconds),
                          [](PushEvents& self) {
                            // Checked again because things may have changed during the delay. With
                            // loads at 0 s and 0.2 s, the delivery at 0.5 s takes the script and
                            // the one at 0.7 s finds the slot empty.
                            if (self.pushNotificationString_.empty() || !self.page_.webView) return;
                            std::string kept = std::move(self.pushNotificationString_);
                            // A moved-from string has an unspecified value; clearing it makes the
                            // empty() tests reliable.
                            self.pushNotificationString_.clear();
                            self.events_.deliver(std::move(kept));
                          });
}

// ---- Device tokens and remote notifications.

PushNotificationHandler* PushEvents::pushNotificationPlugin() {
  // Gives null both when there is no instance and when the plug-in is not a push handler. The raw
  // pointer owns nothing, so callers look it up anew for each event and don't store it.
  return dynamic_cast<PushNotificationHandler*>(
      plugins_.getCommandInstance(kPushNotificationService).get());
}

void PushEvents::didRegisterForRemoteNotificationsWithDeviceToken(const base::Bytes& deviceToken) {
  if (page_.resources->isUsingRPush()) {
    push_->registerDeviceToken(deviceToken);
    rpushToken_ = Events::dataDescription(deviceToken);
  }
  if (PushNotificationHandler* handler = pushNotificationPlugin()) {
    handler->didRegisterForRemoteNotificationsWithDeviceToken(deviceToken);
  }
}

void PushEvents::didFailToRegisterForRemoteNotificationsWithError(const base::Error& error) {
  if (page_.resources->isUsingRPush()) return;
  PushNotificationHandler* handler = pushNotificationPlugin();
  containerLog(handler == nullptr ? "pushhandler is nil yes" : "pushhandler is nil no");
  if (handler != nullptr) handler->didFailToRegisterForRemoteNotificationsWithError(error);
}

void PushEvents::didReceiveRemoteNotification(const base::DictionaryRef& userInfo) {
  PORTICO_ASSERT_ON_LOOP(mainRunLoop_);
  if (page_.resources->isUsingRPush()) push_->handleRemoteNotification(userInfo);
  platform::ApplicationState state = application_->applicationState();
  // Any state other than Active, inactive as well as background, keeps the notification.
  if (state == platform::ApplicationState::Active) {
    containerLog("didReceiveRemoteNotification:" +
                 (userInfo ? Events::jsonText(base::Value(userInfo)) : ""));
  } else {
    launchNotification_ = userInfo;
  }
  if (PushNotificationHandler* handler = pushNotificationPlugin()) {
    // notificationReceived() carries no argument, so the message has to be set first.
    handler->setNotificationMessage(userInfo);
    handler->notificationReceived();
  }
}

void PushEvents::didReceiveRemoteNotificationFetchCompletionHandler(
    const base::DictionaryRef& userInfo, const std::function<void(int)>& completionHandler) {
  push_->handleRemoteNotification(userInfo);
  if (completionHandler) completionHandler(1);  // no new data
}

// ---- Pushed messages.

std::string PushEvents::launchPushScript(const base::DictionaryRef& notification) const {
  // Keys and values come from the push service: the literal escapes them.
  std::string literal = Events::notificationLiteral(notification);
  containerLog(base::logField(literal));
  // The function name is looked up now and becomes part of the text; a later settings change does
  // not alter a script already kept.
  return Events::pushScript(page_.resources->getPushFunction("Close"), literal);
}

void PushEvents::networkDidReceiveMessage(const platform::Notification& notification) {
  // A notification without user info is passed on as an empty dictionary, not as a null value.
  base::Value message = notification.userInfo ? base::Value(notification.userInfo)
                                              : base::Value(base::Dictionary::make());
  std::string json = Events::jsonText(message);
  // A message that gives no JSON text is dropped here, before it could replace a kept script.
  if (json.empty()) return;
  if (pageLoaded_) {
    events_.deliver(Events::pushScript(page_.resources->getPushFunction("Normal"), json));
  } else {
    pushNotificationString_ = Events::pushScript(page_.resources->getPushFunction("Close"), json);
  }
}

}  // namespace portico::container
