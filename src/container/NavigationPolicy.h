#pragma once

#include <filesystem>
#include <functional>

#include "platform/net/URL.h"
#include "platform/webview/WebView.h"

namespace portico::container {

class PTWhitelist;

// What the container does with one navigation of its web view.
enum class NavigationDecision {
  kLoad,              // the web view loads it
  kDrainBridge,       // a "portico:" call: drain the command bridge, load nothing
  kRefuse,            // load nothing
  kRefuseNotAllowed,  // load nothing: the whitelist does not allow its host
  kOpenURL,           // load nothing; hand the URL to the system (another application, the desktop)
  kHandToTheSystem    // load nothing; the system opens it when it can, else the plug-ins are told
};

// The container's load decision, apart from what it then does: the bridge's own scheme, files
// of the bundle (a file elsewhere is not allowed, as a host the whitelist does not name), the
// whitelist governing http(s) and ftp(s), the one inline page, and everything else but the page's
// own documents (blob:, data:, which mean nothing outside) offered to the system. Nothing leaves
// the application from a frame inside the page: a frame loads what the whitelist allows, the
// documents a page writes into its frames (about:srcdoc, about:blank) when the page itself is one
// the application loads (a file, or whitelisted), the documents a page makes in its memory
// ("blob:<origin>/<uuid>") when the origin they name is one the application loads (an opaque one's,
// "blob:null/...", as the page's srcdoc), and nothing else. A "portico:" navigation, of the page or
// of a frame, drains the page's own queue (whose document the bridge then checks). A whitelisted
// page that the top-level document's script loads goes to the system only when the user started it;
// without a user gesture it is refused. Value type; main thread only (the whitelist is read).
struct NavigationPolicy {
  // The hosts pages may load; null before launch (nothing is governed then).
  const PTWhitelist* whitelist = nullptr;
  // The settings' "OpenAllWhitelistURLsInWebView": whitelisted pages always load in the web view.
  bool openAllWhitelistURLsInWebView = false;
  // The folder whose files load: the bundle's. A "file:" address whose file lies outside it, as
  // the file system resolves its path (".." and the links of what exists of it), is refused; an
  // empty folder holds nothing. The web view lets every file document script every other, and
  // every frame of the page: a file the view showed from anywhere else (the application's home
  // holds whatever servers send the file transfer plug-in) would call the plug-ins through the
  // bundle's pages. The home's files still show inside the bundle's pages (pictures, sound,
  // video), and a downloaded page opens in the in-app browser, which has no bridge.
  std::filesystem::path bundleFolder;

  // The facts about the web view a decision needs.
  struct Page {
    platform::NavigationType navigationType = platform::NavigationType::Other;
    // Whether the web view shows a document (its current request has a main-document URL); asked
    // only when the decision depends on it. Empty: no document.
    std::function<bool()> hasDocument;
    // The next load is the container's inline page (a start page that was not found).
    bool loadingFromString = false;
    // The navigation loads the top-level document (false: a frame inside the page).
    bool mainFrame = true;
    // The address of the page (the top-level document) a frame's navigation happens in.
    platform::net::URL pageURL;
    // The user (or the application) started the navigation, not the page's script on its own.
    bool userGesture = false;
  };

  // The decision for `url`. When `page.loadingFromString` was used up by this decision,
  // `usedLoadFromString` is set.
  NavigationDecision decide(const platform::net::URL& url, const Page& page,
                            bool& usedLoadFromString) const;
  // Whether the "file:" address `url` names a file of the bundle (see the folder above). Reads
  // the file system (what of the path exists).
  bool allowsFile(const platform::net::URL& url) const;
};

}  // namespace portico::container
