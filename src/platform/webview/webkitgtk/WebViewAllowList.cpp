#include "platform/webview/webkitgtk/WebViewAllowList.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/webview/webkitgtk/NetworkSessionFilter.h"
#include "platform/webview/webkitgtk/PageExtensionProtocol.h"
#include "platform/webview/webkitgtk/RefusalServer.h"
#include "platform/webview/webkitgtk/WebKitPending.h"

namespace portico::platform {
namespace {

// The domain of the error of rules WebKit could not compile: WebKit's own.
constexpr const char* kRulesErrorDomain = "WebKitErrorDomain";
constexpr const char* kContentFilterIdentifier = "portico-hosts";

namespace extension = page_extension;

// The folder the page extension is loaded from (see WebKitGtkWebView::setPageExtensionFolder).
std::optional<std::filesystem::path>& pageExtensionFolderOverride() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

std::filesystem::path pageExtensionFolder() {
  if (pageExtensionFolderOverride()) return *pageExtensionFolderOverride();
  // A program in the build tree takes the extension built beside it; an installed one the
  // extension installed with it (lib/portico/web-extensions beside its bin/).
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path build = PORTICO_BUILD_FOLDER;
  if (!ec && !program.empty()) {
    auto [end, unused] = std::mismatch(build.begin(), build.end(), program.begin(), program.end());
    (void)unused;
    if (end != build.end()) {
      return program.parent_path().parent_path() / "lib/portico/web-extensions";
    }
  }
  return PORTICO_PAGE_EXTENSION_BUILD_FOLDER;
}

// Whether the page extension's file is in `folder`: a regular file (links followed, as WebKit
// follows them).
bool hasPageExtension(const std::filesystem::path& folder) {
  struct stat info {};
  return ::stat((folder / extension::kFileName).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The pages whose requests a page extension keeps inside an allow-list, by page id (unique in
// the process), with what the answers to their refused requests need. Main thread only.
struct RestrictedPage {
  WebKitWebContext* context;  // the page's view's; not owned
  HostAllowList allowList;
  std::shared_ptr<const net::HostPatterns> hosts;  // made from allowList
  WebViewAllowList::RefusalObserver refused;
};

std::map<guint64, RestrictedPage>& restrictedPages() {
  // The process's registry, filled and emptied by the views (restrictHosts, ~WebKitGtkWebView).
  static auto* pages = new std::map<guint64, RestrictedPage>();
  return *pages;
}

// Answers `original`, refused for page `page`, when that page's allow-list does refuse it (an
// address that a page named itself under the refusal scheme or endpoint may not be), telling the
// page's observer; none otherwise.
std::optional<RefusalAnswer> answerRefused(guint64 page, const std::string& original,
                                           const RefusalAnswer::Asked& asked) {
  auto found = restrictedPages().find(page);
  if (found == restrictedPages().end() ||
      !extension::refuses(*found->second.hosts, original.c_str())) {
    return std::nullopt;
  }
  // A preflight is no request of the page's own yet.
  RefusalAnswer answer = RefusalAnswer::of(original, asked);
  if (answer.status == 401 && found->second.refused) found->second.refused(original);
  return answer;
}

// The loopback endpoint that answers the redirects to refused hosts (see RefusalServer), started
// for the first restricted page and kept for the process's life; its address, or empty before
// then or when it could not start (such redirects then fail).
std::string& refusalEndpointAddress() {
  static auto* address = new std::string();
  return *address;
}

// The key of the MACs the endpoint answers only requests carrying, set when it starts; only the
// page extension is given it.
std::string& refusalEndpointKey() {
  static auto* key = new std::string();
  return *key;
}

const std::string& refusalEndpoint() {
  std::string* address = &refusalEndpointAddress();
  static std::unique_ptr<RefusalServer>* server = nullptr;
  if (server != nullptr) return *address;
  server = new std::unique_ptr<RefusalServer>();
  base::Result<std::unique_ptr<RefusalServer>> started =
      RefusalServer::start([](const RefusalServer::Request& request) {
        return answerRefused(request.page, request.url, request.asked);
      });
  if (!started.ok()) {
    base::log("WebView: " + started.error().localizedDescription() +
              "; redirects to hosts outside the allow-list fail instead of being answered");
    return *address;
  }
  *server = std::move(*started);
  *address = "http://127.0.0.1:" + std::to_string((*server)->port()) + extension::kEndpointPath;
  refusalEndpointKey() = (*server)->key();
  return *address;
}

// The refusal endpoint's port, the endpoint started when it is not yet; 0 when it cannot start.
uint16_t refusalEndpointPort() {
  GUri* uri = g_uri_parse(refusalEndpoint().c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return 0;
  int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  return port > 0 ? static_cast<uint16_t>(port) : 0;
}

// The address a request sent to the refusal scheme or endpoint stands for; `uri` itself when it
// is no such request.
std::string refusedOriginal(const std::string& uri) {
  std::string prefix = std::string(extension::kRefusalScheme) + ":";
  if (uri.starts_with(prefix)) return uri.substr(prefix.size());
  const std::string& endpoint = refusalEndpointAddress();
  if (endpoint.empty() || !uri.starts_with(endpoint + "?")) return uri;
  std::string original = uri;
  GHashTable* params =
      g_uri_parse_params(uri.c_str() + endpoint.size() + 1, -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (params != nullptr) {
    auto* url = static_cast<const char*>(g_hash_table_lookup(params, extension::kURLParameter));
    if (url != nullptr) original = url;
    g_hash_table_unref(params);
  }
  return original;
}

// What a web context needs for its restricted pages: the refusal scheme's handler. (Every web
// process loads the page extension: see WebProcessMemoryWatch and WebViewAllowList::extensionData.)
// Set up once per context, for its life. Main thread only.
class ContextRestrictions {
 public:
  // Sets `context` up, the first time.
  static void setUp(WebKitWebContext* context) {
    static const char* const kKey = "portico-context-restrictions";
    if (g_object_get_data(G_OBJECT(context), kKey) != nullptr) return;
    g_object_set_data(G_OBJECT(context), kKey, GINT_TO_POINTER(1));
    webkit_web_context_register_uri_scheme(context, extension::kRefusalScheme,
                                           &ContextRestrictions::onRefusedRequest, nullptr,
                                           nullptr);
    // Pages of any origin read the answer (status, WWW-Authenticate and body), and a secure page
    // may load it.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                extension::kRefusalScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, extension::kRefusalScheme);
  }

 private:
  // A request the page extension sent to the refusal scheme: answered in place with the
  // whitelist's 401. An address the page's allow-list does not refuse fails.
  static void onRefusedRequest(WebKitURISchemeRequest* request, gpointer) noexcept {
    try {
      std::string original = refusedOriginal(webkit_uri_scheme_request_get_uri(request));
      WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
      RefusalAnswer::Asked asked;
      const char* method = webkit_uri_scheme_request_get_http_method(request);
      asked.method = method != nullptr ? method : "GET";
      if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        auto header = [headers](const char* name) {
          const char* value = soup_message_headers_get_one(headers, name);
          return std::string(value != nullptr ? value : "");
        };
        asked.origin = header("Origin");
        asked.requestMethod = header("Access-Control-Request-Method");
        asked.requestHeaders = header("Access-Control-Request-Headers");
      }
      std::optional<RefusalAnswer> answer =
          view != nullptr ? answerRefused(webkit_web_view_get_page_id(view), original, asked)
                          : std::nullopt;
      if (answer) {
        finish(request, *answer);
        return;
      }
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a refused request went unanswered: ") + e.what());
    }
    GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED,
                                        "Not a refused request.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  static void finish(WebKitURISchemeRequest* request, const RefusalAnswer& answer) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(answer.body.data(), answer.body.size()),
                                            static_cast<gssize>(answer.body.size()), g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                          answer.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      if (name == "Content-Type") {
        webkit_uri_scheme_response_set_content_type(response, value.c_str());
      }
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }
};

// Web features whose loads neither the page extension nor the content rules see: a worker loads
// its scripts and makes its requests from outside the page (a service worker from a process of
// its own, and it lives on after the page), and a preconnect or a DNS prefetch reaches a host
// before any request exists. The pages the application serves were made for a web view that had
// none of them.
constexpr const char* kUnwatchedFeatures[] = {"ServiceWorkers", "SharedWorker", "LinkPreconnect",
                                              "LinkDNSPrefetch"};

// Turns the unwatched features off for `view`'s pages, before they load anything. A feature this
// WebKit does not name is logged: its loads are not kept inside the allow-list.
void turnOffUnwatchedFeatures(WebKitWebView* view) {
  std::vector<std::string_view> missing(std::begin(kUnwatchedFeatures),
                                        std::end(kUnwatchedFeatures));
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* identifier = webkit_feature_get_identifier(feature);
    auto found = std::find(missing.begin(), missing.end(),
                           std::string_view(identifier != nullptr ? identifier : ""));
    if (found == missing.end()) continue;
    webkit_settings_set_feature_enabled(settings, feature, FALSE);
    missing.erase(found);
  }
  webkit_feature_list_unref(features);
#else
  (void)view;
#endif
  for (std::string_view name : missing) {
    base::log("WebView: this WebKit cannot turn " + std::string(name) +
              " off; what it loads is not kept inside the allow-list");
  }
}

void onServiceWorkersCleared(GObject* manager, GAsyncResult* result, gpointer) noexcept {
  GError* error = nullptr;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result,
                                                &error)) {
    try {
      base::log(
          std::string("WebView: the service workers kept in the home could not be removed: ") +
          (error != nullptr && error->message != nullptr ? error->message : "no reason"));
    } catch (const std::exception&) {
      // Out of memory: the line is lost; the workers cannot run in a restricted view anyway.
    }
  }
  if (error != nullptr) g_error_free(error);
}

// Removes, in the background, the service workers registered in `context`'s website data (by a
// page of a view without an allow-list, or at an earlier launch), once per context. None of them
// runs for a restricted view's pages meanwhile: the feature is off for those pages.
void removeServiceWorkers(WebKitWebContext* context) {
  static const char* const kKey = "portico-service-workers-removed";
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  if (manager == nullptr || g_object_get_data(G_OBJECT(manager), kKey) != nullptr) return;
  g_object_set_data(G_OBJECT(manager), kKey, GINT_TO_POINTER(1));
  webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS, 0,
                                    nullptr, &onServiceWorkersCleared, nullptr);
}

WebKitUserContentFilter* finishFilter(GObject* object, GAsyncResult* result, GError** error) {
  return webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(object),
                                                      result, error);
}

}  // namespace

base::Result<std::unique_ptr<WebViewAllowList>> WebViewAllowList::restrict(
    WebKitWebView* view, const HostAllowList& allowList, const std::filesystem::path& storeFolder,
    RefusalObserver refused, const Wait& wait) {
  std::string rules = contentRulesForHosts(allowList);
  if (rules.empty()) return std::unique_ptr<WebViewAllowList>();
  // WebKit reads the store's folder as UTF-8 and ends the process on any other name.
  if (!base::text::isValidUtf8(storeFolder.native())) {
    return base::Error::withDescription(kRulesErrorDomain, 0,
                                        "The host allow-list cannot be kept in " +
                                            base::logField(storeFolder.native()) +
                                            ": the web view takes only folders named in UTF-8.");
  }
  std::error_code ignored;
  std::filesystem::create_directories(storeFolder, ignored);
  GObjectPtr<WebKitUserContentFilterStore> store(
      webkit_user_content_filter_store_new(storeFolder.c_str()));
  auto saved = std::make_shared<Pending<WebKitUserContentFilter*>>();
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store.get(), kContentFilterIdentifier, source, nullptr,
                                        &completePending<WebKitUserContentFilter*, finishFilter>,
                                        pendingData(saved));
  g_bytes_unref(source);
  wait([&] { return saved->done; }, std::chrono::seconds(30));
  if (saved->value == nullptr) {
    return base::Error::withDescription(
        kRulesErrorDomain, 0,
        "The host allow-list could not be compiled: " +
            (saved->done ? saved->message : std::string("no answer from WebKit")));
  }
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view),
                                         saved->value);
  // Held until the page extension announces itself.
  std::unique_ptr<WebViewAllowList> restricted(new WebViewAllowList(view, allowList, saved->value));
  turnOffUnwatchedFeatures(view);
  removeServiceWorkers(webkit_web_view_get_context(view));

  // The loads that WebKit's network process finishes alone, unseen by the extension and the
  // content rules, meet the allow-list in the session's filter.
  std::filesystem::path folder = pageExtensionFolder();
  const bool extended = hasPageExtension(folder);
  WebKitWebContext* context = webkit_web_view_get_context(view);
  auto hosts = std::make_shared<const net::HostPatterns>(
      extension::patternsFor(allowList.allowAll, allowList.patterns));
  PORTICO_TRY(NetworkSessionFilter::add(context, webkit_web_view_get_page_id(view), hosts,
                                        extended ? refusalEndpointPort() : 0, refused));
  restricted->filtered_ = true;
  if (!extended) {
    restricted->fallbackLogged_ = true;
    base::log("WebView: the page extension is missing from " + folder.string() +
              "; requests to hosts outside the allow-list are blocked by content rules instead "
              "of answered");
    return restricted;
  }
  restricted->extensionExpected_ = true;
  ContextRestrictions::setUp(context);
  restrictedPages()[webkit_web_view_get_page_id(view)] = {context, allowList, std::move(hosts),
                                                          std::move(refused)};
  return restricted;
}

WebViewAllowList::WebViewAllowList(WebKitWebView* view, HostAllowList allowList,
                                   WebKitUserContentFilter* filter)
    : view_(view), restriction_(std::move(allowList)), blockingFilter_(filter) {
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&onUserMessageReceived), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&onLoadChanged), this);
}

WebViewAllowList::~WebViewAllowList() {
  g_signal_handlers_disconnect_by_data(view_, this);
  if (extensionExpected_) restrictedPages().erase(webkit_web_view_get_page_id(view_));
  if (filtered_) {
    NetworkSessionFilter::forget(webkit_web_view_get_context(view_),
                                 webkit_web_view_get_page_id(view_));
  }
  if (blockingFilter_ != nullptr) webkit_user_content_filter_unref(blockingFilter_);
}

std::filesystem::path WebViewAllowList::extensionFolder() { return pageExtensionFolder(); }

GVariant* WebViewAllowList::extensionData(WebKitWebContext* context) {
  GVariantBuilder pages;
  g_variant_builder_init(&pages, G_VARIANT_TYPE("a(tbas)"));
  bool restricted = false;
  for (const auto& [id, page] : restrictedPages()) {
    if (page.context != context) continue;
    restricted = true;
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("as"));
    for (const std::string& pattern : page.allowList.patterns) {
      g_variant_builder_add(&patterns, "s", pattern.c_str());
    }
    g_variant_builder_add(&pages, "(tbas)", static_cast<guint64>(id),
                          page.allowList.allowAll ? TRUE : FALSE, &patterns);
  }
  // Started for the first restricted page (which sets the key); none for a context without one.
  const std::string endpoint = restricted ? refusalEndpoint() : std::string();
  const std::string key = restricted ? refusalEndpointKey() : std::string();
  return g_variant_new(extension::kRestrictionsType, endpoint.c_str(), key.c_str(), &pages);
}

void WebViewAllowList::setPageExtensionFolder(std::optional<std::filesystem::path> folder) {
  pageExtensionFolderOverride() = std::move(folder);
}

std::string WebViewAllowList::refusedOriginal(const std::string& uri) {
  return platform::refusedOriginal(uri);
}

// The page extension of the page's process announced itself: when it holds this view's
// allow-list, refused requests reach it from now on instead of the content filter.
bool WebViewAllowList::onUserMessage(WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || std::string_view(name) != extension::kAnnouncement) return false;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bas)"))) {
    return true;
  }
  gboolean allowAll = FALSE;
  GVariant* list = nullptr;
  g_variant_get(parameters, "(b@as)", &allowAll, &list);
  gsize count = 0;
  const gchar** texts = g_variant_get_strv(list, &count);
  std::vector<std::string> patterns(texts, texts + count);
  g_free(texts);
  g_variant_unref(list);
  if ((allowAll != FALSE) != restriction_.allowAll || patterns != restriction_.patterns) {
    return true;
  }
  extensionAnnounced_ = true;
  if (blockingFilter_ != nullptr) {
    webkit_user_content_manager_remove_filter(webkit_web_view_get_user_content_manager(view_),
                                              blockingFilter_);
    webkit_user_content_filter_unref(blockingFilter_);
    blockingFilter_ = nullptr;
  }
  return true;
}

gboolean WebViewAllowList::onUserMessageReceived(WebKitWebView*, WebKitUserMessage* message,
                                                 gpointer data) noexcept {
  try {
    return static_cast<WebViewAllowList*>(data)->onUserMessage(message) ? TRUE : FALSE;
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a message of the page's process was lost: ") + e.what());
    return TRUE;
  }
}

void WebViewAllowList::onLoadChanged(WebKitWebView*, WebKitLoadEvent event,
                                     gpointer data) noexcept {
  auto* self = static_cast<WebViewAllowList*>(data);
  // The extension announces itself as the page is made, before its process loads anything.
  if (event != WEBKIT_LOAD_COMMITTED || !self->extensionExpected_ || self->extensionAnnounced_ ||
      self->fallbackLogged_) {
    return;
  }
  self->fallbackLogged_ = true;
  try {
    base::log(
        "WebView: the page extension did not load; requests to hosts outside the allow-list are "
        "blocked by content rules instead of answered");
  } catch (const std::exception&) {
    // Out of memory: the line is lost, the content rules stay.
  }
}

}  // namespace portico::platform
