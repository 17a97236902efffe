// The container's events towards the page: what a page gets when it has loaded, the lifecycle
// events, pushed messages and remote notifications, URLs the application was opened with, and the
// temporary folder emptied at termination. The texts are PageEvents'; the entry points are
// PorticoDelegate's. The page's answers to the scripts written here mean nothing to the
// container: they are dropped.

#include "container/PageEvents.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/Hex.h"
#include "base/Log.h"
#include "container/ContainerLog.h"
#include "container/ContainerResources.h"
#include "container/JavaScriptString.h"
#include "container/PTPlugin.h"
#include "container/PorticoDelegate.h"
#include "container/SplashScreen.h"
#include "container/json/JSON.h"
#include "platform/device/DeviceProfile.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/webview/WebView.h"

namespace portico::container {
namespace {

constexpr const char* kConnectionService = "com.portico.connection";
constexpr const char* kPushNotificationService = "com.portico.pushnotification";
constexpr double kPushScriptDelaySeconds = 0.5;

// True when `key` can stand unquoted as a property name of an object literal.
bool isPlainPropertyName(std::string_view key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    bool letter = std::isalpha(c) != 0 || c == '_' || c == '$';
    if (!letter && (i == 0 || std::isdigit(c) == 0)) return false;
  }
  return true;
}

// The description text of a notification value: texts as they are, numbers in decimal, other
// values as JSON.
std::string descriptionText(const base::Value& value) {
  if (std::optional<std::string_view> text = value.asString()) return std::string(*text);
  if (std::optional<bool> flag = value.asBool()) return *flag ? "1" : "0";
  if (value.isInteger()) {
    if (std::optional<int64_t> i = value.asInt64()) return std::to_string(*i);
    if (std::optional<uint64_t> u = value.asUInt64()) return std::to_string(*u);
  }
  if (std::optional<double> d = value.asDouble()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", *d);
    return text;
  }
  if (value.isArray() || value.isDictionary()) {
    base::Result<std::string> json = json::JSONString(value);
    if (json.ok()) return json.value();
  }
  return value.debugDescription();
}

using Events = PageEvents;

}  // namespace

// ---- The texts.

std::string PageEvents::handleOpenURLScript(std::string_view url) {
  return "handleOpenURL(\"" + javaScriptStringContent(url) + "\");";
}

std::string PageEvents::pushScript(std::string_view function, std::string_view argument) {
  return std::string(function) + "(" + std::string(argument) + ")";
}

std::string PageEvents::notificationLiteral(const base::DictionaryRef& notification) {
  std::string literal = "{";
  notification->forEach([&literal](const std::string& key, const base::Value& value) {
    literal += isPlainPropertyName(key) ? key : "'" + javaScriptStringContent(key) + "'";
    literal += ":'" + javaScriptStringContent(descriptionText(value)) + "',";
    return true;
  });
  literal += "}";
  return literal;
}

std::string PageEvents::sessionKeyScript(std::string_view sessionKey) {
  return "Portico.sessionKey = \"" + std::string(sessionKey) + "\";";
}

std::string PageEvents::pageLoadScript(const base::DictionaryRef& deviceInfo,
                                       const base::DictionaryRef& pageSettings) {
  std::string script = "DeviceInfo = " + jsonText(base::Value(deviceInfo)) + ";";
  if (pageSettings) {
    std::string json = jsonText(base::Value(pageSettings));
    if (!json.empty()) {
      containerLog("temp:" + base::logField(json));
      script += "\nwindow.Settings = " + json + ";";
    }
  }
  return script;
}

std::string PageEvents::compactToken(std::string_view description) {
  std::string token;
  for (char c : description) {
    if (c != '<' && c != '>' && c != ' ') token += c;
  }
  return token;
}

std::string PageEvents::withoutLineBreaks(std::string_view script) {
  std::string cleaned;
  for (char c : script) {
    if (c != '\r' && c != '\n') cleaned += c;
  }
  return cleaned;
}

std::string PageEvents::dataDescription(const base::Bytes& data) {
  std::string text = "<";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0 && i % 4 == 0) text += ' ';
    base::appendHex(text, data[i]);
  }
  text += ">";
  return text;
}

std::string PageEvents::jsonText(const base::Value& value) {
  base::Result<std::string> json = json::JSONString(value);
  if (!json.ok()) {
    containerLog("ERROR: cannot write JSON: " + json.error().localizedDescription());
    return {};
  }
  return json.value();
}

void PageEvents::clearTemporaryDirectory(const std::filesystem::path& tmp) {
  std::error_code ec;
  // Only the application's own folder is emptied: a folder replaced by a link is not followed.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(tmp, ec)) ||
      !std::filesystem::is_directory(std::filesystem::symlink_status(tmp, ec))) {
    return;
  }
  // The walk never enters linked folders; entries are removed deepest first, so a folder is
  // empty by the time its own turn comes.
  std::vector<std::filesystem::path> entries;
  std::filesystem::recursive_directory_iterator walk(
      tmp, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && walk != std::filesystem::recursive_directory_iterator(); walk.increment(ec)) {
    entries.push_back(walk->path());
  }
  if (ec) containerLog("Failed to list: " + tmp.string() + " (error: " + ec.message() + ")");
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::error_code removeError;
    std::filesystem::remove(*it, removeError);
    if (removeError) {
      containerLog("Failed to delete: " + it->string() + " (error: " + removeError.message() + ")");
    }
  }
}

// ---- Application lifecycle.

void PorticoDelegate::installApplicationDelegate() {
  std::weak_ptr<PorticoDelegate> weak = weak_from_this();
  std::shared_ptr<platform::NotificationCenter> center = platform().notificationCenter;
  // The handler runs first, then the notification goes out, as the phone platform does.
  auto forward = [weak, center](void (PorticoDelegate::*handler)(), const char* notification) {
    return [weak, center, handler, notification] {
      if (auto self = weak.lock()) ((*self).*handler)();
      center->post(notification);
    };
  };
  platform::ApplicationDelegate delegate;
  delegate.applicationDidBecomeActive = forward(&PorticoDelegate::applicationDidBecomeActive,
                                                platform::kApplicationDidBecomeActiveNotification);
  delegate.applicationWillResignActive =
      forward(&PorticoDelegate::applicationWillResignActive,
              platform::kApplicationWillResignActiveNotification);
  delegate.applicationDidEnterBackground =
      forward(&PorticoDelegate::applicationDidEnterBackground,
              platform::kApplicationDidEnterBackgroundNotification);
  delegate.applicationWillEnterForeground =
      forward(&PorticoDelegate::applicationWillEnterForeground,
              platform::kApplicationWillEnterForegroundNotification);
  delegate.applicationWillTerminate = forward(&PorticoDelegate::applicationWillTerminate,
                                              platform::kApplicationWillTerminateNotification);
  delegate.applicationDidReceiveMemoryWarning =
      forward(&PorticoDelegate::applicationDidReceiveMemoryWarning,
              platform::kApplicationDidReceiveMemoryWarningNotification);
  delegate.didRegisterForRemoteNotificationsWithDeviceToken = [weak](const base::Bytes& token) {
    if (auto self = weak.lock()) self->didRegisterForRemoteNotificationsWithDeviceToken(token);
  };
  delegate.didFailToRegisterForRemoteNotificationsWithError = [weak](const base::Error& error) {
    if (auto self = weak.lock()) self->didFailToRegisterForRemoteNotificationsWithError(error);
  };
  platform().application->setDelegate(std::move(delegate));
}

void PorticoDelegate::applicationDidBecomeActive() {
  if (webView_) (void)webView_->stringByEvaluatingJavaScriptFromString(Events::kResumeScript);
}

void PorticoDelegate::applicationDidEnterBackground() {
  if (webView_) (void)webView_->stringByEvaluatingJavaScriptFromString(Events::kPauseScript);
}

void PorticoDelegate::applicationWillTerminate() { resources_->clearTemporaryDirectory(); }

// ---- URLs.

bool PorticoDelegate::applicationHandleOpenURL(std::string_view url) {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  if (url.empty()) return false;
  // The URL comes from another application: it is escaped so that it stays one string.
  if (webView_) {
    (void)webView_->stringByEvaluatingJavaScriptFromString(Events::handleOpenURLScript(url));
  }
  postHandleOpenURL(url);
  return true;
}

bool PorticoDelegate::applicationOpenURL(std::string_view url, std::string_view) {
  if (url.empty() || !services_.hallo) return false;
  return services_.hallo->handleOpenURL(url, halloApiDelegate());
}

// ---- Device tokens and remote notifications.

PushNotificationHandler* PorticoDelegate::pushNotificationPlugin() {
  return dynamic_cast<PushNotificationHandler*>(getCommandInstance(kPushNotificationService).get());
}

void PorticoDelegate::didRegisterForRemoteNotificationsWithDeviceToken(
    const base::Bytes& deviceToken) {
  if (resources_->isUsingRPush()) {
    push_->registerDeviceToken(deviceToken);
    rpushToken_ = Events::dataDescription(deviceToken);
  }
  if (PushNotificationHandler* handler = pushNotificationPlugin()) {
    handler->didRegisterForRemoteNotificationsWithDeviceToken(deviceToken);
  }
}

void PorticoDelegate::didFailToRegisterForRemoteNotificationsWithError(const base::Error& error) {
  if (resources_->isUsingRPush()) return;
  PushNotificationHandler* handler = pushNotificationPlugin();
  containerLog(handler == nullptr ? "pushhandler is nil yes" : "pushhandler is nil no");
  if (handler != nullptr) handler->didFailToRegisterForRemoteNotificationsWithError(error);
}

void PorticoDelegate::didReceiveRemoteNotification(const base::DictionaryRef& userInfo) {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  if (resources_->isUsingRPush()) push_->handleRemoteNotification(userInfo);
  platform::ApplicationState state = platform().application->applicationState();
  if (state == platform::ApplicationState::Active) {
    containerLog("didReceiveRemoteNotification:" +
                 (userInfo ? Events::jsonText(base::Value(userInfo)) : ""));
  } else {
    launchNotification_ = userInfo;
  }
  if (PushNotificationHandler* handler = pushNotificationPlugin()) {
    handler->setNotificationMessage(userInfo);
    handler->notificationReceived();
  }
}

void PorticoDelegate::didReceiveRemoteNotificationFetchCompletionHandler(
    const base::DictionaryRef& userInfo, const std::function<void(int)>& completionHandler) {
  push_->handleRemoteNotification(userInfo);
  if (completionHandler) completionHandler(1);  // no new data
}

// ---- Pushed messages.

std::string PorticoDelegate::launchPushScript(const base::DictionaryRef& notification) {
  // Keys and values come from the push service: the literal escapes them.
  std::string literal = Events::notificationLiteral(notification);
  containerLog(base::logField(literal));
  return Events::pushScript(resources_->getPushFunction("Close"), literal);
}

void PorticoDelegate::networkDidReceiveMessage(const platform::Notification& notification) {
  base::Value message = notification.userInfo ? base::Value(notification.userInfo)
                                              : base::Value(base::Dictionary::make());
  std::string json = Events::jsonText(message);
  if (json.empty()) return;
  if (webViewDidFinishLoadFlag_ != 0) {
    if (webView_) {
      (void)webView_->stringByEvaluatingJavaScriptFromString(
          Events::pushScript(resources_->getPushFunction("Normal"), json));
    }
  } else {
    pushNotificationString_ = Events::pushScript(resources_->getPushFunction("Close"), json);
  }
}

// ---- Page load.

base::DictionaryRef PorticoDelegate::deviceInfo() {
  base::DictionaryRef info = base::Dictionary::make();
  const std::shared_ptr<platform::DeviceProfile>& device = platform().deviceProfile;
  info->set("platform", device->model());
  info->set("version", device->systemVersion());
  info->set("uuid", "null");
  info->set("name", device->name());
  if (std::optional<std::string> version = resources_->porticoVersion()) {
    info->set("portico", *version);
  }
  if (auto* connection =
          dynamic_cast<ConnectionTypeSource*>(getCommandInstance(kConnectionService).get())) {
    base::DictionaryRef type = base::Dictionary::make();
    type->set("type", connection->connectionType());
    info->set("connection", type);
  }
  if (resources_->isUsingRPush()) {
    info->set("rpushtoken", Events::compactToken(rpushToken_));
    info->set("rpushudid", push_->sharedUDID());
  }
  return info;
}

void PorticoDelegate::webViewDidFinishLoad() {
  PORTICO_ASSERT_ON_LOOP(platform().mainRunLoop);
  webViewDidFinishLoadFlag_ = 1;
  if (!webView_) return;
  (void)webView_->stringByEvaluatingJavaScriptFromString(Events::sessionKeyScript(sessionKey_));
  (void)webView_->stringByEvaluatingJavaScriptFromString(
      Events::pageLoadScript(deviceInfo(), resources_->getBundlePlist("Settings")));

  platform().application->setNetworkActivityIndicatorVisible(false);
  splash_->autoHideSplashScreen();
  webView_->setDataDetectorsEnabled(false);

  if (!pushNotificationString_.empty()) {
    pushNotificationString_ = Events::withoutLineBreaks(pushNotificationString_);
    platform::RunLoop* loop = platform().mainRunLoop.get();
    pushTimers_.postDelayed(*loop, platform::seconds(kPushScriptDelaySeconds),
                            [](PorticoDelegate& self) {
                              if (self.pushNotificationString_.empty() || !self.webView_) return;
                              std::string kept = std::move(self.pushNotificationString_);
                              self.pushNotificationString_.clear();
                              (void)self.webView_->stringByEvaluatingJavaScriptFromString(kept);
                            });
  }
}

}  // namespace portico::container
