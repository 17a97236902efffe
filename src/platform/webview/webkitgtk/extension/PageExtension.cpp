// The page extension WebKit loads into every web process of the application's web views. It ends
// its process when the process passes its memory limit (MemoryWatchdog), and keeps the requests
// of the pages of views with a host allow-list (see WebKitGtkWebView::restrictHosts) inside it.
//
// It sees each request a page makes (sub-resources, fetch, XMLHttpRequest, each redirect) before
// it leaves the web process, and sends a request of a governed scheme (http, https, ftp, ftps)
// whose host the allow-list refuses to the refusal scheme instead, carrying the original address,
// so that the application answers it in place and nothing reaches the network. Once it watches a
// page it tells the page's view so, with the allow-list it holds; the view relies on it only then.
//
// A redirect to a refused host goes to the view's loopback refusal endpoint instead, since WebKit
// follows redirects only to http and https addresses, with a MAC under the endpoint's key that lets
// the endpoint answer that refusal of that page alone (the page can read the address).
//
// The memory limit and the allow-lists come as the extension's initialization data
// (page_extension::kDataType): the limit, then the endpoint's address and key and one allow-list
// per restricted page. Data of another shape leaves every page alone (and unannounced). The host
// matching is platform::net::HostPatterns, the application's own.
//
// Runs on the web process's main thread, but for the memory watchdog's thread. Built without
// sanitizers: the web process is not.

#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/HostPatterns.h"
#include "platform/webview/webkitgtk/PageExtensionProtocol.h"
#include "platform/webview/webkitgtk/extension/MemoryWatchdog.h"

namespace {

using portico::platform::net::HostPatterns;
namespace protocol = portico::platform::page_extension;

// Where redirects to refused hosts go (see page_extension::kEndpointPath); empty when nowhere.
std::string& endpoint() {
  static auto* address = new std::string();
  return *address;
}

// The key of the MACs the endpoint answers only requests carrying; it never leaves the extension.
std::string& endpointKey() {
  static auto* key = new std::string();
  return *key;
}

// The allow-list of each restricted page of this process, and the data its view is told.
struct PageRestriction {
  HostPatterns hosts;
  GVariant* announcement;  // owned; (bas)
};

std::map<guint64, std::unique_ptr<PageRestriction>>& restrictions() {
  static auto* map = new std::map<guint64, std::unique_ptr<PageRestriction>>();
  return *map;
}

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request,
                       WebKitURIResponse* redirectedResponse, gpointer data) noexcept {
  const auto* restriction = static_cast<const PageRestriction*>(data);
  const char* uri = webkit_uri_request_get_uri(request);
  try {
    if (protocol::refuses(restriction->hosts, uri)) {
      // WebKit follows a redirect only to http or https: a redirect goes to the view's endpoint.
      std::string refused = redirectedResponse != nullptr && !endpoint().empty()
                                ? protocol::endpointAddress(endpoint(), endpointKey(),
                                                            webkit_web_page_get_id(page), uri)
                                : std::string(protocol::kRefusalScheme) + ":" + uri;
      webkit_uri_request_set_uri(request, refused.c_str());
    }
  } catch (...) {
    // Out of memory: the request must not leave as it is.
    return TRUE;
  }
  return FALSE;
}

// Hands the page's view a socket of its own to the process's memory watchdog, so that it can tell
// an end for memory from a crash and set the limit. The list of descriptors takes a copy until the
// message is sent; the extension keeps none.
void sendMemoryWatch(WebKitWebPage* page) {
  int socket = protocol::newMemoryWatchSocket();
  if (socket < 0) return;
  GUnixFDList* descriptors = g_unix_fd_list_new();
  if (g_unix_fd_list_append(descriptors, socket, nullptr) >= 0) {
    WebKitUserMessage* message =
        webkit_user_message_new_with_fd_list(protocol::kMemoryWatch, nullptr, descriptors);
    webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
  }
  g_object_unref(descriptors);
  ::close(socket);
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
  sendMemoryWatch(page);
  auto found = restrictions().find(webkit_web_page_get_id(page));
  if (found == restrictions().end()) return;
  PageRestriction* restriction = found->second.get();
  g_signal_connect(page, "send-request", G_CALLBACK(&onSendRequest), restriction);
  WebKitUserMessage* message =
      webkit_user_message_new(protocol::kAnnouncement, restriction->announcement);
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* constData) {
  auto* data = const_cast<GVariant*>(constData);
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE(protocol::kDataType))) return;
  guint64 memoryLimit = 0;
  GVariant* restrictionData = nullptr;
  g_variant_get(data, "(t@(ssa(tbas)))", &memoryLimit, &restrictionData);
  protocol::startMemoryWatchdog(memoryLimit);
  try {
    const char* address = nullptr;
    const char* key = nullptr;
    GVariantIter* pages = nullptr;
    g_variant_get(restrictionData, "(&s&sa(tbas))", &address, &key, &pages);
    endpoint() = address;
    endpointKey() = key;
    guint64 id = 0;
    gboolean allowAll = FALSE;
    GVariant* list = nullptr;
    while (g_variant_iter_next(pages, "(tb@as)", &id, &allowAll, &list)) {
      gsize count = 0;
      const gchar** texts = g_variant_get_strv(list, &count);
      std::vector<std::string> patterns(texts, texts + count);
      g_free(texts);
      GVariant* announcement = g_variant_ref_sink(g_variant_new("(b@as)", allowAll, list));
      g_variant_unref(list);
      restrictions()[id] = std::unique_ptr<PageRestriction>(new PageRestriction{
          HostPatterns(protocol::patternsFor(allowAll, patterns)), announcement});
    }
    g_variant_iter_free(pages);
  } catch (...) {
    // Out of memory: the pages stay unannounced, and their views keep their content rules.
    restrictions().clear();
  }
  g_variant_unref(restrictionData);
  g_signal_connect(extension, "page-created", G_CALLBACK(&onPageCreated), nullptr);
}
