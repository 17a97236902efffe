/*
 * Answers each availability question by running a comparison script in the page again; the result
 * is not stored.
 */
#include "plugins/device/PTMotion.h"

#include "platform/webview/WebView.h"

namespace portico::plugins {

PTMotion::PTMotion(const container::PluginContext& context) : PTPlugin(context) {
  if (isDeviceMotionAvailable()) startDeviceMotionEvents();
  if (isDeviceOrientationAvailable()) startDeviceOrientationEvents();
}

// False without a web view, and for any result text other than exactly "true", such as an empty
// one.
bool PTMotion::probe(std::string_view script) {
  return webView() && webView()->stringByEvaluatingJavaScriptFromString(script) == "true";
}

bool PTMotion::deviceMotionAvailable() { return probe("window.DeviceMotionEvent != undefined"); }

bool PTMotion::deviceOrientationAvailable() {
  return probe("window.DeviceOrientationEvent != undefined");
}

}  // namespace portico::plugins
