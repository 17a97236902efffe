#pragma once

// The host allow-list of a web view on WebKit: what keeps every request a page makes (the main
// frame, sub-resources, fetch and XMLHttpRequest, each redirect) inside the hosts the container's
// whitelist allows, and answers the refused ones in place with the whitelist's 401. A reader finds
// every piece of it here:
// - matching: platform/net/HostPatterns, the whitelist's own host matching, used by the page
//   extension and by the answers below alike;
// - the page extension (extension/PageExtension.cpp), which WebKit loads into each web process of
//   a restricted view: it sends a page's refused requests to the refusal scheme, or a redirect to
//   the refusal endpoint, and announces itself to the view; what both sides agree on is
//   PageExtensionProtocol.h;
// - its wiring (this class): the process's registry of restricted pages, the extension's folder and
//   the allow-list part of its initialization data for each web process (WebProcessMemoryWatch
//   makes every web process load the extension), the refusal scheme's handler and the answers it
//   gives, and the view's change from the fallback rules to the extension once it announces itself;
// - the fallback rules (ContentRules): WebKit content rules that block, without an answer, what the
//   extension would answer, until it announces itself, and for good when it is missing;
// - the endpoint (RefusalServer): the loopback server that answers the redirects to refused hosts,
//   only for requests carrying a MAC under the per-launch key this file hands the extension;
// - the web features whose loads neither the extension nor the rules see (service and shared
//   workers, preconnects, DNS prefetches), turned off in a restricted view's pages, and the service
//   workers its website data already holds, removed (this class);
// - the host filter behind all of them (NetworkSessionFilter, HostFilterProxy): every connection of
//   a restricted view's network session passes a loopback proxy of the application's own that
//   opens none to a refused host, for what WebKit's network process loads alone (a keepalive
//   fetch, beacon or ping that outlives its frame, and its redirects) and WebSocket connections;
//   RequestHeadServer reads the request heads of it and of the endpoint.
// WebKitGtkWebView::restrictHosts() puts a view under its allow-list with this class. The
// application restricts the container's web views and those of the SDKs' screens to the
// container's whitelist (app/LinuxPlatform); the in-app browser's have none, and a network session
// (storage folders) of their own, so that the allow-list does not hold them: their session's filter
// lets every host through, and keeps them off this machine as every session's does.

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "platform/webview/webkitgtk/ContentRules.h"

namespace portico::platform {

// One web view's allow-list, from restrict() until it is destroyed (before its view). Main thread
// only.
class WebViewAllowList {
 public:
  // Told of each refused request answered, with the refused address (see
  // WebKitGtkWebView::RefusalObserver).
  using RefusalObserver = std::function<void(std::string_view refusedURL)>;
  // Waits for WebKit until `done()` holds or `limit` has passed, as the view waits for it (the main
  // run loop held); returns done().
  using Wait =
      std::function<bool(const std::function<bool()>& done, std::chrono::milliseconds limit)>;

  // Keeps the requests of `view`'s pages inside `allowList` (see WebKitGtkWebView::restrictHosts),
  // compiling the fallback rules into the content-filter store in `storeFolder` (created when
  // missing) and waiting for that with `wait`. Null when the list allows every host: nothing is
  // restricted. Fails when the store cannot compile the rules, or when `storeFolder` is named in
  // bytes that are not UTF-8 (WebKit takes only UTF-8 names for it); `view` is then left
  // unrestricted.
  static base::Result<std::unique_ptr<WebViewAllowList>> restrict(
      WebKitWebView* view, const HostAllowList& allowList, const std::filesystem::path& storeFolder,
      RefusalObserver refused, const Wait& wait);
  ~WebViewAllowList();
  WebViewAllowList(const WebViewAllowList&) = delete;
  WebViewAllowList& operator=(const WebViewAllowList&) = delete;

  // See WebKitGtkWebView::setPageExtensionFolder.
  static void setPageExtensionFolder(std::optional<std::filesystem::path> folder);
  // The folder web processes load the page extension from.
  static std::filesystem::path extensionFolder();
  // The allow-list part of the page extension's initialization data for a web process of `context`
  // that starts now (page_extension::kRestrictionsType): the refusal endpoint and its key, and the
  // allow-list of every restricted page of the context known now (a page restricted after its
  // process started is not in it; its view keeps blocking with content rules). Empty texts and no
  // pages for a context without restricted pages. A new floating GVariant.
  static GVariant* extensionData(WebKitWebContext* context);

  // The address a request sent to the refusal scheme or endpoint stands for; `uri` itself when it
  // is no such request.
  static std::string refusedOriginal(const std::string& uri);

 private:
  WebViewAllowList(WebKitWebView* view, HostAllowList allowList, WebKitUserContentFilter* filter);

  static gboolean onUserMessageReceived(WebKitWebView* view, WebKitUserMessage* message,
                                        gpointer data) noexcept;
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept;
  bool onUserMessage(WebKitUserMessage* message);

  WebKitWebView* view_;  // not owned; outlives this object
  // The host allow-list the view keeps its pages inside, and how: the content filter that blocks
  // every refused request until the page extension announces that it answers them (held until
  // then), and whether it has.
  HostAllowList restriction_;
  WebKitUserContentFilter* blockingFilter_;
  bool extensionExpected_ = false;
  bool extensionAnnounced_ = false;
  bool fallbackLogged_ = false;
  // Whether the view's network session filter knows this view's page (see NetworkSessionFilter).
  bool filtered_ = false;
};

}  // namespace portico::platform
