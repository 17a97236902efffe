#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/ContentRules.h"

// GTK's widget and key event types, declared here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventKey GdkEventKey;

namespace portico::platform {

namespace net {
class CookieStorage;
}

// The web view on WebKitGTK (webkit2gtk-4.1). Its parts live in files of their own, each stating
// its rule: the loads and their decisions (PageNavigation), the documents (WebKitDocuments) and the
// page extension's channel about them (DocumentChannel), the scripts handed to the documents
// (PageScripts), what the documents post and the answers they wait for (PageMessages), the page's
// dialogs (PageDialogs), and the ordered delivery of the delegate's calls (DelegateCallQueue) held
// behind the waits for WebKit (WebKitWait).
//
// Every navigation is offered to the delegate's load decision (WebKit's navigation policy); a
// refused navigation is ignored. Start, finish and failure come from WebKit's load events, with
// WebKit's errors mapped to the URL error domain; a request loaded with loadRequest() whose
// document has not committed within its time-out is stopped and fails with the URL time-out error
// (a committed document is never stopped by it). Script evaluation is synchronous: the evaluation
// is started and the main context is iterated until its result arrives, for at most
// scriptTimeout() in all within one turn of the main loop, however many evaluations the turn
// holds (PageWaitBudget), and not at all while the page is busy (WebKit's
// is-web-process-responsive is false) or once it has not answered in time in that turn. Every
// such wait for WebKit (an evaluation, the host rules' compilation, a picture) holds the main run
// loop (RunLoop::DispatchHold): only GTK's and WebKit's own sources run inside it, never the
// application's posts, timers and watches, which run after it in their usual order. Delegate
// calls that would arrive while any web view waits (a load decision during a drain of the command
// queue, a load event, a document's end) are held too and made, in order, by a post to the main
// run loop once the wait has returned, so the delegate is never re-entered from inside its own
// script calls.
//
// Every document is reported as it commits and as it ends (WebView, "Documents"). Each view's page
// stays in one web process until that process ends (no process swap at a navigation), and the view
// keeps no back-forward cache: a history move loads its page afresh, as a new document. Who posted
// a message is the page extension's word (PageMessages): the page's document posts with the
// function porticoPostMessage(name, text), which the extension defines in it and which marks its
// posts as that document's; a frame's document posts with porticoPostFrameMessage(name, text)
// through the extension. The page's message handlers themselves are hidden from every document
// the extension sees, and a post through them (from a window it never saw) reaches nobody. A
// handler registered after a document started is offered to the documents that start afterwards.
//
// Scripts handed over without waiting go to the page at the end of the loop's turn, together:
// in the answer to a message of the page's document when one is open (handlers that answer
// scripts are registered with replies, see WebView::addScriptMessageHandler; an answer stays open
// until the delegate has heard its message and the main run loop has run what was posted to it by
// then), which carries that document's scripts only, else as one evaluation. An answer carries
// the scripts one by one, as they were handed over. The page runs an answer's scripts at its next
// microtask checkpoint; the view makes it do so before it runs anything sent afterwards.
//
// restrictHosts() keeps every request of the page (sub-resources, XHR and fetch included, and
// each redirect) inside a host allow-list. A page extension that WebKit loads into the page's
// process (extension/, see setPageExtensionFolder) sends each refused request to a scheme of the
// view's own, whose handler answers it in place as the whitelist does: status 401, the header
// WWW-Authenticate: Digest realm = "Portico.plist/ExternalHosts" and the text
// "ERROR whitelist rejection: url='<address>'" (the response's address is the refusal scheme's,
// "portico-refused:" followed by the refused address). WebKit follows a redirect only to an http
// or https address, so a redirect to a refused host is sent to a loopback endpoint of the
// process's own (RefusalServer), which answers the same, but only to requests carrying the key
// that the page extension alone is given. Until the extension has announced that it
// watches the page, a content filter blocks the refused requests instead (they fail); when the
// extension is missing or does not load, that filter stays, with one log line. Service workers,
// shared workers, preconnects and DNS prefetches, which neither sees, are off for the view's
// pages, and the service workers registered in its website data are removed. Behind all of it,
// every connection of the view's network session (that of every view over the same storage
// folders) passes the session's host filter (NetworkSessionFilter), which opens none to a refused
// host: it stops what WebKit's network process loads alone, unseen by the extension and the
// content rules (a keepalive fetch, beacon or ping that outlives its frame, and its redirects),
// and WebSocket connections. A navigation to the refusal scheme or endpoint is offered to the
// delegate with the address it stands for. WebViewAllowList.h says where each piece of the
// allow-list lives.
//
// Every view's network session, restricted or not (the in-app browser's, a view whose list allows
// every host), passes a host filter of its own from its start: no name a page asks for leads it to
// this machine (the loopback, the unspecified addresses, the machine's own interface addresses),
// only a page that names the loopback itself reaches it, as its allow-list allows (see
// HostFilterProxy).
//
// When the page's process ends, the view does what WebView describes. Every web context the views
// make is given memory limits (MemoryLimits), so that a page that allocates without end is ended
// at its limit, not by the kernel's OOM killer (which may pick the application or another
// program): by a watchdog in the web process, which measures the process whenever it has used a
// little more CPU time, whether the page's script yields or not, and never while the page rests
// (WebProcessMemoryWatch), or by WebKit's own check, whichever comes first.
//
// Needs GTK initialised and the main run loop on GLib's default context. Main thread only. The
// web view is shared; its GTK widget is owned by it and destroyed with it.
class WebKitGtkWebView final : public WebView,
                               public std::enable_shared_from_this<WebKitGtkWebView> {
 public:
  // Where a web view keeps the pages' local storage and databases; an empty path leaves the
  // choice to the other field or to WebKit. WebKit keeps both kinds under one base folder: the
  // local-storage folder when given, else the database folder.
  struct StorageFolders {
    std::filesystem::path localStorage;
    std::filesystem::path databases;
    // The base folder of the rest of the pages' data (HSTS, IndexedDB, media keys, service
    // workers), used when neither folder above is given, and the base folder of their caches
    // (HTTP cache, CacheStorage). Empty leaves them to WebKit, which shares them with every
    // program of this name, whatever its home.
    std::filesystem::path data;
    std::filesystem::path cache;
    // The SQLite file WebKit keeps the pages' persistent cookies in (its folder is made when
    // missing); empty keeps them in memory, or leaves them to WebKit with no folder given at all.
    std::filesystem::path cookies;
    // The process's cookie store, kept in step with the pages' cookies both ways (see
    // net::CookieMirror), so that native loads and pages share their cookies; may be null.
    std::shared_ptr<net::CookieStorage> cookieStorage;
  };

  // A new web view with its own page settings. File pages may read other files and reach any
  // origin, as the platform's web view lets bundle pages do (the host allow-list still applies).
  // With `folders` given, the view keeps its pages' data there, in a web context it shares with
  // every other live view given the same folders (so that they share cookies, storage and
  // caches as one browser does).
  static std::shared_ptr<WebKitGtkWebView> create(const StorageFolders& folders = {});
  // A web view for pages that are not the application's own (the in-app browser): file pages
  // may neither read other files nor reach other origins, and no host allow-list is set.
  static std::shared_ptr<WebKitGtkWebView> createUnprivileged(const StorageFolders& folders = {});

  // The memory each page process of a web context may use. WebKit measures a process every
  // `pollSeconds`; past `conservative` (a fraction of `limitMB`) it frees caches, past `strict`
  // it frees all it can, and past `kill` it ends the process. Each of its measures reads the whole
  // of the process's memory map, which costs a page at rest more than showing it does, so it keeps
  // WebKit's own period (a bare WebKit view measures as often). The process's watchdog measures
  // the memory it owns each time the process has used page_extension::kMemoryWatchCpuMs more CPU
  // time (never while it rests) and ends it past `kill` too, or past its share of the cgroup's
  // limit when smaller (from its first 1.5 s on; see WebProcessMemoryWatch). The view reports
  // either end as having exceeded its memory limit (WebProcessEnd::ExceededMemoryLimit) and
  // recovers from it as from any other end.
  struct MemoryLimits {
    unsigned limitMB = 0;
    double conservative = 0.33;
    double strict = 0.5;
    double kill = 1.0;
    double pollSeconds = 30.0;
  };
  // The limits for a process that may use `physicalMemoryMB` of memory: a quarter of it, at least
  // kMinMemoryLimitMB and at most kMaxMemoryLimitMB, with the fractions above: enough for any
  // page the application shows, and ended long before the kernel runs out.
  static constexpr unsigned kMinMemoryLimitMB = 512;
  static constexpr unsigned kMaxMemoryLimitMB = 4096;
  static MemoryLimits memoryLimitsFor(uint64_t physicalMemoryMB);
  // The limits set on the web contexts made from now on: those given here, or with none, those
  // of this machine (memoryLimitsFor its physical memory, or the memory limit of the cgroups the
  // application runs in when smaller: see CgroupMemory.h). A web context is made with the first
  // live view over its folders. Main thread; for tests.
  static void setMemoryLimits(std::optional<MemoryLimits> limits);
  // The limits a web context made now gets.
  static MemoryLimits memoryLimits();

  // How long the synchronous evaluations of one turn of the main loop wait for the page in all,
  // from now on, in every view: `timeout`, or with none, WebView::kScriptTimeout. Main thread; for
  // test programs, whose pages share the machine with many others and answer late.
  static void setScriptTimeout(std::optional<std::chrono::milliseconds> timeout);
  static std::chrono::milliseconds scriptTimeout();

  // Who shows the error once the page's process has ended too often (see WebView); none (the
  // default): the view logs it and stays empty.
  void setWebProcessErrorPresenter(WebProcessErrorPresenter presenter);
  // How long the page stays unresponsive before the error presenter asks the user about it
  // (WebProcessRecovery::kUnresponsiveDelay unless set). For tests.
  void setUnresponsiveDelay(std::chrono::milliseconds delay);
  // Who shows the pages' JavaScript dialogs (alert, confirm, prompt) and the question whether to
  // leave a page whose "beforeunload" handler asks to stay (PageDialog::Kind::Leave); none (the
  // default): WebKit draws them inside the view. A dialog still open when the page's process ends,
  // the owner loads another page (or moves in the history, or reloads), another document
  // commits, or the view goes, goes with the page: withdrawn, and answered as cancelled (for the
  // question to leave: stay). The owner's own load, history move or reload leaves the page
  // without the question: the owner has decided.
  void setPageDialogPresenter(PageDialogPresenter presenter);

  // The base folder the view keeps its pages' data in; empty for WebKit's default.
  std::filesystem::path dataDirectory() const;
  ~WebKitGtkWebView() override;
  WebKitGtkWebView(const WebKitGtkWebView&) = delete;
  WebKitGtkWebView& operator=(const WebKitGtkWebView&) = delete;

  // Told of each refused request the view answers, with the refused address; called on the main
  // thread, from inside WebKit's event handling.
  using RefusalObserver = std::function<void(std::string_view refusedURL)>;

  // Keeps every http, https, ftp and ftps request whose host `allowList` does not allow, for the
  // main frame and every sub-resource, from the network: answered in place by the page extension
  // and the view, else blocked (see above); `refused` hears of each answered one. The content
  // rules are compiled into the content-filter store in `storeFolder` (created when missing); the
  // call waits for the compilation, iterating the main context with the main run loop held (see
  // above). Call it once, before the first load: views of one web context share their web
  // processes' extension data, which is fixed when a process starts. Nothing is restricted when
  // the list allows all hosts. The view's network session is filtered from then on, for every
  // view over the same folders. Fails when the store cannot compile the rules or the session's
  // filter cannot listen; the web view then blocks nothing, so the caller should not show pages.
  base::Status restrictHosts(const HostAllowList& allowList,
                             const std::filesystem::path& storeFolder,
                             RefusalObserver refused = {});

  // Whether the network sessions made from now on whose pages no allow-list restricts pass a host
  // filter (true, the default; see above), or connect as WebKit does by itself. Main thread; for
  // benchmarks, which weigh the filter against its absence.
  static void setFilterUnrestrictedSessions(bool filter);

  // The folder web processes started from now on load the page extension from. By default the
  // one built beside the program, or for an installed program lib/portico/web-extensions beside
  // its bin/ folder. Main thread; for tests.
  static void setPageExtensionFolder(std::optional<std::filesystem::path> folder);

  // Writes a PNG picture of the visible part of the page to `path`, waiting (iterating the main
  // context) up to `timeout` for WebKit to draw it. Fails when the page cannot be drawn or the
  // file cannot be written.
  base::Status writeSnapshotPNG(const std::filesystem::path& path,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The GTK widget that shows the page (a WebKitWebView); owned by this object.
  GtkWidget* widget() const;

  // The widget of `webView` when it is a WebKitGtkWebView, else null: what a GTK shell needs to
  // show a web view it knows only through the interface.
  static GtkWidget* widgetOf(WebView& webView);
  // Whether the input method of `widget`, when it is a web view's widget, takes the key `event`
  // (the page composes a character, and the key edits, commits or cancels the composition): what
  // a GTK shell asks before it acts on a key the page's view has the keyboard for. False for any
  // other widget. Main thread only.
  static bool inputMethodTakes(GtkWidget* widget, GdkEventKey* event);

  // ---- WebView.
  void loadRequest(const net::URLRequest& request) override;
  void loadHTMLString(std::string_view html, const net::URL& baseURL) override;
  std::string stringByEvaluatingJavaScriptFromString(std::string_view script) override;
  void evaluateJavaScript(std::string_view script,
                          ScriptSyntax syntax = ScriptSyntax::Unchecked) override;
  // The page extension tells the view of every document the page shows as it starts, with the
  // origin the engine gives it and the document holding its frame, and of every frame's document
  // as it ends (see page_extension::kDocumentStarted; WebKitDocuments keeps them). Without the
  // extension only the page's documents are known, by WebKit's commits and their addresses, and
  // frames have no way to the view.
  uint64_t pageDocument() const override;
  // The page's document's scripts check its token (page_extension::kDocumentTokenProperty); a
  // frame's go through the page extension (see PageScripts).
  void evaluateJavaScriptInDocument(uint64_t document, std::string_view script,
                                    ScriptSyntax syntax = ScriptSyntax::Unchecked) override;
  void deliverToDocument(uint64_t document, std::string_view script,
                         std::function<void(bool ran)> ran) override;
  // A script that is one expression names its document by the token it reads in the same
  // evaluation; another, by the page's document the view knows when the answer comes.
  PageAnswer evaluateJavaScriptInPage(std::string_view script) override;
  void addScriptMessageHandler(std::string_view name,
                               MessageAnswer answer = MessageAnswer::None) override;
  std::optional<net::URLRequest> request() const override;
  void goBack() override;
  void goForward() override;
  bool canGoBack() const override;
  bool canGoForward() const override;
  void reload() override;
  void stopLoading() override;
  void setDelegate(WebViewDelegate delegate) override;
  NavigationFacts decidingNavigation() const override;
  bool scalesPageToFit() const override;
  void setScalesPageToFit(bool on) override;
  bool allowsInlineMediaPlayback() const override;
  void setAllowsInlineMediaPlayback(bool on) override;
  bool mediaPlaybackRequiresUserAction() const override;
  void setMediaPlaybackRequiresUserAction(bool on) override;
  bool dataDetectorsEnabled() const override;
  void setDataDetectorsEnabled(bool on) override;
  bool scrollEnabled() const override;
  void setScrollEnabled(bool on) override;
  bool bounces() const override;
  void setBounces(bool on) override;
  bool scrollsToTop() const override;
  void setScrollsToTop(bool on) override;
  bool showsScrollIndicators() const override;
  void setShowsScrollIndicators(bool on) override;
  bool isHidden() const override;
  void setHidden(bool hidden) override;
  Rect frame() const override;
  void setFrame(const Rect& frame) override;

  struct Impl;

 private:
  WebKitGtkWebView(const StorageFolders& folders, bool bundlePrivileges);
  std::unique_ptr<Impl> impl_;
};

// A factory for Platform::webViewFactory that makes WebKitGtkWebViews.
WebViewFactory webKitGtkWebViewFactory();

}  // namespace portico::platform
