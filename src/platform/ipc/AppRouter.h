#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/ExternalURLOpener.h"

namespace portico::platform {

class RunLoop;

// Receives a URL opened by another application: the URL text and the bundle identifier of the
// application that opened it.
using URLHandler =
    std::function<void(const std::string& url, const std::string& sourceApplication)>;

// An application installed beside this one: the URL schemes it declares and what receives the
// URLs opened in it. In tests these are in-process fake peers.
struct InstalledApp {
  std::string bundleIdentifier;
  std::vector<std::string> urlSchemes;
  URLHandler openURL;
};

// Routes URLs between this application and the applications installed beside it, as the
// platform's URL-scheme opening does: canOpenURL() says whether some application declares the
// URL's scheme, openURL() hands the URL to it on the next turn of the run loop. Schemes compare
// case-insensitively. Web addresses (http, https) that no installed application claims go to the
// desktop through the external opener, when one is set.
//
// URLs that other applications open in this one arrive through deliverIncomingURL() (the
// process's command-line and socket front ends call it) and reach the incoming-URL handler the
// application sets; a URL of one of this application's own schemes opened with openURL() takes
// the same road.
//
// Main thread (the thread of `runLoop`) only, checked in debug and sanitizer builds. Deliveries
// still pending when the router is destroyed are dropped.
class AppRouter {
 public:
  // `runLoop` carries the deliveries; `bundleIdentifier` is this application's, given to peers
  // as the source of the URLs it opens.
  AppRouter(std::shared_ptr<RunLoop> runLoop, std::string bundleIdentifier);
  ~AppRouter();
  AppRouter(const AppRouter&) = delete;
  AppRouter& operator=(const AppRouter&) = delete;

  // Adds an installed application, replacing one with the same bundle identifier. Schemes that
  // are not valid URL schemes are ignored.
  void installApp(InstalledApp app);
  // Removes the installed application with that bundle identifier (nothing when none).
  void removeApp(std::string_view bundleIdentifier);
  // The installed application with that bundle identifier (its schemes as installed), or none.
  std::optional<InstalledApp> installedApp(std::string_view bundleIdentifier) const;

  // Sets the desktop opener for web addresses; null (the default) means this application cannot
  // open them.
  void setExternalOpener(std::unique_ptr<ExternalURLOpener> opener);

  // The URL schemes this application declares (its Info.plist URL types).
  void setOwnURLSchemes(std::vector<std::string> schemes);

  // Sets what receives URLs opened in this application. URLs that arrived while no handler was
  // set are delivered to it, in order, on the next loop turn.
  void setIncomingURLHandler(URLHandler handler);

  // True when an installed application (or this one) declares the URL's scheme, or when the URL
  // is a web address and an external opener is set. False for text that does not start with a
  // valid scheme.
  bool canOpenURL(std::string_view url) const;

  // Opens `url`: schedules its delivery to the application that declares the scheme (on the next
  // loop turn, never inside this call) or hands a web address to the external opener. Returns
  // whether the URL was taken; false when canOpenURL() is false, when a web address holds control
  // characters, or when the opener fails.
  bool openURL(std::string_view url);

  // A URL another application opened in this one (`sourceApplication` may be empty when
  // unknown). Delivered to the incoming-URL handler on the next loop turn, or kept until one is
  // set.
  void deliverIncomingURL(std::string url, std::string sourceApplication);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The lower-cased scheme of a URL text (the part before the first ':'), or empty when the text
// does not begin with a valid scheme (a letter, then letters, digits, '+', '-' or '.').
std::string urlScheme(std::string_view url);

// Whether a lower-cased scheme is one the web browser handles (http, https), not another app.
bool isWebScheme(std::string_view scheme);

}  // namespace portico::platform
