/*
 * Gathers what a newly loaded page is told about the device and writes it to the web view as
 * scripts. pageDidLoad() drives this: it sends the session key, then has deviceInfo() build a new
 * description and sends that with the settings. The page struct is held by reference, so a web
 * view or resources put there after construction are the ones used.
 */
#include "container/PageLoadEvents.h"

#include <optional>

#include "container/ContainerPage.h"
#include "container/ContainerResources.h"
#include "container/PTPlugin.h"
#include "container/PageEvents.h"
#include "container/PushEvents.h"
#include "container/ServicePlugins.h"
#include "platform/Platform.h"
#include "platform/crypto/Random.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ui/Application.h"
#include "platform/webview/WebView.h"

namespace portico::container {
namespace {

constexpr const char* kConnectionService = "com.portico.connection";

using Events = PageEvents;

}  // namespace

// The random 32 bits are read as signed, so the key can be negative: 0xFFFFFFFF becomes "-1".
PageLoadEvents::PageLoadEvents(const platform::Platform& platform, PluginHost& plugins,
                               const PushEvents& push, const ContainerPage& page)
    : deviceProfile_(platform.deviceProfile),
      application_(platform.application),
      plugins_(plugins),
      push_(push),
      page_(page),
      sessionKey_(std::to_string(static_cast<int32_t>(platform::crypto::randomUInt32()))) {}

base::DictionaryRef PageLoadEvents::deviceInfo() {
  base::DictionaryRef info = base::Dictionary::make();
  info->set("platform", deviceProfile_->model());
  info->set("version", deviceProfile_->systemVersion());
  info->set("uuid", "null");
  info->set("name", deviceProfile_->name());
  if (std::optional<std::string> version = page_.resources->porticoVersion()) {
    info->set("portico", *version);
  }
  // An unmapped service gives null and a plug-in that is no ConnectionTypeSource fails the cast;
  // either way "connection" is left out. The raw pointer outlives the temporary shared_ptr because
  // the host keeps the plug-ins it makes.
  if (auto* connection = dynamic_cast<ConnectionTypeSource*>(
          plugins_.getCommandInstance(kConnectionService).get())) {
    base::DictionaryRef type = base::Dictionary::make();
    type->set("type", connection->connectionType());
    info->set("connection", type);
  }
  if (page_.resources->isUsingRPush()) {
    info->set("rpushtoken", Events::compactToken(push_.rpushToken()));
    info->set("rpushudid", push_.push()->sharedUDID());
  }
  return info;
}

bool PageLoadEvents::pageDidLoad() {
  // Set before the web view check, so the flag is 1 even when false is returned.
  webViewDidFinishLoadFlag_ = 1;
  const std::shared_ptr<platform::WebView>& webView = page_.webView;
  if (!webView) return false;
  // The page's answers to these assignments mean nothing to the container: they are not waited
  // for, and reach the page before anything evaluated after them.
  webView->evaluateJavaScript(Events::sessionKeyScript(sessionKey_));
  webView->evaluateJavaScript(
      Events::pageLoadScript(deviceInfo(), page_.resources->getBundlePlist("Settings")));
  application_->setNetworkActivityIndicatorVisible(false);
  webView->setDataDetectorsEnabled(false);
  return true;
}

}  // namespace portico::container
