#include "container/NavigationPolicy.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "container/ContainerLog.h"
#include "container/PTWhitelist.h"
#include "platform/net/URL.h"
#include "platform/storage/PathBeneath.h"

namespace portico::container {

namespace {

// Whether `url` is a document a page writes into a frame of its own: the frame element's
// "srcdoc", or a blank one (whose content the page's script writes). Either takes its origin
// from the page.
bool isWrittenByThePage(const platform::net::URL& url) {
  if (!url.hasScheme("about") || url.hasAuthority() || url.hasQuery()) return false;
  const std::string& path = url.percentEncodedPath();
  return path == "srcdoc" || path == "blank";
}

// Whether the application loads the page at `page`: a file, or a page of a whitelisted host.
bool loadsPage(const PTWhitelist* whitelist, const platform::net::URL& page) {
  if (page.isFileURL()) return true;
  return whitelist != nullptr && PTWhitelist::schemeIsAllowed(page.scheme()) &&
         whitelist->URLIsAllowed(page);
}

// Whether a frame inside `page` may load the "blob:" address `url`: a document a page made in its
// memory, which takes the origin of the document that made it, and names that origin in itself
// ("blob:https://host:8080/<uuid>"). It loads when that origin is one the application loads
// pages of (a file, or a whitelisted host), as that document's own frame would. An opaque
// origin's ("blob:null/<uuid>", made by a sandboxed frame or page) names no host: it is a
// document of the page's own frames, which loads, as their srcdoc does, when the page itself is
// one the application loads; being opaque, it gets no bridge.
bool isFramesBlob(const PTWhitelist* whitelist, const platform::net::URL& url,
                  const platform::net::URL& page) {
  if (!url.hasScheme("blob") || url.hasAuthority()) return false;
  const std::string origin = url.resourceSpecifier();
  if (origin.starts_with("null/")) return loadsPage(whitelist, page);
  std::optional<platform::net::URL> creator = platform::net::URL::parse(origin);
  // The creator's origin is a web origin: a scheme, and a host of its own (a file's has none).
  if (!creator || creator->hasScheme("blob") || !creator->hasAuthority() ||
      !creator->user().empty() || creator->hasPassword()) {
    return false;
  }
  return loadsPage(whitelist, *creator);
}

// Whether `file` lies in `folder`, both as they really are: "." and ".." taken away and every
// link followed, as far as the path exists (a link inside that leads out is outside; a link
// outside that leads in is inside).
bool isFileIn(const std::filesystem::path& file, const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  std::error_code error;
  const std::filesystem::path real = std::filesystem::weakly_canonical(folder, error);
  if (error) return false;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(file, error);
  return !error && platform::pathLiesBeneath(resolved, real, true);
}

}  // namespace

bool NavigationPolicy::allowsFile(const platform::net::URL& url) const {
  std::optional<std::string> path = url.fileSystemPath();
  if (!path || path->empty() || path->front() != '/') return false;
  return isFileIn(std::filesystem::path(*path), bundleFolder);
}

NavigationDecision NavigationPolicy::decide(const platform::net::URL& url, const Page& page,
                                            bool& usedLoadFromString) const {
  usedLoadFromString = false;
  std::string scheme = url.scheme();
  if (scheme == "portico") return NavigationDecision::kDrainBridge;
  if (url.isFileURL()) {
    if (allowsFile(url)) return NavigationDecision::kLoad;
    containerLog("Refusing a file outside the bundle: " + base::logURL(url.absoluteString()));
    return NavigationDecision::kRefuseNotAllowed;
  }
  if (!page.mainFrame && isWrittenByThePage(url) && loadsPage(whitelist, page.pageURL)) {
    return NavigationDecision::kLoad;
  }
  if (!page.mainFrame && isFramesBlob(whitelist, url, page.pageURL)) {
    return NavigationDecision::kLoad;
  }

  if (whitelist != nullptr && PTWhitelist::schemeIsAllowed(scheme)) {
    if (!whitelist->URLIsAllowed(url)) return NavigationDecision::kRefuseNotAllowed;
    if (openAllWhitelistURLsInWebView) {
      containerLog("OpenAllWhitelistURLsInWebView set: opening in webview");
      return NavigationDecision::kLoad;
    }
    // A page that loads another whitelisted page on its own (not a link, a form or history)
    // sends it to the system once a document is shown. A frame's page is the page's own part
    // and loads in its frame; the system is never handed a page the user did not ask for.
    if (page.mainFrame && page.navigationType == platform::NavigationType::Other &&
        page.hasDocument && page.hasDocument()) {
      if (page.userGesture) return NavigationDecision::kOpenURL;
      containerLog("Not opening " + base::logURL(url.absoluteString()) +
                   " outside: the page asked for it without a user gesture");
      return NavigationDecision::kRefuse;
    }
    return NavigationDecision::kLoad;
  }

  if (!page.mainFrame) {
    // A frame shows pages; it hands nothing to other applications or to the plug-ins.
    containerLog("Refusing the frame's load of " + base::logURL(url.absoluteString()));
    return NavigationDecision::kRefuse;
  }
  if (page.loadingFromString) {
    usedLoadFromString = true;
    return NavigationDecision::kLoad;
  }
  if (scheme == "tel") return NavigationDecision::kLoad;
  if (scheme == "about") return NavigationDecision::kRefuse;
  // A document the page made in its memory (blob:) or carries in its address (data:), which a
  // link that downloads it names, means nothing to another application or to the plug-ins: it
  // goes to none of them. (Its content stays out of the log.)
  if (scheme == "blob" || scheme == "data") {
    containerLog("Not handing the page's own " + scheme + ": document to anyone outside");
    return NavigationDecision::kRefuse;
  }

  containerLog("PorticoDelegate::shouldStartLoadWithRequest: Received Unhandled URL " +
               base::logURL(url.absoluteString()));
  return NavigationDecision::kHandToTheSystem;
}

}  // namespace portico::container
