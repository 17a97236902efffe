#include "platform/webview/webkitgtk/WebKitGtkWebView.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "platform/net/CookieMirror.h"
#include "platform/net/URLError.h"
#include "platform/runloop/RunLoop.h"
#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/webkitgtk/CgroupMemory.h"
#include "platform/webview/webkitgtk/PageExtensionProtocol.h"
#include "platform/webview/webkitgtk/WebKitCookieStore.h"
#include "platform/webview/webkitgtk/WebKitPending.h"
#include "platform/webview/webkitgtk/WebProcessMemoryWatch.h"
#include "platform/webview/webkitgtk/WebViewAllowList.h"

namespace portico::platform {
namespace {

// The domain of WebKit's own load errors (policy refusals, content that cannot be shown).
constexpr const char* kWebKitErrorDomain = "WebKitErrorDomain";

// The address of the document a frame element holds itself (its "srcdoc"): only a frame inside the
// page loads it, never the page.
constexpr const char* kFramesOwnDocument = "about:srcdoc";

// Iterates GLib's default main context, blocking, until `done()` holds, `stop()` holds or
// `limit` has passed; returns done(). The main run loop is held meanwhile: the wait turns only
// GTK's and WebKit's own sources, never the application's posts, timers and watches, which run
// after the wait in their usual order. (A callback of the application run inside the wait could
// find the objects of the code that waits half made: a plug-in asked for before the web view it
// writes to exists.)
bool iterateUntil(const std::function<bool()>& done, const std::function<bool()>& stop,
                  std::chrono::milliseconds limit) {
  if (done()) return true;
  RunLoop::DispatchHold hold(RunLoop::main());
  bool expired = false;
  GSource* wake = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(limit.count(), 0)));
  g_source_set_callback(
      wake,
      [](gpointer flag) noexcept -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(wake, g_main_context_default());
  while (!done() && !expired && !(stop && stop())) {
    g_main_context_iteration(g_main_context_default(), TRUE);
  }
  g_source_destroy(wake);
  g_source_unref(wake);
  return done();
}

// A navigation decision kept until the delegate has answered; one that is dropped unanswered
// (the web view went away first) is refused.
class HeldDecision {
 public:
  explicit HeldDecision(WebKitPolicyDecision* decision)
      : decision_(WEBKIT_POLICY_DECISION(g_object_ref(decision))) {}
  ~HeldDecision() {
    if (!decided_) webkit_policy_decision_ignore(decision_);
    g_object_unref(decision_);
  }
  HeldDecision(const HeldDecision&) = delete;
  HeldDecision& operator=(const HeldDecision&) = delete;

  void decide(bool allow) {
    decided_ = true;
    if (allow) {
      webkit_policy_decision_use(decision_);
    } else {
      webkit_policy_decision_ignore(decision_);
    }
  }

 private:
  WebKitPolicyDecision* decision_;
  bool decided_ = false;
};

// Scripts handed over without waiting, collected in one turn of the loop and sent to the page
// together: each in its own block of one text, so that an exception in one does not stop the
// others. A batch that holds a script of unchecked syntax is checked here first: one whose text
// does not parse (one of its scripts does not) is sent script by script instead, so a bad script
// fails alone, as it would unbatched. A batch of scripts known to parse is sent unchecked: the
// check costs more than the rest of a bridge round trip on this side.
class ScriptBatch {
 public:
  // Adds `script`, for whatever page shows when it is sent or, with `page`, for the page of that
  // generation only (see dropOtherPages).
  void add(std::string_view script, ScriptSyntax syntax,
           std::optional<uint64_t> page = std::nullopt) {
    // Debug builds hold the callers to their word.
    assert(syntax == ScriptSyntax::Unchecked || parses(std::string(script)));
    scripts_.emplace_back(script);
    pages_.push_back(page);
    if (page) ++forOnePage_;
    if (syntax == ScriptSyntax::Unchecked) allValid_ = false;
  }

  bool empty() const { return scripts_.empty(); }

  // Drops the scripts added for a page other than the one of generation `shown`: a document
  // committed before they were sent.
  void dropOtherPages(uint64_t shown) {
    if (forOnePage_ == 0) return;
    size_t kept = 0;
    for (size_t i = 0; i < scripts_.size(); ++i) {
      if (pages_[i] && *pages_[i] != shown) continue;
      scripts_[kept] = std::move(scripts_[i]);
      pages_[kept] = pages_[i];
      ++kept;
    }
    scripts_.resize(kept);
    pages_.resize(kept);
    forOnePage_ = static_cast<size_t>(
        std::count_if(pages_.begin(), pages_.end(),
                      [](const std::optional<uint64_t>& p) { return p.has_value(); }));
  }

  // Empties the batch; returns its scripts as they were handed over, in order. For an answer to
  // the page's message, whose scripts the page runs one by one: they need neither a check nor a
  // text of their own, and a script the page has run before (the flags of the bridge) is found
  // in its engine's cache of compiled scripts.
  std::vector<std::string> takeScripts() {
    std::vector<std::string> scripts = std::move(scripts_);
    scripts_.clear();
    pages_.clear();
    forOnePage_ = 0;
    allValid_ = true;
    return scripts;
  }

  // Empties the batch; returns the texts to evaluate in its place, in order: one text when the
  // scripts go together, else the scripts themselves.
  std::vector<std::string> take() {
    bool allValid = allValid_;
    std::vector<std::string> scripts = takeScripts();
    if (scripts.size() <= 1) return scripts;
    std::string text;
    size_t size = 16;
    for (const std::string& script : scripts) size += script.size() + 24;
    text.reserve(size);
    for (const std::string& script : scripts) {
      text += "try {\n";
      text += script;
      text += "\n} catch (e) {}\n";
    }
    text += "void 0;";
    if (!allValid && !parses(text)) return scripts;
    std::vector<std::string> together;
    together.push_back(std::move(text));
    return together;
  }

 private:
  static bool parses(const std::string& text) {
    // One context of its own for the process, only for syntax checks; it is never destroyed
    // (tearing a JavaScript machine down costs more than keeping it, and nothing needs it gone).
    static JSCContext* const checker = jsc_context_new();
    JSCException* exception = nullptr;
    JSCCheckSyntaxResult result =
        jsc_context_check_syntax(checker, text.data(), static_cast<gssize>(text.size()),
                                 JSC_CHECK_SYNTAX_MODE_SCRIPT, nullptr, 1, &exception);
    if (exception != nullptr) g_object_unref(exception);
    return result == JSC_CHECK_SYNTAX_RESULT_SUCCESS;
  }

  std::vector<std::string> scripts_;
  std::vector<std::optional<uint64_t>> pages_;  // the page each script is for, if only one
  size_t forOnePage_ = 0;                       // the scripts for one page only
  bool allValid_ = true;                        // every script of the batch is known to parse
};

// Hands `text` to the page without waiting for it.
void evaluateUnwaited(WebKitWebView* view, const std::string& text) {
  webkit_web_view_evaluate_javascript(view, text.data(), static_cast<gssize>(text.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// The answer a page waits for to one message it posted to a handler registered with replies,
// with the script context the message came in (the answer's values are made in it).
class OpenReply {
 public:
  // `document` counts the documents the view had committed when the message came.
  OpenReply(WebKitScriptMessageReply* reply, JSCContext* context, unsigned document)
      : document(document),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~OpenReply() {
    if (reply_ != nullptr) answer({});
  }
  OpenReply(const OpenReply&) = delete;
  OpenReply& operator=(const OpenReply&) = delete;

  // Answers the message with `scripts` (an array of their texts; null when there are none).
  void answer(const std::vector<std::string>& scripts) {
    JSCValue* value = nullptr;
    if (scripts.empty()) {
      value = jsc_value_new_null(context_);
    } else {
      value = jsc_value_new_array(context_, G_TYPE_NONE);
      for (size_t i = 0; i < scripts.size(); ++i) {
        GBytes* bytes = g_bytes_new(scripts[i].data(), scripts[i].size());
        JSCValue* text = jsc_value_new_string_from_bytes(context_, bytes);
        g_bytes_unref(bytes);
        jsc_value_object_set_property_at_index(value, static_cast<guint>(i), text);
        g_object_unref(text);
      }
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
    g_object_unref(context_);
  }

  const unsigned document;

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

cairo_surface_t* finishSnapshot(GObject* object, GAsyncResult* result, GError** error) {
  return webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, error);
}

// The script's result as text: empty for undefined, null and failures.
std::string finishScript(GObject* object, GAsyncResult* result, GError** error) {
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, error);
  if (value == nullptr) return {};
  GObjectPtr<JSCValue> owned(value);
  if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) return {};
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
  return text ? std::string(text.get()) : std::string();
}

base::Error errorFromGError(const GError* error, const std::string& failingURL) {
  using namespace net;
  int64_t code = kURLErrorUnknown;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED:
        code = kURLErrorCancelled;
        break;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
        code = kURLErrorFileDoesNotExist;
        break;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
        code = kURLErrorUnsupportedURL;
        break;
      default:
        break;
    }
  } else if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED:
        code = kURLErrorCancelled;
        break;
      case G_IO_ERROR_TIMED_OUT:
        code = kURLErrorTimedOut;
        break;
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
        code = kURLErrorCannotConnectToHost;
        break;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        code = kURLErrorNotConnectedToInternet;
        break;
      case G_IO_ERROR_CONNECTION_CLOSED:
        code = kURLErrorNetworkConnectionLost;
        break;
      case G_IO_ERROR_NOT_FOUND:
        code = kURLErrorFileDoesNotExist;
        break;
      default:
        break;
    }
  } else if (error->domain == G_RESOLVER_ERROR) {
    code = kURLErrorCannotFindHost;
  } else if (error->domain == G_TLS_ERROR) {
    code = kURLErrorSecureConnectionFailed;
  } else if (error->domain == WEBKIT_POLICY_ERROR) {
    return base::Error::withDescription(kWebKitErrorDomain, error->code,
                                        error->message ? error->message : "");
  } else if (code == kURLErrorUnknown) {
    return base::Error::withDescription(g_quark_to_string(error->domain), error->code,
                                        error->message ? error->message : "");
  }
  return net::makeURLError(code, failingURL);
}

// Whether `uri` is `page` with another fragment.
bool isFragmentOf(const std::string& uri, const char* page) {
  if (page == nullptr) return false;
  size_t hash = uri.find('#');
  if (hash == std::string::npos) return false;
  std::string_view shown(page);
  return shown.substr(0, shown.find('#')) == std::string_view(uri).substr(0, hash);
}

std::optional<net::URL> parseURI(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  return net::URL::parse(uri);
}

// The limits given by setMemoryLimits(), for the web contexts made from then on.
std::optional<WebKitGtkWebView::MemoryLimits>& memoryLimitsOverride() {
  static std::optional<WebKitGtkWebView::MemoryLimits> limits;
  return limits;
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
    data->context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                        "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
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

struct WebKitGtkWebView::Impl final : WebProcessRecovery::Host {
  std::weak_ptr<WebKitGtkWebView> self;

  // The host allow-list the view keeps its pages inside (see restrictHosts); null when none.
  std::unique_ptr<WebViewAllowList> allowList;
  // Tells the ends of the page's processes for memory from crashes.
  std::unique_ptr<WebProcessMemoryWatch> memoryWatch;

  // The view's web context and website data.
  std::shared_ptr<SharedWebsiteData> websiteData;
  GtkWidget* widget = nullptr;  // owned (sunk reference)
  WebKitWebView* view = nullptr;
  WebViewDelegate delegate;

  // Scripts handed over without waiting and not yet sent, and the idle call that sends them.
  ScriptBatch batch;
  guint batchIdle = 0;
  // The answers the page waits for to the messages it posted to handlers with replies, oldest
  // first. While one is open, the scripts of the turn travel in it instead of an evaluation of
  // their own: the page runs the scripts of an answer (see addScriptMessageHandler).
  std::deque<std::unique_ptr<OpenReply>> openReplies;
  // An answer carrying scripts has been sent and nothing has been evaluated since. The page runs
  // an answer's scripts at its next microtask checkpoint, which is not right after the answer has
  // arrived: a script evaluated next would run first, and run that checkpoint only at its own
  // end. An empty evaluation sent before the next script runs it first (see settleReplies).
  bool repliesUnsettled = false;
  // The open replies are answered by a post to the main run loop (see answerAfterPosts).
  bool answerPosted = false;

  // Sends the scripts not yet sent, in the answers that are open, else as evaluations; the end
  // of a turn of the loop.
  void sendBatch() {
    if (batchIdle != 0) g_source_remove(batchIdle);
    batchIdle = 0;
    answerPosted = false;
    // The answers to a document that has gone since are answered empty: what is written now is
    // for the page shown now.
    while (!openReplies.empty() && openReplies.front()->document != documents) {
      openReplies.pop_front();
    }
    if (!openReplies.empty()) {
      std::deque<std::unique_ptr<OpenReply>> replies = std::move(openReplies);
      openReplies.clear();
      std::vector<std::string> scripts = batch.takeScripts();
      if (!scripts.empty()) repliesUnsettled = true;
      // The first answer carries the scripts; the page runs its answers in the order they came.
      replies.front()->answer(scripts);
      replies.pop_front();
      replies.clear();
      return;
    }
    if (batch.empty()) return;
    std::vector<std::string> texts = batch.take();
    settleReplies();
    for (const std::string& text : texts) evaluateUnwaited(view, text);
  }

  // Answers the open replies once the main run loop has run what was posted to it so far: the
  // work the delegate started while it heard the page's message and left for the loop (a
  // plug-in that answers a call on the loop's next turn) writes its scripts into the answer,
  // where they cost the page nothing more than the answer itself. Without a main run loop they
  // are answered at once.
  void answerAfterPosts() {
    RunLoop* loop = RunLoop::main();
    if (loop == nullptr) {
      sendBatch();
      return;
    }
    if (answerPosted) return;
    answerPosted = true;
    loop->post([weak = self] {
      std::shared_ptr<WebKitGtkWebView> view = weak.lock();
      if (view && view->impl_->answerPosted) view->impl_->sendBatch();
    });
  }

  // Sends everything not yet sent so that what is asked of the page next (a synchronous
  // evaluation, a load) comes after it.
  void sendAll() {
    sendBatch();
    settleReplies();
  }

  // Makes the page run the scripts of the answers it has been sent before anything sent after
  // this.
  void settleReplies() {
    if (!repliesUnsettled) return;
    repliesUnsettled = false;
    evaluateUnwaited(view, "void 0");
  }

  void scheduleBatch() {
    if (batchIdle == 0) {
      batchIdle = g_idle_add_full(G_PRIORITY_HIGH, &Impl::onBatchIdle, this, nullptr);
    }
  }

  static gboolean onBatchIdle(gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    impl->batchIdle = 0;
    // The open answer takes the scripts once the posts before it have run.
    if (impl->answerPosted) return G_SOURCE_REMOVE;
    try {
      impl->sendBatch();
    } catch (const std::exception& e) {
      base::log(std::string("WebView: scripts for the page were lost: ") + e.what());
    }
    return G_SOURCE_REMOVE;
  }

  // What the delegate's load decision in progress is about (see WebView::decidingNavigation).
  NavigationFacts deciding;

  // Delegate calls held while the view waits for WebKit (a synchronous evaluation, a picture),
  // made in order afterwards.
  std::deque<std::function<void()>> held;
  int waitDepth = 0;
  bool heldPosted = false;  // a post to the main run loop will make the held calls

  // The page's busy spell has been logged.
  bool busyLogged = false;

  // Whether the page is busy: WebKit reports its process unresponsive.
  bool pageBusy() {
    if (webkit_web_view_get_is_web_process_responsive(view)) {
      busyLogged = false;
      return false;
    }
    return true;
  }

  // Waits for WebKit as iterateUntil() does, holding the delegate calls that arrive meanwhile.
  bool wait(const std::function<bool()>& done, const std::function<bool()>& stop,
            std::chrono::milliseconds limit) {
    ++waitDepth;
    bool finished = iterateUntil(done, stop, limit);
    --waitDepth;
    scheduleHeld();
    return finished;
  }

  // The current load.
  bool loadFailed = false;
  guint timeoutSource = 0;
  std::string timeoutURL;
  // The requested load waits for its load decision; its time-out may pass meanwhile (a slow web
  // process), and is reported only once the load is allowed: a refused load never began.
  bool awaitingDecision = false;
  bool timedOutAwaitingDecision = false;
  // The address of the load that loadRequest() asked for, as WebKit spells it, until that load
  // starts: refusing it in the load decision ends the load before it began, and its time-out
  // with it.
  std::optional<std::string> requestedURI;
  // A load stopped at its time-out has been reported as failed; what WebKit still says of it is
  // not reported. The stop races WebKit's own signals: the load may already have started, may
  // still say it started, or may never start, so this lasts until the stopped load finishes or
  // the next load starts — and only a load allowed after the time-out is a next one.
  struct TimedOut {
    bool active = false;
    bool nextLoadAllowed = false;
  } timedOut;
  // A navigation already allowed by the delegate (a new-window request loaded here).
  std::optional<std::string> approvedURI;
  unsigned webProcessTerminations = 0;

  // ---- The page's process ending (see WebView): the one sequence, over this view's primitives
  // (the Host functions below). While it says the page has gone, there is no page to hand
  // scripts to.
  WebProcessRecovery recovery{*this};
  // The view reloads the current history entry after the process's end, until the load decision
  // of that reload: WebKit offers it as a navigation of its own (type Other, no user gesture) to
  // the entry's address, which a fragment or history.pushState of the page may have changed.
  bool reloading = false;
  // The top-level navigation allowed last was a POST (a form's); its commit takes it.
  bool allowedPost = false;
  // The current history entry has been reloaded since the page's process last ended.
  bool reloadedSinceEnd = false;

  // ---- The page's JavaScript dialogs (see setPageDialogPresenter).
  PageDialogPresenter dialogPresenter;
  // A dialog the page waits on: WebKit's, referenced until it is answered, and what the
  // presenter shows for it.
  struct OpenDialog {
    unsigned id = 0;
    WebKitScriptDialog* dialog = nullptr;
    std::unique_ptr<WithdrawableAlert> shown;
  };
  std::vector<OpenDialog> openDialogs;
  unsigned dialogsOpened = 0;

  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                 gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->dialogPresenter) return FALSE;  // WebKit draws it
    PageDialog page;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        page.kind = PageDialog::Kind::Alert;
        break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        page.kind = PageDialog::Kind::Confirm;
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        page.kind = PageDialog::Kind::Prompt;
        if (const char* text = webkit_script_dialog_prompt_get_default_text(dialog)) {
          page.defaultText = text;
        }
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        // The owner's own load (or history move, or reload) leaves the page as it asked: the
        // page's question goes with it unasked, as its other dialogs do.
        if (impl->ownerLeaving) {
          webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
          return TRUE;
        }
        page.kind = PageDialog::Kind::Leave;
        break;
      default:
        return FALSE;  // a kind this view does not know: WebKit asks
    }
    unsigned id = ++impl->dialogsOpened;
    try {
      if (const char* message = webkit_script_dialog_get_message(dialog)) page.message = message;
      if (const char* uri = webkit_web_view_get_uri(impl->view)) page.pageURL = uri;
      // Kept, and answered when the user has answered (WebKit's way to answer later).
      impl->openDialogs.push_back({id, webkit_script_dialog_ref(dialog), nullptr});
      auto presenter = impl->dialogPresenter;
      std::unique_ptr<WithdrawableAlert> shown =
          presenter(page, [weak = impl->self, id](bool ok, std::string text) {
            if (std::shared_ptr<WebKitGtkWebView> view = weak.lock()) {
              view->impl_->answerDialog(id, ok, text);
            }
          });
      for (OpenDialog& open : impl->openDialogs) {
        if (open.id == id) open.shown = std::move(shown);
      }
      impl->reportResponsiveness();
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a page's dialog could not be shown: ") + e.what());
      impl->answerDialog(id, false, {});
    }
    return TRUE;
  }

  // Answers the open dialog `id` (nothing when it has gone): OK with `text`, or cancelled.
  void answerDialog(unsigned id, bool ok, const std::string& text) {
    auto it = std::find_if(openDialogs.begin(), openDialogs.end(),
                           [id](const OpenDialog& open) { return open.id == id; });
    if (it == openDialogs.end()) return;
    OpenDialog open = std::move(*it);
    openDialogs.erase(it);
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(open.dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      // For the question whether to leave the page, true leaves it.
      webkit_script_dialog_confirm_set_confirmed(open.dialog, ok ? TRUE : FALSE);
    } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok) {
      webkit_script_dialog_prompt_set_text(open.dialog, text.c_str());
    }
    webkit_script_dialog_close(open.dialog);
    webkit_script_dialog_unref(open.dialog);
    reportResponsiveness();
  }

  // The owner loads another page (or moves in the history, or reloads): the page's dialog goes
  // with its page, answered as cancelled, as a browser's does. The page's process waits for the
  // answer, and would start the owner's load only once the user had answered. The page's question
  // whether to leave it, which the owner's load raises, is answered "leave" unasked: the owner
  // has decided (see ownerLeaving).
  void leavePage() {
    sendAll();
    closeDialogs();
    ownerLeaving = true;
  }
  // The owner has asked to leave the page, and since, no load has started (the page's
  // "beforeunload" handler runs before the load starts), no navigation of the page has been
  // refused, and the owner has not stopped loading.
  bool ownerLeaving = false;

  // A page that waits for the answer to its dialog is not stuck: it waits for the user.
  void reportResponsiveness() {
    recovery.responsivenessChanged(webkit_web_view_get_is_web_process_responsive(view) != FALSE ||
                                   !openDialogs.empty());
  }

  // The page has gone (its process ended, another document committed, the view goes): its
  // dialogs go with it, answered as cancelled (nobody hears it).
  void closeDialogs() {
    std::vector<OpenDialog> dialogs = std::move(openDialogs);
    openDialogs.clear();
    for (OpenDialog& open : dialogs) {
      open.shown.reset();
      webkit_script_dialog_close(open.dialog);
      webkit_script_dialog_unref(open.dialog);
    }
  }
  // A main document has been committed. WebKit reports a requested address as the view's URI as
  // soon as the load is asked for, before its own load decision; the web view has a document
  // only once a load has committed.
  bool hasCommittedDocument = false;
  unsigned documents = 0;  // the documents committed so far

  // The last document whose end the delegate was told of.
  unsigned goneDocuments = 0;

  // The page of document `generation` has gone: the delegate hears it once, in order with the
  // rest (see WebViewDelegate::pageDidGo).
  void reportPageGone(unsigned generation) {
    if (generation <= goneDocuments) return;
    goneDocuments = generation;
    const uint64_t page = std::exchange(pageDocumentId, 0);
    if (page == 0) return;
    if (pendingPageCommit) {
      // Never told of by the extension (it went first): reported as what the address says.
      WebDocument document = std::move(*pendingPageCommit);
      pendingPageCommit.reset();
      document.origin = kOpaqueOrigin;
      deliver([this, document] { callDelegate(delegate.documentDidCommit, document); });
    }
    std::vector<uint64_t> frames;
    for (const auto& [extension, id] : frameDocumentIds) frames.push_back(id);
    frameDocumentIds.clear();
    frameOfDocument.clear();
    const DocumentEnd how = recovery.pageGone() ? DocumentEnd::ProcessEnded : DocumentEnd::Replaced;
    deliver([this, page, frames, how] {
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        callDelegate(delegate.documentDidEnd, *it,
                     how == DocumentEnd::Replaced ? DocumentEnd::Removed : how);
      }
      callDelegate(delegate.documentDidEnd, page, how);
    });
  }

  // TODO: the view's own documents replace these. The page's document shown, the ids given to
  // documents so far, and the frames' documents: by the extension's id of each, and back.
  uint64_t pageDocumentId = 0;
  uint64_t lastDocumentId = 0;
  std::map<uint64_t, uint64_t> frameDocumentIds;
  std::map<uint64_t, uint64_t> frameOfDocument;

  // The origin of a document at `uri`, as far as the address tells it.
  static std::string originOf(const char* uri) {
    if (uri == nullptr) return kOpaqueOrigin;
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
    if (origin == nullptr) return kOpaqueOrigin;
    char* text = webkit_security_origin_to_string(origin);
    std::string result = text != nullptr ? text : kOpaqueOrigin;
    g_free(text);
    webkit_security_origin_unref(origin);
    return result;
  }

  // A new page document committed: it gets its id and is reported, with the origin the page
  // extension tells of it. Where the extension tells it only after the commit, the report waits
  // for it (nothing the document posts comes before it); without the extension, the address
  // gives the origin.
  void reportPageCommit() {
    WebDocument document;
    document.id = pageDocumentId = ++lastDocumentId;
    const char* uri = webkit_web_view_get_uri(view);
    document.url = uri != nullptr ? uri : "";
    if (!mainDocument.origin.empty() && mainDocument.url == document.url) {
      document.origin = mainDocument.origin;
    } else if (extensionReports) {
      pendingPageCommit = document;
      return;
    } else {
      document.origin = originOf(uri);
    }
    deliver([this, document] { callDelegate(delegate.documentDidCommit, document); });
  }
  // The extension has told of documents: it tells of every one.
  bool extensionReports = false;
  // The page's document committed and not reported yet: it waits for the extension's word.
  std::optional<WebDocument> pendingPageCommit;

  // The handlers registered with addScriptMessageHandler, each the data of its signal.
  struct MessageHandler {
    Impl* impl;
    std::string name;
  };
  std::vector<std::unique_ptr<MessageHandler>> messageHandlers;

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

  // Makes `call` now, or holds it while a web view waits for WebKit (or earlier calls are still
  // held, to keep their order).
  void deliver(std::function<void()> call) {
    if (waitDepth > 0 || !held.empty() || mainLoopHeld()) {
      held.push_back(std::move(call));
      scheduleHeld();
      return;
    }
    // The delegate may drop the last reference to this web view; it stays for the whole call.
    std::shared_ptr<WebKitGtkWebView> keep = self.lock();
    call();
  }

  // Whether some wait for WebKit holds the main run loop (this view's or another's).
  static bool mainLoopHeld() {
    RunLoop* loop = RunLoop::main();
    return loop != nullptr && loop->isDispatchHeld();
  }

  // The held calls are made by a post to the main run loop: it runs once no wait holds the loop,
  // after what was posted before it, so the delegate's calls keep their order with the rest of
  // the application's work.
  void scheduleHeld() {
    if (heldPosted || waitDepth > 0 || held.empty()) return;
    RunLoop* loop = RunLoop::main();
    if (loop == nullptr) return;  // no main loop runs: nothing would make the calls
    heldPosted = true;
    loop->post([weak = self] {
      if (std::shared_ptr<WebKitGtkWebView> view = weak.lock()) view->impl_->runHeld();
    });
  }

  void runHeld() {
    heldPosted = false;
    // A call that starts a wait holds what arrives meanwhile; the end of that wait schedules the
    // rest.
    while (!held.empty() && waitDepth == 0) {
      std::function<void()> call = std::move(held.front());
      held.pop_front();
      call();
    }
  }

  bool askDelegate(const std::string& uri, NavigationType type, NavigationFacts facts) {
    if (!delegate.shouldStartLoadWithRequest) return true;
    std::optional<net::URL> url = parseURI(uri.c_str());
    if (!url) {
      base::log("WebView: refusing a navigation to an address that does not parse: " +
                base::logURL(uri));
      return false;
    }
    net::URLRequest request(*url);
    if (facts.mainFrame) {
      request.setMainDocumentURL(*url);
    } else if (std::optional<net::URL> page = parseURI(webkit_web_view_get_uri(view))) {
      request.setMainDocumentURL(*page);
    }
    NavigationFacts outside = std::exchange(deciding, facts);
    bool allowed = false;
    try {
      // A copy: the delegate may replace itself while it decides.
      auto decide = delegate.shouldStartLoadWithRequest;
      allowed = decide(request, type);
    } catch (const std::exception& e) {
      base::log(std::string("WebView: the load decision failed: ") + e.what());
    }
    deciding = outside;
    return allowed;
  }

  // ---- Navigations of the page or of one of its frames (see onDecidePolicy).
  struct UncertainNavigation {
    std::string uri;
    NavigationType type;
    bool userGesture;
    bool post;
  };
  // Allowed as frames' navigations, newest last; a frame's never starts a load of the page.
  std::deque<UncertainNavigation> uncertainNavigations;
  // The one among them that started a load of the page: decided as the page's at its response.
  std::optional<UncertainNavigation> pagesOwn;
  // The page's own navigation was refused at its response: WebKit's report of its end is not a
  // failure of the page's.
  bool refusedPagesOwn = false;

  static bool isWebAddress(const std::string& uri) {
    const char* scheme = g_uri_peek_scheme(uri.c_str());
    bool web = scheme != nullptr &&
               (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    return web;
  }

  // Whether the page's own document started `action`, by its referrer (none: the page's).
  bool startedByThePage(WebKitNavigationAction* action) const {
    SoupMessageHeaders* headers =
        webkit_uri_request_get_http_headers(webkit_navigation_action_get_request(action));
    const char* referrer =
        headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    const char* shown = webkit_web_view_get_uri(view);
    if (referrer == nullptr || shown == nullptr) return true;
    std::string_view page(shown);
    page = page.substr(0, page.find('#'));  // a referrer names no fragment
    return page == referrer;
  }

  void keepUncertain(UncertainNavigation navigation) {
    // A frame's navigation is forgotten once it can no longer be mistaken for the page's: a few
    // are kept at most (frames moving by script many times a second load only the last).
    constexpr size_t kKept = 16;
    uncertainNavigations.push_back(std::move(navigation));
    if (uncertainNavigations.size() > kKept) uncertainNavigations.pop_front();
  }

  void forgetUncertain(const std::string& uri) {
    std::erase_if(uncertainNavigations,
                  [&uri](const UncertainNavigation& navigation) { return navigation.uri == uri; });
  }

  // The page's main frame has started loading `uri`: true when the load is one of the uncertain
  // navigations, which is then the page's own (pagesOwn).
  bool takeUncertain(const char* uri) {
    if (uri == nullptr) return false;
    for (auto it = uncertainNavigations.rbegin(); it != uncertainNavigations.rend(); ++it) {
      if (it->uri != uri) continue;
      pagesOwn = std::move(*it);
      uncertainNavigations.erase(std::next(it).base());
      return true;
    }
    return false;
  }

  // Asks the delegate about the page's own navigation `own` as the page's, and hands the answer
  // to `response` (the load goes on when allowed); with no response (the load has ended), only
  // asks, for what the delegate does with a refusal (a log, or the address handed on).
  void decidePagesOwn(const UncertainNavigation& own, std::shared_ptr<HeldDecision> response) {
    deliver([this, own, response, terminations = webProcessTerminations, document = documents] {
      if (!fromLivePage(terminations) || document != documents) return;
      NavigationFacts facts;
      facts.userGesture = own.userGesture;
      bool allow = askDelegate(own.uri, own.type, facts);
      if (!response) return;
      if (!allow) {
        refusedPagesOwn = true;
        response->decide(false);
        return;
      }
      response->decide(true);
      allowedMainFrameLoad();
      allowedPost = own.post;
      callDelegate(delegate.webViewDidStartLoad);
    });
  }

  // The page's load started while uncertain navigations were open: the delegate has not heard of
  // it yet (see onLoadChanged).
  bool startHeld = false;

  // The delegate hears of the start held, if any.
  void releaseStart() {
    if (!std::exchange(startHeld, false)) return;
    deliver([this] { callDelegate(delegate.webViewDidStartLoad); });
  }

  // A response is about to be shown: the page's own navigation is decided as the page's first.
  gboolean onResponse(WebKitPolicyDecision* decision) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!startHeld ||
        webkit_response_policy_decision_is_main_frame_main_resource(response) == FALSE) {
      return FALSE;  // WebKit's own handling
    }
    try {
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (!takeUncertain(uri)) {
        releaseStart();
        return FALSE;
      }
      startHeld = false;
      UncertainNavigation own = std::move(*pagesOwn);
      pagesOwn.reset();
      decidePagesOwn(own, std::make_shared<HeldDecision>(decision));
    } catch (const std::exception& e) {
      base::log(std::string("WebView: refusing a page's load: ") + e.what());
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // WebKit does not tell a load decision which frame navigates. A navigation that script
  // started once a document is shown may be a frame's (an iframe's source):
  // the page is asked whether one of its frame elements, in its own frames too, is loading the
  // address. (A frame sent elsewhere through its window's location is not seen, and counts as
  // the page's.)
  bool isFrameNavigation(const std::string& uri) {
    std::shared_ptr<WebKitGtkWebView> keep = self.lock();
    if (!keep || !hasCommittedDocument) return false;
    std::string quoted = "\"";
    for (unsigned char c : uri) {
      if (c == '"' || c == '\\') {
        quoted += '\\';
        quoted += static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x7f) {
        // WebKit spells addresses in ASCII; anything else is passed as an escape.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        quoted += escape;
      } else {
        quoted += static_cast<char>(c);
      }
    }
    quoted += '"';
    std::string script =
        "(function (address) {"
        "  function loads(doc) {"
        "    var frames = doc.querySelectorAll('iframe, frame');"
        "    for (var i = 0; i < frames.length; i++) {"
        "      if (frames[i].src === address) return true;"
        "      try {"
        "        if (frames[i].contentDocument && loads(frames[i].contentDocument)) return true;"
        "      } catch (e) {}"
        "    }"
        "    return false;"
        "  }"
        "  return loads(document) ? 'frame' : 'page';"
        "})(" +
        quoted + ")";
    return keep->stringByEvaluatingJavaScriptFromString(script) == "frame";
  }

  // Calls a delegate member (a copy: the delegate may replace itself meanwhile) with `args`.
  template <typename Fn, typename... Args>
  static void callDelegate(const Fn& member, const Args&... args) {
    if (!member) return;
    try {
      auto call = member;
      call(args...);
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a delegate call failed: ") + e.what());
    }
  }

  void reportFailure(const base::Error& error) {
    loadFailed = true;
    recovery.loadFailed(error);
    deliver([this, error] { callDelegate(delegate.didFailLoadWithError, error); });
  }

  // A main-frame load has been allowed: once a load stopped at its time-out has been reported,
  // the next start is this load's.
  void allowedMainFrameLoad() {
    if (timedOut.active) timedOut.nextLoadAllowed = true;
  }

  void cancelTimeout() {
    if (timeoutSource != 0) g_source_remove(timeoutSource);
    timeoutSource = 0;
    awaitingDecision = false;
    timedOutAwaitingDecision = false;
  }

  // ---- WebKit signals.

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return impl->onResponse(decision);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    try {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uriText =
          webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A navigation the page extension sent to the refusal scheme (a redirect to a refused
      // host) is decided on the address it stands for.
      std::string uri = WebViewAllowList::refusedOriginal(uriText ? uriText : "");
      auto navigationType =
          static_cast<NavigationType>(webkit_navigation_action_get_navigation_type(action));
      bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
      // WebKit reloads the current history entry of a page whose process has ended as a
      // navigation of its own (type Other, whatever the address): the first top-level decision
      // after the view asked for it is that reload. (No page runs meanwhile to start another.)
      bool reload = !newWindow && std::exchange(impl->reloading, false);
      if (reload) navigationType = NavigationType::Reload;
      // A load the application asked for counts as the user's: the page did not start it.
      bool userGesture = webkit_navigation_action_is_user_gesture(action) != FALSE || reload ||
                         (!newWindow && impl->requestedURI == uri);
      const char* method =
          webkit_uri_request_get_http_method(webkit_navigation_action_get_request(action));
      bool post = method != nullptr && g_ascii_strcasecmp(method, "POST") == 0;
      // A move to a fragment of the page shown (location.hash) is the page's own: WebKit holds
      // the page until it is decided, so the page could not be asked about its frames.
      bool pageFragment = !newWindow && isFragmentOf(uri, webkit_web_view_get_uri(impl->view));
      if (!newWindow && impl->approvedURI == uri) {
        impl->approvedURI.reset();
        impl->forgetUncertain(uri);
        impl->allowedPost = false;
        impl->awaitingDecision = false;
        impl->allowedMainFrameLoad();
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      auto held = std::make_shared<HeldDecision>(decision);
      // The load the application asked for is its own, whatever page shows meanwhile; any other
      // navigation is the page's.
      const bool pages = impl->requestedURI != uri;
      // Script (the page's, or a frame's) moved something, without a link, a form or the history:
      // WebKit does not say whether the page or one of its frames. A web address is decided as a
      // frame's; should its load turn out to be the page's own, it is decided again as the page's
      // before anything of it shows (see onLoadChanged and onResponse). Its request has gone to
      // the server by then, which a page's navigation handed on to the desktop (one with the
      // user's gesture) must not have: such a navigation is a frame's only when another document
      // than the page's started it, a frame's (the document its request names as referrer).
      const bool uncertain = !newWindow && navigationType == NavigationType::Other && !reload &&
                             pages && !pageFragment && impl->hasCommittedDocument &&
                             webkit_navigation_action_is_redirect(action) == FALSE &&
                             isWebAddress(uri) && (!userGesture || !impl->startedByThePage(action));
      impl->deliver([impl, held, uri, navigationType, newWindow, userGesture, post, pageFragment,
                     pages, uncertain, terminations = impl->webProcessTerminations,
                     document = impl->documents] {
        // A navigation of a page that has gone since (its process ended, or another document
        // committed) is refused unasked: it is checked when its turn comes, and again after the
        // wait for the page's frames, which lets WebKit's events run.
        auto gone = [&] {
          return !impl->fromLivePage(terminations) || (pages && document != impl->documents);
        };
        if (gone()) return;
        NavigationFacts facts;
        facts.userGesture = userGesture;
        // Only a frame element's own document ("srcdoc") loads from about:srcdoc.
        facts.mainFrame =
            !uncertain && uri != kFramesOwnDocument &&
            (newWindow || navigationType != NavigationType::Other || impl->requestedURI == uri ||
             pageFragment || !impl->isFrameNavigation(uri));
        if (gone()) return;
        bool allow = impl->askDelegate(uri, navigationType, facts);
        if (!newWindow) {
          bool timedOut = impl->awaitingDecision && impl->timedOutAwaitingDecision;
          impl->awaitingDecision = false;
          impl->timedOutAwaitingDecision = false;
          if (timedOut && allow) {
            held->decide(false);
            impl->requestedURI.reset();
            impl->reportFailure(net::makeURLError(net::kURLErrorTimedOut, impl->timeoutURL));
            return;
          }
          // Known before WebKit hears the decision: it may start the load at once.
          if (allow && uncertain) impl->keepUncertain({uri, navigationType, userGesture, post});
          // A load of this address that starts now is this one, whatever a frame did before.
          if (allow && facts.mainFrame) impl->forgetUncertain(uri);
          held->decide(allow);
          if (allow && facts.mainFrame) {
            impl->allowedMainFrameLoad();
            impl->allowedPost = post;
          }
          if (!allow && facts.mainFrame) impl->ownerLeaving = false;
          if (!allow && impl->requestedURI == uri) {
            impl->ownerLeaving = false;
            impl->requestedURI.reset();
            impl->cancelTimeout();
            impl->recovery.loadEnded();
          }
          return;
        }
        // The page asked for a new window: this web view has only one page, so an allowed
        // request is shown here instead.
        held->decide(false);
        if (allow) {
          impl->approvedURI = uri;
          webkit_web_view_load_uri(impl->view, uri.c_str());
        }
      });
    } catch (const std::exception& e) {
      base::log(std::string("WebView: refusing a navigation: ") + e.what());
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    try {
      if (impl->timedOut.active) {
        // Only a load allowed after the time-out starts afresh; any other event is the stopped
        // load's, whose end has been reported, and its "finished" is the last of them. Nothing
        // of the current load (its time-out included) is touched meanwhile.
        if (event != WEBKIT_LOAD_STARTED || !impl->timedOut.nextLoadAllowed) {
          if (event == WEBKIT_LOAD_FINISHED) impl->timedOut = {};
          return;
        }
        impl->timedOut = {};
      }
      if (event == WEBKIT_LOAD_STARTED) {
        impl->ownerLeaving = false;
        impl->requestedURI.reset();
        impl->reloading = false;
        impl->awaitingDecision = false;
        impl->loadFailed = false;
        impl->refusedPagesOwn = false;
        // Only the page's main frame starts loads, but WebKit names the address only at the
        // load's response: while an uncertain navigation may be the one that started, the
        // delegate hears of the start once it is known not to be, or has been decided as the
        // page's (see onResponse).
        impl->startHeld = !impl->uncertainNavigations.empty();
        if (!impl->startHeld) {
          impl->deliver([impl] { impl->callDelegate(impl->delegate.webViewDidStartLoad); });
        }
      } else if (event == WEBKIT_LOAD_COMMITTED) {
        impl->releaseStart();
        impl->hasCommittedDocument = true;
        impl->reportPageGone(impl->documents);
        ++impl->documents;
        impl->reportPageCommit();
        // The frames of the page before it have gone with it.
        impl->uncertainNavigations.clear();
        // The page that opened them has gone (the owner loaded another while one was open).
        impl->closeDialogs();
        // What was handed over for the page before it is for no page now.
        impl->batch.dropOtherPages(impl->documents);
        impl->recovery.committed(std::exchange(impl->allowedPost, false));
      } else if (event == WEBKIT_LOAD_FINISHED) {
        impl->cancelTimeout();
        // WebKit ends a failed load with "finished" too; the delegate hears only the failure.
        if (impl->loadFailed) return;
        impl->deliver([impl] { impl->callDelegate(impl->delegate.webViewDidFinishLoad); });
      }
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a load event was lost: ") + e.what());
    }
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingURI, GError* error,
                               gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    try {
      if (impl->timedOut.active) {
        // The stopped load's end (its cancellation, or whatever else ended it meanwhile): the
        // time-out has been reported for it. A load allowed since has not started yet, so this
        // cannot be its failure. WebKit's "finished" still follows and ends the state.
        return TRUE;
      }
      if (std::exchange(impl->refusedPagesOwn, false) ||
          (impl->startHeld && impl->takeUncertain(failingURI))) {
        // The page's own navigation, refused as the page's (or ended before its response, and
        // decided as the page's now): its end is no failure of a load of the page's.
        impl->loadFailed = true;
        impl->startHeld = false;
        if (std::optional<UncertainNavigation> own = std::exchange(impl->pagesOwn, std::nullopt)) {
          impl->decidePagesOwn(*own, nullptr);
        }
        return TRUE;
      }
      impl->releaseStart();
      impl->cancelTimeout();
      std::string uri = failingURI ? failingURI : "";
      impl->reportFailure(error ? errorFromGError(error, uri)
                                : net::makeURLError(net::kURLErrorUnknown, uri));
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a load failure was lost: ") + e.what());
    }
    // No error page of WebKit's own: the delegate decides what the user sees.
    return TRUE;
  }

  static gboolean onTimeout(gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    impl->timeoutSource = 0;
    if (impl->awaitingDecision) {
      impl->timedOutAwaitingDecision = true;
      return G_SOURCE_REMOVE;
    }
    try {
      std::shared_ptr<WebKitGtkWebView> keep = impl->self.lock();
      // What WebKit says of the stopped load from now on is not reported: the time-out is.
      impl->timedOut = {true, false};
      impl->loadFailed = true;
      webkit_web_view_stop_loading(impl->view);
      impl->reportFailure(net::makeURLError(net::kURLErrorTimedOut, impl->timeoutURL));
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a load time-out was lost: ") + e.what());
    }
    return G_SOURCE_REMOVE;
  }

  // A message posted to one of our handlers; held like the load decisions while an evaluation
  // waits, so that it never runs inside one and keeps its order with them. With `reply`, the
  // answer stays open until the delegate has heard the message and the main run loop has run
  // what was posted by then, so that the scripts handed over meanwhile (the answers to the calls
  // the message carried) travel in it.
  void receiveScriptMessage(const MessageHandler& handler, JSCValue* value,
                            WebKitScriptMessageReply* reply) {
    char* text = value != nullptr ? jsc_value_to_string(value) : nullptr;
    std::string body = text != nullptr ? text : "";
    g_free(text);
    if (reply != nullptr && value == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "no message");
      reply = nullptr;
    }
    if (reply != nullptr) {
      openReplies.push_back(
          std::make_unique<OpenReply>(reply, jsc_value_get_context(value), documents));
    }
    // The page's message handlers are offered in its main frame only: the message is its
    // document's, as the page extension told it before the document's scripts ran.
    deliverMessage(handler.name, std::move(body), pageDocumentId, reply != nullptr);
  }

  // Hands the delegate a message that the document `poster` posted to the handler `name`, in its
  // turn (see receiveScriptMessage).
  void deliverMessage(std::string name, std::string body, uint64_t poster, bool answers) {
    deliver([this, name = std::move(name), body = std::move(body), answers, poster,
             terminations = webProcessTerminations, document = documents] {
      // A message of a page that has gone since (its process ended, or another document
      // committed) reaches nobody.
      if (!fromLivePage(terminations) || document != documents || poster == 0) return;
      callDelegate(delegate.didReceiveScriptMessage, std::string_view(name),
                   std::string_view(body), poster);
      if (answers) answerAfterPosts();
    });
  }


  // ---- The documents the page shows, as the page extension tells them
  // (page_extension::kDocumentStarted): the main frame's (its origin and address; its document's
  // id is given at its commit), and those of the frames inside it, each reported as committed when
  // told of and as ended when told gone.
  WebDocument mainDocument;

  void documentStarted(uint64_t id, bool main, std::string origin, std::string address) {
    extensionReports = true;
    if (main) {
      mainDocument.origin = std::move(origin);
      mainDocument.url = std::move(address);
      if (pendingPageCommit) {
        WebDocument document = std::move(*pendingPageCommit);
        pendingPageCommit.reset();
        document.origin = mainDocument.url == document.url ? mainDocument.origin : kOpaqueOrigin;
        deliver([this, document] { callDelegate(delegate.documentDidCommit, document); });
      }
      return;
    }
    if (pageDocumentId == 0 || frameDocumentIds.count(id) != 0) return;
    WebDocument document;
    document.id = ++lastDocumentId;
    document.parent = pageDocumentId;
    document.origin = std::move(origin);
    document.url = std::move(address);
    frameDocumentIds[id] = document.id;
    frameOfDocument[document.id] = id;
    deliver([this, document] { callDelegate(delegate.documentDidCommit, document); });
  }

  void documentEnded(uint64_t id) {
    auto known = frameDocumentIds.find(id);
    if (known == frameDocumentIds.end()) return;
    const uint64_t document = known->second;
    frameOfDocument.erase(document);
    frameDocumentIds.erase(known);
    deliver([this, document] {
      callDelegate(delegate.documentDidEnd, document, DocumentEnd::Removed);
    });
  }

  // The messages of the page extension about the page's documents, and what a frame's document
  // posted to one of the handlers (page_extension::kFrameMessage). Frames' messages are never
  // answered with scripts: their answers go to their frame (evaluateJavaScriptForFrame). Messages
  // of one web process arrive in the order it sent them, with the page's own messages to its
  // handlers: a document is told of before anything it posts.
  static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message,
                                gpointer data) noexcept {
    const char* name = webkit_user_message_get_name(message);
    if (name == nullptr) return FALSE;
    const std::string_view kind(name);
    auto* impl = static_cast<Impl*>(data);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    try {
      if (kind == page_extension::kDocumentStarted) {
        if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tbss)"))) {
          guint64 id = 0;
          gboolean main = FALSE;
          const char* origin = nullptr;
          const char* address = nullptr;
          g_variant_get(parameters, "(tb&s&s)", &id, &main, &origin, &address);
          impl->documentStarted(id, main != FALSE, origin, address);
        }
        return TRUE;
      }
      if (kind == page_extension::kDocumentEnded) {
        if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(t)"))) {
          guint64 id = 0;
          g_variant_get(parameters, "(t)", &id);
          impl->documentEnded(id);
        }
        return TRUE;
      }
      if (kind != page_extension::kFrameMessage) return FALSE;
      if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tss)"))) {
        return TRUE;
      }
      guint64 frame = 0;
      const char* handler = nullptr;
      const char* body = nullptr;
      g_variant_get(parameters, "(t&s&s)", &frame, &handler, &body);
      // A document the extension has not told of, or told gone, shows in no frame of this page.
      auto poster = impl->frameDocumentIds.find(frame);
      if (poster == impl->frameDocumentIds.end()) return TRUE;
      // Only to the handlers offered, as window.webkit.messageHandlers is in the main frame.
      for (const auto& offered : impl->messageHandlers) {
        if (offered->name == handler) {
          impl->deliverMessage(offered->name, body, poster->second, false);
          break;
        }
      }
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a message of the page extension was lost: ") + e.what());
    }
    return TRUE;
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) noexcept {
    auto* handler = static_cast<MessageHandler*>(data);
    try {
      handler->impl->receiveScriptMessage(*handler, webkit_javascript_result_get_js_value(result),
                                          nullptr);
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a script message was lost: ") + e.what());
    }
  }

  static gboolean onScriptMessageWithReply(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply,
                                           gpointer data) noexcept {
    auto* handler = static_cast<MessageHandler*>(data);
    try {
      handler->impl->receiveScriptMessage(*handler, value, reply);
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a script message was lost: ") + e.what());
    }
    // Answered here, or later by this view (at the latest when it goes): WebKit keeps the reply.
    return TRUE;
  }

  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    ++impl->webProcessTerminations;
    try {
      impl->pageEnded(impl->memoryWatch->endOfProcess(endFrom(reason)));
    } catch (const std::exception& e) {
      base::log(std::string("WebView: the end of the page's process was not handled: ") + e.what());
    }
  }

  // The page's process has ended: what was meant for the page is dropped, and the delegate
  // takes over, or the page is loaded again, or the error is shown (see WebView).
  void pageEnded(WebProcessEnd reason) {
    // Scripts not yet sent and the answers the page waited for go with it. (An answer still
    // open is answered empty, to nobody.) The held delegate calls that came from the page
    // (its messages, its navigations) are dropped when their turn comes (see fromLivePage).
    if (batchIdle != 0) g_source_remove(batchIdle);
    batchIdle = 0;
    (void)batch.takeScripts();  // for the page that has gone
    openReplies.clear();
    answerPosted = false;
    repliesUnsettled = false;
    // A form the page was sending (its navigation allowed, neither committed nor failed) may have
    // reached the server; its answer is lost with the process.
    const bool formInFlight = allowedPost && !loadFailed;
    // The load in progress, if any, ended with the process; WebKit reports nothing more of it.
    cancelTimeout();
    timedOut = {};
    approvedURI.reset();
    requestedURI.reset();
    loadFailed = false;
    reloading = false;
    allowedPost = false;
    uncertainNavigations.clear();
    pagesOwn.reset();
    refusedPagesOwn = false;
    startHeld = false;
    reloadedSinceEnd = false;
    ownerLeaving = false;
    // The documents went with the process; the next one's are told afresh.
    mainDocument = {};
    closeDialogs();
    reportPageGone(documents);
    const char* shown = webkit_web_view_get_uri(view);
    recovery.processEnded(reason, base::logURL(shown != nullptr ? shown : ""), formInFlight);
  }

  // Runs `fn` from the main run loop, once no wait for WebKit holds it; at once without a loop.
  void afterWaits(std::function<void()> fn) {
    RunLoop* loop = RunLoop::main();
    if (loop == nullptr) {
      fn();
      return;
    }
    loop->post([weak = self, fn = std::move(fn)] {
      if (std::shared_ptr<WebKitGtkWebView> view = weak.lock()) fn();
    });
  }

  // Whether a call held since `terminations` ends were counted still concerns a live page.
  bool fromLivePage(unsigned terminations) const { return terminations == webProcessTerminations; }

  // ---- WebProcessRecovery::Host.

  bool ownerTakesOver(WebProcessEnd reason) override {
    if (!delegate.webContentProcessDidTerminate) return false;
    deliver([this, reason] { callDelegate(delegate.webContentProcessDidTerminate, reason); });
    return true;
  }

  void loadAgain(const WebProcessRecovery::Load& load) override {
    if (load.request) {
      startLoad(*load.request);
    } else {
      startHTML(load.html, load.baseURL);
    }
  }

  void reloadCurrentEntry() override {
    sendAll();
    reloading = true;
    // After a reload since the end that showed nothing (it failed, or was refused), the page's
    // new process has no document, and WebKit's reload would reload that empty one: the current
    // history entry is loaded instead, as WebKit's first reload after an end does.
    WebKitBackForwardListItem* entry =
        webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view));
    if (std::exchange(reloadedSinceEnd, true) && entry != nullptr) {
      webkit_web_view_go_to_back_forward_list_item(view, entry);
    } else {
      webkit_web_view_reload(view);
    }
  }

  void runSoon(std::function<void()> fn) override { afterWaits(std::move(fn)); }

  void endProcess() override { webkit_web_view_terminate_web_process(view); }

  // WebKit finds the page's process answering, or not (a script that never yields, a stopped
  // process), when it next asks it something.
  static void onResponsivenessChanged(WebKitWebView*, GParamSpec*, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    try {
      impl->reportResponsiveness();
    } catch (const std::exception& e) {
      base::log(std::string("WebView: the page's responsiveness was not handled: ") + e.what());
    }
  }

  // ---- Loads.

  // Starts loading `request` (see loadRequest), with its time-out.
  void startLoad(const net::URLRequest& request) {
    leavePage();
    cancelTimeout();
    reloading = false;
    const std::string& uri = request.url().absoluteString();
    GObjectPtr<WebKitURIRequest> webRequest(webkit_uri_request_new(uri.c_str()));
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(webRequest.get())) {
      for (const auto& [name, value] : request.allHTTPHeaderFields().entries()) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
      }
    }
    double seconds =
        request.timeoutInterval() > 0 ? request.timeoutInterval() : net::kDefaultTimeoutInterval;
    timeoutURL = uri;
    timeoutSource = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000),
                                       &Impl::onTimeout, this, nullptr);
    awaitingDecision = true;
    webkit_web_view_load_request(view, webRequest.get());
    const char* requested = webkit_web_view_get_uri(view);
    requestedURI = requested != nullptr ? std::string(requested) : uri;
  }

  // Starts showing `html` (see loadHTMLString).
  void startHTML(std::string_view html, const net::URL& baseURL) {
    leavePage();
    cancelTimeout();
    reloading = false;
    requestedURI.reset();
    std::string text(html);
    const std::string& base = baseURL.absoluteString();
    webkit_web_view_load_html(view, text.c_str(), base.empty() ? nullptr : base.c_str());
  }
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
  // Even without folders, a context of our own (over WebKit's default folders): WebKit's default
  // context has no memory limits.
  impl_->websiteData = SharedWebsiteData::forFolders(folders);
  GtkWidget* widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->websiteData->context,
                              "settings", settings, nullptr));
  g_object_unref(settings);
  impl_->widget = GTK_WIDGET(g_object_ref_sink(widget));
  impl_->view = WEBKIT_WEB_VIEW(impl_->widget);
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), impl_.get());
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(&Impl::onLoadChanged), impl_.get());
  g_signal_connect(impl_->view, "load-failed", G_CALLBACK(&Impl::onLoadFailed), impl_.get());
  g_signal_connect(impl_->view, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessTerminated),
                   impl_.get());
  g_signal_connect(impl_->view, "script-dialog", G_CALLBACK(&Impl::onScriptDialog), impl_.get());
  g_signal_connect(impl_->view, "user-message-received", G_CALLBACK(&Impl::onUserMessage),
                   impl_.get());
  g_signal_connect(impl_->view, "notify::is-web-process-responsive",
                   G_CALLBACK(&Impl::onResponsivenessChanged), impl_.get());
  impl_->memoryWatch = std::make_unique<WebProcessMemoryWatch>(impl_->view);
  if (impl_->websiteData->mirror) {
    WebKitCookieStore::watchPageResponses(impl_->view, impl_->websiteData->mirror);
  }
  gtk_widget_show(impl_->widget);
}

std::shared_ptr<WebKitGtkWebView> WebKitGtkWebView::create(const StorageFolders& folders) {
  std::shared_ptr<WebKitGtkWebView> view(new WebKitGtkWebView(folders, true));
  view->impl_->self = view;
  return view;
}

std::shared_ptr<WebKitGtkWebView> WebKitGtkWebView::createUnprivileged(
    const StorageFolders& folders) {
  std::shared_ptr<WebKitGtkWebView> view(new WebKitGtkWebView(folders, false));
  view->impl_->self = view;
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
  impl_->dialogPresenter = std::move(presenter);
}

std::filesystem::path WebKitGtkWebView::dataDirectory() const {
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(impl_->view));
  const gchar* folder = webkit_website_data_manager_get_base_data_directory(manager);
  return folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
}

WebKitGtkWebView::~WebKitGtkWebView() {
  // The page goes with the view: its owner hears it now, not after calls that would never come.
  if (impl_->pageDocumentId != 0) {
    for (auto it = impl_->frameOfDocument.rbegin(); it != impl_->frameOfDocument.rend(); ++it) {
      Impl::callDelegate(impl_->delegate.documentDidEnd, it->first, DocumentEnd::ViewGone);
    }
    Impl::callDelegate(impl_->delegate.documentDidEnd, impl_->pageDocumentId,
                       DocumentEnd::ViewGone);
    impl_->pageDocumentId = 0;
  }
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  impl_->allowList.reset();
  impl_->memoryWatch.reset();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(impl_->view);
  for (const auto& handler : impl_->messageHandlers) {
    g_signal_handlers_disconnect_by_data(manager, handler.get());
    webkit_user_content_manager_unregister_script_message_handler(manager, handler->name.c_str());
  }
  impl_->cancelTimeout();
  impl_->sendBatch();
  impl_->held.clear();  // refuses the navigations still waiting for the delegate
  impl_->closeDialogs();
  gtk_widget_destroy(impl_->widget);
  g_object_unref(impl_->widget);
}

GtkWidget* WebKitGtkWebView::widget() const { return impl_->widget; }

GtkWidget* WebKitGtkWebView::widgetOf(WebView& webView) {
  auto* gtkView = dynamic_cast<WebKitGtkWebView*>(&webView);
  return gtkView != nullptr ? gtkView->widget() : nullptr;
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
        return impl_->wait(done, {}, limit);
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
  unsigned terminations = impl_->webProcessTerminations;
  impl_->wait([&] { return shot->done; },
              [&] { return impl_->webProcessTerminations != terminations; }, timeout);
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
  impl_->startLoad(request);
}

void WebKitGtkWebView::loadHTMLString(std::string_view html, const net::URL& baseURL) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  impl_->recovery.loadAsked({std::nullopt, std::string(html), baseURL});
  impl_->startHTML(html, baseURL);
}

std::string WebKitGtkWebView::stringByEvaluatingJavaScriptFromString(std::string_view script) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  // No page: its process has ended and no new one shows yet.
  if (impl_->recovery.pageGone()) return {};
  // A busy page is not waited for, nor given the script: the main loop serves the user, and a
  // script whose answer nobody reads would act on the page too late (a queue read and emptied).
  if (impl_->pageBusy()) {
    if (!impl_->busyLogged) {
      impl_->busyLogged = true;
      base::log("WebView: the page is busy; scripts that wait for its answer are not run");
    }
    return {};
  }
  std::shared_ptr<WebKitGtkWebView> keep = impl_->self.lock();
  impl_->sendAll();
  auto evaluation = std::make_shared<Pending<std::string>>();
  webkit_web_view_evaluate_javascript(
      impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      &completePending<std::string, finishScript>, pendingData(evaluation));
  const unsigned terminations = impl_->webProcessTerminations;
  bool done =
      impl_->wait([&] { return evaluation->done; },
                  [&] { return impl_->webProcessTerminations != terminations; }, scriptTimeout());
  if (!done) {
    // The script stays with the page, which runs it when it can.
    base::log("WebView: a script got no answer from the page");
    return {};
  }
  return std::move(evaluation->value);
}

void WebKitGtkWebView::evaluateJavaScript(std::string_view script, ScriptSyntax syntax) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  // Evaluations travel to the web process in one ordered stream. The scripts of one turn go
  // together, sent before anything else is asked of the page: at the end of the turn (in the
  // answer to the page's message when one is open), or before a synchronous evaluation or a
  // load. While no page shows (its process has ended), there is none to run them.
  if (impl_->recovery.pageGone()) return;
  impl_->batch.add(script, syntax);
  impl_->scheduleBatch();
}

bool WebKitGtkWebView::pageGone() const { return impl_->recovery.pageGone(); }

uint64_t WebKitGtkWebView::pageGeneration() const { return impl_->documents; }

void WebKitGtkWebView::evaluateJavaScriptForPage(uint64_t generation, std::string_view script,
                                                 ScriptSyntax syntax) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  // Kept with its page in the batch: a document that commits before the batch is sent drops it.
  if (impl_->recovery.pageGone() || generation != impl_->documents) return;
  impl_->batch.add(script, syntax, generation);
  impl_->scheduleBatch();
}

uint64_t WebKitGtkWebView::pageDocument() const {
  return impl_->recovery.pageGone() ? 0 : impl_->pageDocumentId;
}

void WebKitGtkWebView::evaluateJavaScriptInDocument(uint64_t document, std::string_view script,
                                                    ScriptSyntax syntax) {
  if (document != 0 && document == impl_->pageDocumentId) {
    evaluateJavaScriptForPage(impl_->documents, script, syntax);
    return;
  }
  auto frame = impl_->frameOfDocument.find(document);
  if (frame != impl_->frameOfDocument.end()) {
    evaluateJavaScriptForFrame(impl_->documents, frame->second, script, syntax);
  }
}

void WebKitGtkWebView::deliverToDocument(uint64_t document, std::string_view script,
                                         std::function<void(bool ran)> ran) {
  const bool live = document != 0 && (document == pageDocument() ||
                                      impl_->frameOfDocument.count(document) != 0);
  evaluateJavaScriptInDocument(document, script);
  impl_->afterWaits([ran = std::move(ran), live] { ran(live); });
}

WebView::PageAnswer WebKitGtkWebView::evaluateJavaScriptInPage(std::string_view script) {
  std::string text = stringByEvaluatingJavaScriptFromString(script);
  return {std::move(text), pageDocument()};
}

void WebKitGtkWebView::evaluateJavaScriptForFrame(uint64_t generation, uint64_t frame,
                                                  std::string_view script, ScriptSyntax syntax) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  if (frame == 0) {
    evaluateJavaScriptForPage(generation, script, syntax);
    return;
  }
  if (impl_->recovery.pageGone() || generation != impl_->documents) return;
  // The page extension runs it in the frame's document, if that still shows, on its own (so its
  // syntax need not be known); messages to the page arrive in the order they were sent.
  (void)syntax;
  std::string text(script);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    base::log("WebView: a script for a frame is not UTF-8 text and was dropped");
    return;
  }
  webkit_web_view_send_message_to_page(
      impl_->view,
      webkit_user_message_new(page_extension::kFrameScript,
                              g_variant_new("(ts)", static_cast<guint64>(frame), text.c_str())),
      nullptr, nullptr, nullptr);
}

void WebKitGtkWebView::addScriptMessageHandler(std::string_view name, MessageAnswer answer) {
  for (const auto& handler : impl_->messageHandlers) {
    if (handler->name == name) return;
  }
  auto handler =
      std::make_unique<Impl::MessageHandler>(Impl::MessageHandler{impl_.get(), std::string(name)});
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(impl_->view);
  // The signal is connected first, so that no message is missed (WebKit's advice).
  gulong connection = 0;
  gboolean registered = FALSE;
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  if (answer == MessageAnswer::Scripts) {
    // Every message is answered; the page's postMessage returns the promise of the answer.
    std::string signal = "script-message-with-reply-received::" + handler->name;
    connection = g_signal_connect(manager, signal.c_str(),
                                  G_CALLBACK(&Impl::onScriptMessageWithReply), handler.get());
    registered = webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, handler->name.c_str(), nullptr);
  }
#else
  (void)answer;  // scripts go as evaluations, and the page's answers are empty
#endif
  if (connection == 0) {
    std::string signal = "script-message-received::" + handler->name;
    connection = g_signal_connect(manager, signal.c_str(), G_CALLBACK(&Impl::onScriptMessage),
                                  handler.get());
    registered =
        webkit_user_content_manager_register_script_message_handler(manager, handler->name.c_str());
  }
  if (!registered) {
    g_signal_handler_disconnect(manager, connection);
    base::log("WebView: the script message handler " + handler->name + " could not be registered");
    return;
  }
  impl_->messageHandlers.push_back(std::move(handler));
}

std::optional<net::URLRequest> WebKitGtkWebView::request() const {
  if (!impl_->hasCommittedDocument) return std::nullopt;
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

void WebKitGtkWebView::goBack() {
  impl_->recovery.historyMoveAsked();
  impl_->leavePage();
  if (webkit_web_view_can_go_back(impl_->view)) {
    webkit_web_view_go_back(impl_->view);
  } else {
    impl_->ownerLeaving = false;  // the page stays
  }
}

void WebKitGtkWebView::goForward() {
  impl_->recovery.historyMoveAsked();
  impl_->leavePage();
  if (webkit_web_view_can_go_forward(impl_->view)) {
    webkit_web_view_go_forward(impl_->view);
  } else {
    impl_->ownerLeaving = false;  // the page stays
  }
}

bool WebKitGtkWebView::canGoBack() const {
  return webkit_web_view_can_go_back(impl_->view) != FALSE;
}

bool WebKitGtkWebView::canGoForward() const {
  return webkit_web_view_can_go_forward(impl_->view) != FALSE;
}

void WebKitGtkWebView::reload() {
  // After the process's end, the page it took away, as the end would have loaded it.
  if (impl_->recovery.reloadAsked()) return;
  impl_->leavePage();
  webkit_web_view_reload(impl_->view);
}

void WebKitGtkWebView::stopLoading() {
  impl_->ownerLeaving = false;
  impl_->cancelTimeout();
  webkit_web_view_stop_loading(impl_->view);
}

void WebKitGtkWebView::setDelegate(WebViewDelegate delegate) {
  impl_->delegate = std::move(delegate);
}

NavigationFacts WebKitGtkWebView::decidingNavigation() const { return impl_->deciding; }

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
