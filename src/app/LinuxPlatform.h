#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/Result.h"
#include "platform/Platform.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/ContentRules.h"

namespace portico::container {
class PorticoDelegate;
class PTWhitelist;
}  // namespace portico::container

namespace portico::app {

// The error domain of launch failures, and the code of those the user's own input caused (a home
// that is not the application's, an argument that cannot work): the program exits with status 2
// for them, 1 for other failures.
inline constexpr const char* kLaunchErrorDomain = "PorticoLaunchErrorDomain";
inline constexpr int kLaunchRefused = 2;

// Where the Linux platform set finds the application.
struct LinuxPlatformOptions {
  // The application bundle folder.
  std::filesystem::path bundlePath;
  // The application's home; located from the environment when absent (see Sandbox).
  std::optional<std::filesystem::path> home;
  // A device profile property list over the built-in phone; the built-in phone when absent.
  std::optional<std::filesystem::path> deviceProfile;
  // The `--camera` argument: a folder of pictures (Platform::cameraFolder), else a live camera
  // (Platform::liveCamera, see namesLiveCamera()); "auto" when absent.
  std::optional<std::filesystem::path> camera;
};

// Whether a `--camera` argument names a live camera rather than a folder: "auto", "none",
// "pipeline:...", a device file (/dev/...), or a name without a slash that is no file or folder
// and that the desktop's device monitor knows (a PipeWire node, a camera's name).
bool namesLiveCamera(const std::filesystem::path& camera);

// The platform services of the running application on Linux: the GLib main loop on the default
// context (shared with GTK and WebKit), the notification center, the sandbox, the bundle, user
// defaults, the keychain, the pasteboards, URL routing (with the desktop opener for web
// addresses), the device profile, the curl URL loader, the cookie store, reachability and the
// application object. The web view factories of the container and of the SDKs are left empty
// (see webViewFactoryFor() and sdkWebViewFactoryFor()). Fails when the bundle cannot be opened,
// has no bundle identifier, no home can be found or claimed (Sandbox::claimHome(); a home named by
// --home or $PORTICO_HOME is never adopted), or the device profile asked for is missing or
// unreadable. Without the shared folder the pasteboards are the application's own (other
// applications cannot read them), with a log line.
// Main thread, once, before anything else uses the platform.
base::Result<std::unique_ptr<platform::Platform>> makeLinuxPlatform(
    const LinuxPlatformOptions& options);

// The hosts the container's whitelist lets pages reach: every host when it allows all, else its
// patterns (none for a whitelist made without patterns, which refuses every host).
platform::HostAllowList hostAllowListFor(const container::PTWhitelist* whitelist);

// A web view factory for `delegate`: each web view is a WebKitGtkWebView restricted to the
// delegate's whitelist (a page's request to a refused host answered with the whitelist's 401 and
// logged as its refusals are), with the content-filter store in the sandbox's Caches folder. The
// factory answers null (and logs) when the restriction cannot be compiled, so no page is shown
// unguarded. Main thread.
platform::WebViewFactory webViewFactoryFor(std::weak_ptr<container::PorticoDelegate> delegate);

// A web view factory for the SDKs' screens (Platform::sdkWebViewFactory): each web view is a
// WebKitGtkWebView for pages that are not the application's own (WebKitGtkWebView::
// createUnprivileged) in the container's folders (its pages' data and caches under Library/WebKit
// and Caches/WebKit, and its cookie file; the container's web context unless a page has moved the
// container's local storage or databases), restricted as webViewFactoryFor() restricts the
// container's to the whitelist of the delegate `*delegate` names when the view is made: the SDKs
// are made before the container, and keep the factory. Without a delegate every host is refused.
// Answers null (and logs) when the restriction cannot be compiled. Main thread.
platform::WebViewFactory sdkWebViewFactoryFor(
    std::shared_ptr<const std::weak_ptr<container::PorticoDelegate>> delegate);

}  // namespace portico::app
