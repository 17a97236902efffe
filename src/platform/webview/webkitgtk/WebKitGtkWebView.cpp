#include "platform/webview/webkitgtk/WebKitGtkWebView.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "platform/net/CookieMirror.h"
#include "platform/runloop/RunLoop.h"
#include "platform/webview/DelegateCallQueue.h"
#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/webkitgtk/CgroupMemory.h"
#include "platform/webview/webkitgtk/DocumentChannel.h"
#include "platform/webview/webkitgtk/NetworkSessionFilter.h"
#include "platform/webview/webkitgtk/PageContextMenu.h"
#include "platform/webview/webkitgtk/PageDialogs.h"
#include "platform/webview/webkitgtk/PageDownloads.h"
#include "platform/webview/webkitgtk/PageMessages.h"
#include "platform/webview/webkitgtk/PageNavigation.h"
#include "platform/webview/webkitgtk/PageScripts.h"
#include "platform/webview/webkitgtk/SessionProxies.h"
#include "platform/webview/webkitgtk/WebKitCookieStore.h"
#include "platform/webview/webkitgtk/WebKitDocuments.h"
#include "platform/webview/webkitgtk/WebKitPending.h"
#include "platform/webview/webkitgtk/WebKitSandbox.h"
#include "platform/webview/webkitgtk/WebKitWait.h"
#include "platform/webview/webkitgtk/WebProcessMemoryWatch.h"
#include "platform/webview/webkitgtk/WebViewAllowList.h"

namespace portico::platform {
namespace {

cairo_surface_t* finishSnapshot(GObject* object, GAsyncResult* result, GError** error) {
  return webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, error);
}

// The limits given by setMemoryLimits(), for the web contexts made from then on.
std::optional<WebKitGtkWebView::MemoryLimits>& memoryLimitsOverride() {
  static std::optional<WebKitGtkWebView::MemoryLimits> limits;
  return limits;
}

// Whether sessions without restricted pages pass a host filter (setFilterUnrestrictedSessions).
bool& filterUnrestrictedSessions() {
  static bool filter = true;
  return filter;
}

// WebKit's memory-pressure settings for `limits`; the caller frees them.
WebKitMemoryPressureSettings* memoryPressureSettings(const WebKitGtkWebView::MemoryLimits& limits) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limits.limitMB);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, limits.conservative);
  webkit_memory_pressure_settings_set_strict_threshold(settings, limits.strict);
  webkit_memory_pressure_settings_set_kill_threshold(settings, limits.kill);
  webkit_memory_pressure_settings_set_poll_interval(settings, limits.pollSeconds);
  return settings;
}

WebProcessEnd endFrom(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return WebProcessEnd::ExceededMemoryLimit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return WebProcessEnd::TerminatedByAPI;
    case WEBKIT_WEB_PROCESS_CRASHED:
      break;
  }
  return WebProcessEnd::Crashed;
}

}  // namespace

// The website data of the views made with one set of folders: one web context, one data manager
// (so one set of cookies in WebKit's network process) and the mirror that keeps those cookies in
// step with the process's cookie store. Lives while a view uses it. Main thread only.
class SharedWebsiteData {
 public:
  static std::shared_ptr<SharedWebsiteData> forFolders(
      const WebKitGtkWebView::StorageFolders& folders) {
    using Key = std::tuple<std::string, std::string, std::string, net::CookieStorage*>;
    // WebKit allows one website data manager per folder set in a process: every web view over the
    // same folders shares the live one (the map holds none of them alive).
    static std::map<Key, std::weak_ptr<SharedWebsiteData>> live;
    const std::filesystem::path& base = !folders.localStorage.empty() ? folders.localStorage
                                        : !folders.databases.empty()  ? folders.databases
                                                                      : folders.data;
    Key key{base.string(), folders.cache.string(), folders.cookies.string(),
            folders.cookieStorage.get()};
    if (std::shared_ptr<SharedWebsiteData> existing = live[key].lock()) return existing;
    for (auto it = live.begin(); it != live.end();) {
      it = it->second.expired() ? live.erase(it) : std::next(it);
    }
    auto data = std::make_shared<SharedWebsiteData>();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", base.empty() ? nullptr : base.c_str(), "base-cache-directory",
        folders.cache.empty() ? nullptr : folders.cache.c_str(), nullptr);
    // Every web context bounds its page processes' memory (see MemoryLimits): WebKit frees
    // caches on the way, and the processes' watchdogs end them at the limit.
    const WebKitGtkWebView::MemoryLimits limits = WebKitGtkWebView::memoryLimits();
    WebKitMemoryPressureSettings* pressure = memoryPressureSettings(limits);
    // Each view's page stays in one web process until that process ends (the default, said
    // here): WebKit's load events, the page extension's word and the page's messages then come
    // in the order the page's process said them, which the documents rely on (with processes
    // swapped at a navigation, the old page's last messages come after the next one's commit).
    data->context = WEBKIT_WEB_CONTEXT(g_object_new(
        WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, "memory-pressure-settings",
        pressure, "process-swap-on-cross-site-navigation-enabled", FALSE, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    // Every connection of its session passes a host filter from the start, whatever its pages
    // may reach: none of them reaches this machine by a name.
    if (!filterUnrestrictedSessions()) {
      useTheProgramsProxies(manager);
    } else if (base::Status filtered = NetworkSessionFilter::start(data->context); !filtered.ok()) {
      base::log("WebView: " + filtered.error().localizedDescription() +
                "; the pages of this session load nothing");
    }
    // Its pages download nothing, whatever starts a download (see PageDownloads).
    page_downloads::stopAll(data->context);
    // Its page processes run confined, with the page extension inside (see WebKitSandbox).
    WebKitSandbox::confine(data->context, WebViewAllowList::extensionFolder());
    WebProcessMemoryWatch::setUpContext(
        data->context, static_cast<uint64_t>(static_cast<double>(limits.limitMB) * limits.kill *
                                             static_cast<double>(1 << 20)));
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
    RunLoop* main = RunLoop::main();
    if (folders.cookieStorage && main != nullptr) {
      // The loop is the process's: the mirror's posts never outlive it.
      std::shared_ptr<RunLoop> loop(main, [](RunLoop*) {});
      data->mirror =
          net::CookieMirror::create(folders.cookieStorage, loop,
                                    std::make_unique<WebKitCookieStore>(manager, folders.cookies));
    } else {
      WebKitCookieStore::keepPersistentCookies(cookies, folders.cookies);
    }
    g_object_unref(manager);
    live[key] = data;
    return data;
  }

  SharedWebsiteData() = default;
  ~SharedWebsiteData() {
    mirror.reset();
    if (context != nullptr) g_object_unref(context);
  }
  SharedWebsiteData(const SharedWebsiteData&) = delete;
  SharedWebsiteData& operator=(const SharedWebsiteData&) = delete;

  WebKitWebContext* context = nullptr;  // owned
  std::shared_ptr<net::CookieMirror> mirror;
};

// What a view holds, each part in a file of its own that states its rule: the ordered delivery of
// the delegate's calls (DelegateCallQueue, and WebKitWait for the waits that hold them), the
// documents (WebKitDocuments), the channel with the page extension about them (DocumentChannel),
// the scripts handed to them (PageScripts), what they post and the answers they wait for
// (PageMessages), the page's dialogs (PageDialogs), and the loads with their decisions
// (PageNavigation). This struct makes them, wires
// WebKit's remaining signals to them, and supplies the recovery sequence's primitives.
struct WebKitGtkWebView::Impl final : WebProcessRecovery::Host {
  std::weak_ptr<WebKitGtkWebView> self;

  // The view's web context and website data.
  std::shared_ptr<SharedWebsiteData> websiteData;
  GtkWidget* widget = nullptr;  // owned (sunk reference)
  WebKitWebView* view = nullptr;
  WebViewDelegate delegate;

  DelegateCallQueue calls;
  // The page's process ending (see WebView): the one sequence, over this view's primitives (the
  // Host functions below). While it says the page has gone, there is no page to hand scripts to.
  WebProcessRecovery recovery{*this};
  WebKitDocuments documents{calls, delegate};
  std::unique_ptr<DocumentChannel> channel;
  std::unique_ptr<PageScripts> scripts;
  std::unique_ptr<PageMessages> messages;
  std::unique_ptr<PageDialogs> dialogs;
  std::unique_ptr<PageNavigation> navigation;
  // The host allow-list the view keeps its pages inside (see restrictHosts); null when none.
  std::unique_ptr<WebViewAllowList> allowList;
  // Tells the ends of the page's processes for memory from crashes.
  std::unique_ptr<WebProcessMemoryWatch> memoryWatch;

  bool scalesPageToFit = false;
  bool dataDetectors = true;
  bool scrollEnabled = true;
  bool bounces = true;
  bool scrollsToTop = true;
  bool showsScrollIndicators = true;
  // The user style sheet that applies the scroll flags above, while one of them is off.
  std::unique_ptr<WebKitUserStyleSheet, void (*)(WebKitUserStyleSheet*)> scrollStyleSheet{
      nullptr, &webkit_user_style_sheet_unref};
  Rect frame;

  // Makes the view's parts over `webView`, once it exists.
  void makeParts() {
    channel = std::make_unique<DocumentChannel>(view, documents);
    scripts = std::make_unique<PageScripts>(view, calls, documents, *channel, recovery);
    scripts->setTimeout([] { return WebKitGtkWebView::scriptTimeout(); });
    messages = std::make_unique<PageMessages>(view, calls, documents, *scripts, delegate);
    dialogs = std::make_unique<PageDialogs>(view, recovery);
    navigation = std::make_unique<PageNavigation>(view, calls, documents, *scripts, *dialogs,
                                                  recovery, delegate);
    channel->setFrameMessage(
        [this](std::string_view name, std::string_view body, uint64_t document) {
          messages->frameMessage(name, body, document);
        });
    documents.setEndObserver([this](uint64_t document, DocumentEnd) {
      messages->documentEnded(document);
      scripts->documentEnded(document);
    });
    // The page's menu is a phone's long press, not a desktop browser's (see PageContextMenu).
    page_context_menu::limit(view);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessTerminated),
                     this);
    g_signal_connect(view, "notify::is-web-process-responsive",
                     G_CALLBACK(&Impl::onResponsivenessChanged), this);
  }

  void setOwner(const std::shared_ptr<WebKitGtkWebView>& owner) {
    self = owner;
    calls.setOwner(owner);
    messages->setOwner(owner);
  }

  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    try {
      impl->pageEnded(impl->memoryWatch->endOfProcess(endFrom(reason)));
    } catch (const std::exception& e) {
      base::log(std::string("WebView: the end of the page's process was not handled: ") + e.what());
    }
  }

  // The page's process has ended: what was meant for the page is dropped, its documents end, and
  // the delegate takes over, or the page is loaded again, or the error is shown (see WebView).
  void pageEnded(WebProcessEnd reason) {
    messages->processEnded();
    scripts->processEnded();
    const bool formInFlight = navigation->processEnded();
    dialogs->close();
    documents.processEnded();
    const char* shown = webkit_web_view_get_uri(view);
    recovery.processEnded(reason, base::logURL(shown != nullptr ? shown : ""), formInFlight);
  }

  // WebKit finds the page's process answering, or not (a script that never yields, a stopped
  // process), when it next asks it something.
  static void onResponsivenessChanged(WebKitWebView*, GParamSpec*, gpointer data) noexcept {
    try {
      static_cast<Impl*>(data)->dialogs->reportResponsiveness();
    } catch (const std::exception& e) {
      base::log(std::string("WebView: the page's responsiveness was not handled: ") + e.what());
    }
  }

  // ---- WebProcessRecovery::Host.

  bool ownerTakesOver(WebProcessEnd reason) override {
    if (!delegate.webContentProcessDidTerminate) return false;
    calls.deliver([this, reason] {
      DelegateCallQueue::call(delegate.webContentProcessDidTerminate, reason);
    });
    return true;
  }

  void loadAgain(const WebProcessRecovery::Load& load) override {
    if (load.request) {
      navigation->load(*load.request);
    } else {
      navigation->loadHTML(load.html, load.baseURL);
    }
  }

  void reloadCurrentEntry(bool resendAgreed) override {
    navigation->reloadCurrentEntry(resendAgreed);
  }

  void loadEntryWithoutForm() override { navigation->loadEntryWithoutForm(); }

  // From the main run loop, once no wait for WebKit holds it; at once without a loop.
  void runSoon(std::function<void()> fn) override {
    RunLoop* loop = RunLoop::main();
    if (loop == nullptr) {
      fn();
      return;
    }
    loop->post([weak = self, fn = std::move(fn)] {
      if (std::shared_ptr<WebKitGtkWebView> view = weak.lock()) fn();
    });
  }

  void endProcess() override { webkit_web_view_terminate_web_process(view); }
};

WebKitGtkWebView::WebKitGtkWebView(const StorageFolders& folders, bool bundlePrivileges)
    : impl_(std::make_unique<Impl>()) {
  WebKitSettings* settings = webkit_settings_new();
  // Bundle pages are files; like the platform's web view, let them read their neighbours and
  // call servers (the host allow-list still decides which). Other pages (a downloaded file in
  // the in-app browser) get neither: they could read the sandbox's files and send them anywhere.
  webkit_settings_set_allow_file_access_from_file_urls(settings, bundlePrivileges ? TRUE : FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings,
                                                            bundlePrivileges ? TRUE : FALSE);
  webkit_settings_set_media_playback_allows_inline(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);
  // No back-forward cache: a history move loads its page afresh, as a new document whose work
  // starts anew. A page restored from the cache would come back with the work it started ended
  // under it (its document ended when it was left), believing it runs.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Even without folders, a context of our own (over WebKit's default folders): WebKit's default
  // context has no memory limits.
  impl_->websiteData = SharedWebsiteData::forFolders(folders);
  GtkWidget* widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->websiteData->context,
                              "settings", settings, nullptr));
  g_object_unref(settings);
  impl_->widget = GTK_WIDGET(g_object_ref_sink(widget));
  impl_->view = WEBKIT_WEB_VIEW(impl_->widget);
  impl_->makeParts();
  impl_->memoryWatch = std::make_unique<WebProcessMemoryWatch>(impl_->view);
  if (impl_->websiteData->mirror) {
    WebKitCookieStore::watchPageResponses(impl_->view, impl_->websiteData->mirror);
  }
  gtk_widget_show(impl_->widget);
}

std::shared_ptr<WebKitGtkWebView> WebKitGtkWebView::create(const StorageFolders& folders) {
  std::shared_ptr<WebKitGtkWebView> view(new WebKitGtkWebView(folders, true));
  view->impl_->setOwner(view);
  return view;
}

std::shared_ptr<WebKitGtkWebView> WebKitGtkWebView::createUnprivileged(
    const StorageFolders& folders) {
  std::shared_ptr<WebKitGtkWebView> view(new WebKitGtkWebView(folders, false));
  view->impl_->setOwner(view);
  return view;
}

WebKitGtkWebView::MemoryLimits WebKitGtkWebView::memoryLimitsFor(uint64_t physicalMemoryMB) {
  MemoryLimits limits;
  limits.limitMB = static_cast<unsigned>(
      std::clamp<uint64_t>(physicalMemoryMB / 4, kMinMemoryLimitMB, kMaxMemoryLimitMB));
  return limits;
}

namespace {
// The wait given by setScriptTimeout().
std::optional<std::chrono::milliseconds> scriptTimeoutOverride;
}  // namespace

void WebKitGtkWebView::setScriptTimeout(std::optional<std::chrono::milliseconds> timeout) {
  scriptTimeoutOverride = timeout;
}

std::chrono::milliseconds WebKitGtkWebView::scriptTimeout() {
  return scriptTimeoutOverride.value_or(kScriptTimeout);
}

void WebKitGtkWebView::setMemoryLimits(std::optional<MemoryLimits> limits) {
  memoryLimitsOverride() = limits;
}

WebKitGtkWebView::MemoryLimits WebKitGtkWebView::memoryLimits() {
  if (memoryLimitsOverride()) return *memoryLimitsOverride();
  // The machine's memory, or the application's cgroup's limit when smaller.
  return memoryLimitsFor(usableMemoryBytes() >> 20);
}

void WebKitGtkWebView::setWebProcessErrorPresenter(WebProcessErrorPresenter presenter) {
  impl_->recovery.setErrorPresenter(std::move(presenter));
}

void WebKitGtkWebView::setUnresponsiveDelay(std::chrono::milliseconds delay) {
  impl_->recovery.setUnresponsiveDelay(delay);
}

void WebKitGtkWebView::setPageDialogPresenter(PageDialogPresenter presenter) {
  impl_->dialogs->setPresenter(std::move(presenter));
}

std::filesystem::path WebKitGtkWebView::dataDirectory() const {
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(impl_->view));
  const gchar* folder = webkit_website_data_manager_get_base_data_directory(manager);
  return folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
}

WebKitGtkWebView::~WebKitGtkWebView() {
  // The page goes with the view: its owner hears it now, not after calls that would never come.
  impl_->documents.viewGone();
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  impl_->allowList.reset();
  impl_->memoryWatch.reset();
  impl_->navigation.reset();
  impl_->calls.dropHeld();  // refuses the navigations still waiting for the delegate
  impl_->dialogs.reset();
  impl_->messages.reset();
  impl_->scripts.reset();
  impl_->channel.reset();
  gtk_widget_destroy(impl_->widget);
  g_object_unref(impl_->widget);
}

GtkWidget* WebKitGtkWebView::widget() const { return impl_->widget; }

GtkWidget* WebKitGtkWebView::widgetOf(WebView& webView) {
  auto* gtkView = dynamic_cast<WebKitGtkWebView*>(&webView);
  return gtkView != nullptr ? gtkView->widget() : nullptr;
}

bool WebKitGtkWebView::inputMethodTakes(GtkWidget* widget, GdkEventKey* event) {
  if (widget == nullptr || event == nullptr || !WEBKIT_IS_WEB_VIEW(widget)) return false;
  // The view's own input method, which it gives the keys it has before the page: asked alone, so
  // that a key it does not take goes no further than the caller.
  WebKitInputMethodContext* context =
      webkit_web_view_get_input_method_context(WEBKIT_WEB_VIEW(widget));
  return context != nullptr && webkit_input_method_context_filter_key_event(context, event);
}

void WebKitGtkWebView::setFilterUnrestrictedSessions(bool filter) {
  filterUnrestrictedSessions() = filter;
}

void WebKitGtkWebView::setPageExtensionFolder(std::optional<std::filesystem::path> folder) {
  WebViewAllowList::setPageExtensionFolder(std::move(folder));
}

base::Status WebKitGtkWebView::restrictHosts(const HostAllowList& allowList,
                                             const std::filesystem::path& storeFolder,
                                             RefusalObserver refused) {
  base::Result<std::unique_ptr<WebViewAllowList>> restricted = WebViewAllowList::restrict(
      impl_->view, allowList, storeFolder, std::move(refused),
      [this](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return waitForWebKit(impl_->calls, done, {}, limit);
      });
  if (!restricted.ok()) return restricted.error();
  impl_->allowList = std::move(*restricted);
  return {};
}

base::Status WebKitGtkWebView::writeSnapshotPNG(const std::filesystem::path& path,
                                                std::chrono::milliseconds timeout) {
  auto shot = std::make_shared<Pending<cairo_surface_t*>>();
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancellable.get(),
      &completePending<cairo_surface_t*, finishSnapshot>, pendingData(shot));
  const WebKitDocuments::Source process = impl_->documents.application();
  waitForWebKit(
      impl_->calls, [&] { return shot->done; }, [&] { return !impl_->documents.holds(process); },
      timeout);
  if (!shot->done) {
    g_cancellable_cancel(cancellable.get());
    return base::Error::withDescription(kWebKitErrorDomain, 0, "The page was not drawn in time.");
  }
  if (shot->value == nullptr) {
    return base::Error::withDescription(kWebKitErrorDomain, 0,
                                        "The page could not be drawn: " + shot->message);
  }
  cairo_status_t status = cairo_surface_write_to_png(shot->value, path.c_str());
  cairo_surface_destroy(shot->value);
  if (status != CAIRO_STATUS_SUCCESS) {
    return base::Error::withDescription(kWebKitErrorDomain, status,
                                        "The picture could not be written to " + path.string() +
                                            ": " + cairo_status_to_string(status));
  }
  return {};
}

void WebKitGtkWebView::loadRequest(const net::URLRequest& request) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  impl_->recovery.loadAsked({request, {}, {}});
  impl_->navigation->load(request);
}

void WebKitGtkWebView::loadHTMLString(std::string_view html, const net::URL& baseURL) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  impl_->recovery.loadAsked({std::nullopt, std::string(html), baseURL});
  impl_->navigation->loadHTML(html, baseURL);
}

std::string WebKitGtkWebView::stringByEvaluatingJavaScriptFromString(std::string_view script) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  // The delegate may drop the last reference to the view while the evaluation waits.
  std::shared_ptr<WebKitGtkWebView> keep = impl_->self.lock();
  return impl_->scripts->evaluateNow(script);
}

void WebKitGtkWebView::evaluateJavaScript(std::string_view script, ScriptSyntax syntax) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  impl_->scripts->evaluate(script, syntax);
}

uint64_t WebKitGtkWebView::pageDocument() const { return impl_->documents.pageDocument(); }

void WebKitGtkWebView::evaluateJavaScriptInDocument(uint64_t document, std::string_view script,
                                                    ScriptSyntax syntax) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  impl_->scripts->evaluateIn(document, script, syntax);
}

void WebKitGtkWebView::deliverToDocument(uint64_t document, std::string_view script,
                                         std::function<void(bool ran)> ran) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  impl_->scripts->deliverTo(document, script, std::move(ran));
}

WebView::PageAnswer WebKitGtkWebView::evaluateJavaScriptInPage(std::string_view script) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  std::shared_ptr<WebKitGtkWebView> keep = impl_->self.lock();
  return impl_->scripts->evaluateInPage(script);
}

void WebKitGtkWebView::addScriptMessageHandler(std::string_view name, MessageAnswer answer) {
  impl_->messages->addMessageHandler(name, answer);
}

std::optional<net::URLRequest> WebKitGtkWebView::request() const {
  if (!impl_->navigation->hasCommittedDocument()) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(impl_->view);
  if (uri == nullptr || *uri == '\0') return std::nullopt;
  std::optional<net::URL> url = net::URL::parse(uri);
  if (!url) return std::nullopt;
  net::URLRequest request(*url);
  request.setMainDocumentURL(*url);
  // The view sends its User-Agent with every load; callers that make requests of their own on the
  // page's behalf (uploads) copy it from here.
  const char* agent = webkit_settings_get_user_agent(webkit_web_view_get_settings(impl_->view));
  if (agent != nullptr && *agent != '\0') request.setValue(agent, "User-Agent");
  return request;
}

void WebKitGtkWebView::goBack() { impl_->navigation->goBack(); }

void WebKitGtkWebView::goForward() { impl_->navigation->goForward(); }

bool WebKitGtkWebView::canGoBack() const {
  return webkit_web_view_can_go_back(impl_->view) != FALSE;
}

bool WebKitGtkWebView::canGoForward() const {
  return webkit_web_view_can_go_forward(impl_->view) != FALSE;
}

void WebKitGtkWebView::reload() { impl_->navigation->reload(); }

void WebKitGtkWebView::stopLoading() { impl_->navigation->stopLoading(); }

void WebKitGtkWebView::setDelegate(WebViewDelegate delegate) {
  impl_->delegate = std::move(delegate);
}

NavigationFacts WebKitGtkWebView::decidingNavigation() const {
  return impl_->navigation->deciding();
}

// WebKitGTK lays pages out at the widget's width and finds no telephone numbers or addresses;
// these flags are kept for the container to read back.
bool WebKitGtkWebView::scalesPageToFit() const { return impl_->scalesPageToFit; }
void WebKitGtkWebView::setScalesPageToFit(bool on) { impl_->scalesPageToFit = on; }
bool WebKitGtkWebView::dataDetectorsEnabled() const { return impl_->dataDetectors; }
void WebKitGtkWebView::setDataDetectorsEnabled(bool on) { impl_->dataDetectors = on; }

namespace {

// In WebKit the page itself scrolls as its root element's overflow says (the viewport takes it),
// so the scroll flags are style on the top document's root, as a user style sheet whose rules
// win over the page's own. A hidden overflow keeps the wheel and the scrolling keys (Page Down,
// space, the arrows, Home and End) from scrolling the page and shows no scroll bars, yet lets
// its scripts scroll it; the page's own scrolling elements and frames are left alone. (A page
// that gives only its body an overflow of its own keeps that overflow on the body: the root no
// longer hands it to the viewport.) No overscroll behaviour keeps the page from bouncing at its
// edges, and a scroll-bar width of none hides its scroll bars while it scrolls. Empty when no
// flag is off. There is no status bar to tap on the desktop: scroll-to-top has nothing to turn
// off.
std::string rootScrollStyle(const WebKitGtkWebView::Impl& impl) {
  std::string style;
  if (!impl.scrollEnabled) style += "overflow: hidden !important; ";
  if (!impl.bounces) style += "overscroll-behavior: none !important; ";
  if (!impl.showsScrollIndicators) style += "scrollbar-width: none !important; ";
  return style.empty() ? style : ":root { " + style + "}";
}

// Puts the style of the scroll flags in place of the one before, for the page shown and every
// later one. The sheet is this view's own entry in its user content manager: what else is added
// to or removed from the manager leaves it.
void applyScrollStyle(WebKitGtkWebView::Impl& impl) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(impl.view);
  if (impl.scrollStyleSheet) {
    webkit_user_content_manager_remove_style_sheet(manager, impl.scrollStyleSheet.get());
    impl.scrollStyleSheet.reset();
  }
  std::string style = rootScrollStyle(impl);
  if (style.empty()) return;
  impl.scrollStyleSheet.reset(
      webkit_user_style_sheet_new(style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr));
  webkit_user_content_manager_add_style_sheet(manager, impl.scrollStyleSheet.get());
}

}  // namespace

bool WebKitGtkWebView::scrollEnabled() const { return impl_->scrollEnabled; }
void WebKitGtkWebView::setScrollEnabled(bool on) {
  impl_->scrollEnabled = on;
  applyScrollStyle(*impl_);
}
bool WebKitGtkWebView::bounces() const { return impl_->bounces; }
void WebKitGtkWebView::setBounces(bool on) {
  impl_->bounces = on;
  applyScrollStyle(*impl_);
}
bool WebKitGtkWebView::scrollsToTop() const { return impl_->scrollsToTop; }
void WebKitGtkWebView::setScrollsToTop(bool on) { impl_->scrollsToTop = on; }
bool WebKitGtkWebView::showsScrollIndicators() const { return impl_->showsScrollIndicators; }
void WebKitGtkWebView::setShowsScrollIndicators(bool on) {
  impl_->showsScrollIndicators = on;
  applyScrollStyle(*impl_);
}

bool WebKitGtkWebView::allowsInlineMediaPlayback() const {
  return webkit_settings_get_media_playback_allows_inline(
             webkit_web_view_get_settings(impl_->view)) != FALSE;
}

void WebKitGtkWebView::setAllowsInlineMediaPlayback(bool on) {
  webkit_settings_set_media_playback_allows_inline(webkit_web_view_get_settings(impl_->view),
                                                   on ? TRUE : FALSE);
}

bool WebKitGtkWebView::mediaPlaybackRequiresUserAction() const {
  return webkit_settings_get_media_playback_requires_user_gesture(
             webkit_web_view_get_settings(impl_->view)) != FALSE;
}

void WebKitGtkWebView::setMediaPlaybackRequiresUserAction(bool on) {
  webkit_settings_set_media_playback_requires_user_gesture(
      webkit_web_view_get_settings(impl_->view), on ? TRUE : FALSE);
}

bool WebKitGtkWebView::isHidden() const { return !gtk_widget_get_visible(impl_->widget); }

void WebKitGtkWebView::setHidden(bool hidden) {
  gtk_widget_set_visible(impl_->widget, hidden ? FALSE : TRUE);
}

Rect WebKitGtkWebView::frame() const { return impl_->frame; }

void WebKitGtkWebView::setFrame(const Rect& frame) {
  impl_->frame = frame;
  gtk_widget_set_size_request(impl_->widget, static_cast<int>(frame.size.width),
                              static_cast<int>(frame.size.height));
}

WebViewFactory webKitGtkWebViewFactory() {
  return []() -> std::shared_ptr<WebView> { return WebKitGtkWebView::create(); };
}

}  // namespace portico::platform
