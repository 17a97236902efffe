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
// It tells the view of every document a page shows as it starts, with its origin and the document
// holding its frame, and of every frame's document as it ends (see page_extension::
// kDocumentStarted); it gives every document its token (page_extension::kDocumentTokenProperty),
// which the view's scripts for one document check; and it says who posts what reaches the view:
// it hides the page's message handlers in every document, gives the page's document a post
// function that marks its posts with a voucher no page script can read (see page_extension::
// kPagePostFunction), and gives each frame inside a page its own way to the view (see
// page_extension::kFrameMessage): what a frame's document posts reaches the view with the frame
// document's id, and the view's scripts for that document run there and nowhere else. A document
// of an opaque origin gets no way to the view at all. It tells the view when the page's main
// frame's document has loaded (its DOMContentLoaded), so that the view can hand it what needs its
// scripts before its pictures and frames have come.
//
// Runs on the web process's main thread, but for the memory watchdog's thread. Built without
// sanitizers: the web process is not.

#include <sys/random.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/HostPatterns.h"
#include "platform/webview/WebView.h"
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

// Keeps the allow-list (`allowAll`, the patterns in `list`, "as") of page `id`.
PageRestriction* addRestriction(guint64 id, gboolean allowAll, GVariant* list) {
  gsize count = 0;
  const gchar** texts = g_variant_get_strv(list, &count);
  std::vector<std::string> patterns(texts, texts + count);
  g_free(texts);
  GVariant* announcement = g_variant_ref_sink(g_variant_new("(b@as)", allowAll, list));
  auto& restriction = restrictions()[id];
  restriction = std::unique_ptr<PageRestriction>(
      new PageRestriction{HostPatterns(protocol::patternsFor(allowAll, patterns)), announcement});
  return restriction.get();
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

// ---- The documents of a page, and its frames' way to the view.

WebKitWebExtension* theExtension = nullptr;

// What a frame of a page shows: the document's id, the page's id, whether it is the page's main
// frame, and for a main frame, the voucher of the post function its window holds (empty when it
// holds none of the extension's). Frames are not owned: an entry goes when its frame does.
struct Shown {
  guint64 document;
  guint64 page;
  bool main;
  std::string voucher;
};

// Every frame of every page (main frames too) and the document it shows, and the frames' documents
// (not the main frames') that still show, by id.
std::map<WebKitFrame*, Shown>& shownIn() {
  static auto* map = new std::map<WebKitFrame*, Shown>();
  return *map;
}
std::map<guint64, WebKitFrame*>& frameDocuments() {
  static auto* map = new std::map<guint64, WebKitFrame*>();
  return *map;
}

// The frames' documents that have unloaded and whose end is still to be told.
std::set<guint64>& unloadedDocuments() {
  static auto* set = new std::set<guint64>();
  return *set;
}

// What a frame window's post function knows: the document it posts for (the window's latest)
// and the page.
struct FramePoster {
  guint64 document;
  guint64 page;
};

// The post function each frame's window holds now, by frame: a frame's first document may take
// over the window of its frame's initial empty document (same origin), and with it that window's
// function, which then posts for it. An entry goes with its function or its frame.
std::map<WebKitFrame*, FramePoster*>& framePosters() {
  static auto* map = new std::map<WebKitFrame*, FramePoster*>();
  return *map;
}

// The upper half of this process's document ids: a random number drawn once, so that no other
// process of the view's (one that ran its page before, or beside) gives the same ids. The process's
// id cannot serve: in WebKit's sandbox every page process is the second process of a namespace of
// its own, with the same id as every other. Without random bytes from the system, the clock (in
// nanoseconds since boot) and the process's id stand in.
guint32 processIdStamp() {
  static const guint32 stamp = [] {
    guint32 drawn = 0;
    if (::getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof drawn)) {
      timespec now{};
      ::clock_gettime(CLOCK_BOOTTIME, &now);
      drawn = static_cast<guint32>(now.tv_nsec) ^ static_cast<guint32>(now.tv_sec << 20) ^
              static_cast<guint32>(::getpid());
    }
    return drawn;
  }();
  return stamp;
}

// The id of a new document: the process's stamp in the upper half, a count in the lower one (so
// never 0).
guint64 newDocumentId() {
  static guint32 last = 0;
  return (static_cast<guint64>(processIdStamp()) << 32) | ++last;
}

// A script world of the extension's own: no script of the page reaches its objects, so what a
// document's window says there is the engine's word, whatever the page has done to its own.
WebKitScriptWorld* privateWorld() {
  static WebKitScriptWorld* world = webkit_script_world_new();
  return world;
}

// The origin of the document `frame` shows, as its window serializes it in the private world
// ("null" for an opaque one); kOpaqueOrigin when it cannot be read, so that a document the
// extension cannot vouch for gets no way to the view.
std::string originOf(WebKitFrame* frame) {
  std::string origin = portico::platform::kOpaqueOrigin;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, privateWorld());
  if (context == nullptr) return origin;
  JSCValue* value = jsc_context_evaluate(context, "self.origin", -1);
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text != nullptr && *text != '\0') origin = text;
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  jsc_context_clear_exception(context);
  g_object_unref(context);
  return origin;
}

// The document showing in the frame that holds `frame` (a frame of `page`); 0 for a main frame,
// and when it cannot be told. The private world's window of a frame is one object, whichever
// frame's script reaches it (its `parent`, there, is its parent's), and comparing windows works
// across origins.
guint64 parentDocument(WebKitFrame* frame, guint64 page) {
  if (webkit_frame_is_main_frame(frame)) return 0;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, privateWorld());
  if (context == nullptr) return 0;
  JSCValue* isParent = jsc_context_evaluate(context, "(function (w) { return w === parent; })", -1);
  jsc_context_clear_exception(context);
  guint64 parent = 0;
  for (const auto& [other, shown] : shownIn()) {
    if (other == frame || shown.page != page || isParent == nullptr) continue;
    JSCContext* otherContext = webkit_frame_get_js_context_for_script_world(other, privateWorld());
    if (otherContext == nullptr) continue;
    JSCValue* window = jsc_context_evaluate(otherContext, "window", -1);
    jsc_context_clear_exception(otherContext);
    JSCValue* same = window != nullptr
                         ? jsc_value_function_call(isParent, JSC_TYPE_VALUE, window, G_TYPE_NONE)
                         : nullptr;
    jsc_context_clear_exception(context);
    if (same != nullptr && jsc_value_is_boolean(same) && jsc_value_to_boolean(same)) {
      parent = shown.document;
    }
    if (same != nullptr) g_object_unref(same);
    if (window != nullptr) g_object_unref(window);
    g_object_unref(otherContext);
    if (parent != 0) break;
  }
  if (isParent != nullptr) g_object_unref(isParent);
  g_object_unref(context);
  return parent;
}

void sendToView(guint64 page, WebKitUserMessage* message) {
  WebKitWebPage* shown =
      theExtension != nullptr ? webkit_web_extension_get_page(theExtension, page) : nullptr;
  if (shown == nullptr) {
    // Sinks the floating message.
    g_object_unref(g_object_ref_sink(message));
    return;
  }
  webkit_web_page_send_message_to_view(shown, message, nullptr, nullptr, nullptr);
}

// The frame document `document` of `page` no longer shows: its frame went (`removed`), or shows
// another document. Told once.
void endFrameDocument(guint64 document, guint64 page, bool removed) {
  unloadedDocuments().erase(document);
  if (frameDocuments().erase(document) == 0) return;
  sendToView(page,
             webkit_user_message_new(protocol::kDocumentEnded,
                                     g_variant_new("(tb)", document, removed ? TRUE : FALSE)));
}

void onFrameFinalized(gpointer, GObject* frame) noexcept {
  auto found = shownIn().find(reinterpret_cast<WebKitFrame*>(frame));
  if (found == shownIn().end()) return;
  if (!found->second.main) endFrameDocument(found->second.document, found->second.page, true);
  shownIn().erase(found);
  framePosters().erase(reinterpret_cast<WebKitFrame*>(frame));
}

// A frame's document was unloaded: its frame went, or shows another document, which may run no
// script (and so is not told of). Its end is told once the engine's task is over (its own
// "unload" handlers and their messages come first), unless its frame's next document or its
// frame's end told it first.
struct Unloaded {
  guint64 document;
  guint64 page;
};

void onFrameUnload(gpointer data) noexcept {
  const auto* unloaded = static_cast<const Unloaded*>(data);
  if (frameDocuments().count(unloaded->document) == 0) return;
  // Nothing of the view's runs in it any more: its frame may show a document that says nothing.
  unloadedDocuments().insert(unloaded->document);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer idle) noexcept -> gboolean {
        const auto* ended = static_cast<const Unloaded*>(idle);
        endFrameDocument(ended->document, ended->page, false);
        return G_SOURCE_REMOVE;
      },
      new Unloaded(*unloaded), [](gpointer idle) { delete static_cast<Unloaded*>(idle); });
}

// Hears the "unload" of the frame document `document` of `page`, in the private world (no page
// script can remove the listener).
void watchUnload(WebKitFrame* frame, guint64 document, guint64 page) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, privateWorld());
  if (context == nullptr) return;
  JSCValue* listener = jsc_value_new_function(
      context, nullptr, G_CALLBACK(&onFrameUnload), new Unloaded{document, page},
      [](gpointer data) { delete static_cast<Unloaded*>(data); }, G_TYPE_NONE, 0);
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* added = jsc_value_object_invoke_method(global, "addEventListener", G_TYPE_STRING,
                                                   "unload", JSC_TYPE_VALUE, listener, G_TYPE_NONE);
  if (added != nullptr) g_object_unref(added);
  jsc_context_clear_exception(context);
  g_object_unref(global);
  g_object_unref(listener);
  g_object_unref(context);
}

// Gives the document the page's world of `context` shows its token (page_extension::
// kDocumentTokenProperty): its id, on its document object, fixed before any of its scripts runs.
// The view's scripts for the document check it, so none runs in a later document of the frame
// (the window a frame's first document reuses keeps a property of its own, the document does
// not).
void defineToken(JSCContext* context, guint64 document) {
  std::string script = std::string("Object.defineProperty(document, '") +
                       protocol::kDocumentTokenProperty + "', {value: '" +
                       std::to_string(document) + "'}); void 0";
  JSCValue* defined = jsc_context_evaluate(context, script.c_str(), -1);
  if (defined != nullptr) g_object_unref(defined);
  jsc_context_clear_exception(context);
}

// window.porticoPostFrameMessage(name, body) of a frame document: the message goes to the view
// with the document's id, unless the document no longer shows (a window kept after its frame
// moved on).
void onFramePost(const char* name, const char* body, gpointer data) noexcept {
  const auto* poster = static_cast<const FramePoster*>(data);
  if (frameDocuments().count(poster->document) == 0) return;
  sendToView(poster->page, webkit_user_message_new(
                               protocol::kFrameMessage,
                               g_variant_new("(tss)", poster->document, name != nullptr ? name : "",
                                             body != nullptr ? body : "")));
}

// A new voucher for a page's post function (see page_extension::kPagePostFunction): a random
// number of 128 bits in hexadecimal; empty when the system gives no random bytes.
std::string newVoucher() {
  unsigned char bytes[protocol::kVoucherLength / 2];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string voucher;
  for (unsigned char byte : bytes) {
    voucher += kDigits[byte >> 4];
    voucher += kDigits[byte & 0xf];
  }
  return voucher;
}

// Makes, in the page's world of a window where no page script has run yet, the maker of the
// window's post function: it takes the window's message handlers, Reflect.apply and the handlers'
// own post function now, before any page script could replace them, and the function it makes for
// a mark holds these and the mark in its closure only (on no object, in no script's text). The
// handler is looked up by the name the page passes, on the handlers object, and so through the
// objects it inherits from, which the page can change: a page may have a post go through another
// handler than the one it names, or another window's handler, and a getter it plants there sees
// the handlers object. None of that makes it another poster: every post carries this document's
// mark, which no page script can read, and the view takes the poster from the mark alone, whatever
// handler carried it. An object that is no handler is refused by the handlers' own post function
// (its receiver check) before it sees the text.
constexpr const char* kPagePostMaker = R"((function (handlers, apply, post) {
  'use strict';
  if (!handlers || typeof apply !== 'function' || typeof post !== 'function') return null;
  return function (mark) {
    return function porticoPostMessage(name, text) {
      return apply(post, handlers[name], [mark + text]);
    };
  };
})(window.webkit && window.webkit.messageHandlers, Reflect.apply,
   typeof UserMessageHandler === 'function' ? UserMessageHandler.prototype.postMessage : null))";

// Gives the page's document whose default-world context is `context`, shown in the main frame
// whose entry is `shown`, its post function (page_extension::kPagePostFunction), before any of its
// scripts runs and before its message handlers are hidden; returns the voucher its posts carry
// (empty: it has no way to post). A window that holds the function already is one the document
// takes over from its frame's first document: its function, and its voucher, stay.
std::string offerPagePost(JSCContext* context, Shown& shown) {
  JSCValue* global = jsc_context_get_global_object(context);
  if (jsc_value_object_has_property(global, protocol::kPagePostFunction)) {
    g_object_unref(global);
    return shown.voucher;
  }
  shown.voucher.clear();
  const std::string voucher = newVoucher();
  JSCValue* maker = voucher.empty() ? nullptr : jsc_context_evaluate(context, kPagePostMaker, -1);
  jsc_context_clear_exception(context);
  const std::string mark = voucher + protocol::kVoucherSeparator;
  JSCValue* post = maker != nullptr && jsc_value_is_function(maker)
                       ? jsc_value_function_call(maker, G_TYPE_STRING, mark.c_str(), G_TYPE_NONE)
                       : nullptr;
  jsc_context_clear_exception(context);
  if (post != nullptr && jsc_value_is_function(post)) {
    // Fixed: neither writable nor configurable, so no page script replaces it.
    jsc_value_object_define_property_data(global, protocol::kPagePostFunction,
                                          JSC_VALUE_PROPERTY_ENUMERABLE, post);
    if (jsc_context_get_exception(context) == nullptr) shown.voucher = voucher;
    jsc_context_clear_exception(context);
  }
  if (post != nullptr) g_object_unref(post);
  if (maker != nullptr) g_object_unref(maker);
  g_object_unref(global);
  return shown.voucher;
}

// Hides window.webkit.messageHandlers from the document whose default-world context is
// `context`: window.webkit itself cannot go (it is read-only and fixed), but the getter of its
// messageHandlers, on the prototype of this document's own, can. Called before any page script
// of the document has run.
void hideMessageHandlers(JSCContext* context) {
  JSCValue* hidden = jsc_context_evaluate(
      context,
      "(function (w) { if (w) delete Object.getPrototypeOf(w).messageHandlers; })"
      "(window.webkit)",
      -1);
  if (hidden != nullptr) g_object_unref(hidden);
  jsc_context_clear_exception(context);
}

// Gives the frame document `document` of `page`, whose default-world context is `context`, its
// post function.
void offerFramePost(JSCContext* context, WebKitFrame* frame, guint64 document, guint64 page) {
  JSCValue* global = jsc_context_get_global_object(context);
  auto* poster = new FramePoster{document, page};
  JSCValue* post = jsc_value_new_function(
      context, protocol::kFrameMessageFunction, G_CALLBACK(&onFramePost), poster,
      [](gpointer data) {
        auto* gone = static_cast<FramePoster*>(data);
        for (auto it = framePosters().begin(); it != framePosters().end(); ++it) {
          if (it->second == gone) {
            framePosters().erase(it);
            break;
          }
        }
        delete gone;
      },
      G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_STRING);
  jsc_value_object_define_property_data(global, protocol::kFrameMessageFunction,
                                        JSC_VALUE_PROPERTY_ENUMERABLE, post);
  jsc_context_clear_exception(context);
  // The property cannot be changed once defined: a window taken over keeps its function, which
  // now posts for this document.
  JSCValue* held = jsc_value_object_get_property(global, protocol::kFrameMessageFunction);
  JSCValue* same = jsc_context_evaluate(context, "(function (a, b) { return a === b; })", -1);
  JSCValue* answer =
      held != nullptr && same != nullptr
          ? jsc_value_function_call(same, JSC_TYPE_VALUE, held, JSC_TYPE_VALUE, post, G_TYPE_NONE)
          : nullptr;
  jsc_context_clear_exception(context);
  if (answer != nullptr && jsc_value_is_boolean(answer) && jsc_value_to_boolean(answer)) {
    framePosters()[frame] = poster;
  } else if (auto kept = framePosters().find(frame); kept != framePosters().end()) {
    kept->second->document = document;
  }
  if (answer != nullptr) g_object_unref(answer);
  if (same != nullptr) g_object_unref(same);
  if (held != nullptr) g_object_unref(held);
  g_object_unref(post);
  g_object_unref(global);
}

// A frame of a page shows a new document (its window is new, or the document is), before any
// script of the document has run. The document gets its id and its token, and the view hears of
// it with its origin, the document holding its frame and, for a page's document, the voucher of
// its post function; a frame's document that showed in the same frame before is told ended first.
// Every document loses the page's message handlers, whose posts say nothing of who posted: a
// page's document posts with its voucher (offerPagePost), a document inside the page through the
// extension (offerFramePost), and a document of an opaque origin gets no way to the view at all.
void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) noexcept {
  try {
    const bool main = webkit_frame_is_main_frame(frame) != FALSE;
    const guint64 pageId = webkit_web_page_get_id(page);
    const guint64 document = newDocumentId();
    const std::string origin = originOf(frame);
    const bool opaque = origin == portico::platform::kOpaqueOrigin;
    const char* address = webkit_frame_get_uri(frame);
    auto shown = shownIn().find(frame);
    if (shown != shownIn().end()) {
      if (!main) endFrameDocument(shown->second.document, pageId, false);
      shown->second.document = document;
    } else {
      shown = shownIn().emplace(frame, Shown{document, pageId, main, {}}).first;
      g_object_weak_ref(G_OBJECT(frame), &onFrameFinalized, nullptr);
    }
    const guint64 parent = parentDocument(frame, pageId);
    if (!main) {
      frameDocuments()[document] = frame;
      watchUnload(frame, document, pageId);
    }
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    defineToken(context, document);
    const std::string voucher = main && !opaque ? offerPagePost(context, shown->second) : "";
    // Told before the document can post anything: the view knows it, and its voucher, by the time
    // a message of it comes.
    sendToView(pageId,
               webkit_user_message_new(
                   protocol::kDocumentStarted,
                   g_variant_new("(tbtsss)", document, main ? TRUE : FALSE, parent, origin.c_str(),
                                 address != nullptr ? address : "", voucher.c_str())));
    // No document posts through the handlers themselves: a post of theirs says nothing of who
    // posted.
    hideMessageHandlers(context);
    if (!main && !opaque) offerFramePost(context, frame, document, pageId);
    g_object_unref(context);
  } catch (...) {
    // Out of memory: a document the extension could not vouch for gets no way to the view.
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    hideMessageHandlers(context);
    g_object_unref(context);
  }
}

// Runs `script` in the frame document `document` of `page` (in the page's own world) if it shows
// there; returns whether it was taken: it ran, and its value was not the boolean false. A script
// that throws fails alone, as the view's evaluations do, and counts as taken.
bool runInFrameDocument(WebKitWebPage* page, guint64 document, const char* script) {
  auto found = frameDocuments().find(document);
  if (found == frameDocuments().end() || unloadedDocuments().count(document) != 0) return false;
  auto shown = shownIn().find(found->second);
  if (shown == shownIn().end() || shown->second.page != webkit_web_page_get_id(page)) return false;
  JSCContext* context = webkit_frame_get_js_context(found->second);
  JSCValue* result = jsc_context_evaluate(context, script, -1);
  const bool refused = result != nullptr && jsc_context_get_exception(context) == nullptr &&
                       jsc_value_is_boolean(result) && !jsc_value_to_boolean(result);
  if (result != nullptr) g_object_unref(result);
  jsc_context_clear_exception(context);
  g_object_unref(context);
  return !refused;
}

// Watches `page`'s requests with `restriction` from now on, and tells its view so.
void watchPage(WebKitWebPage* page, PageRestriction* restriction) {
  g_signal_connect(page, "send-request", G_CALLBACK(&onSendRequest), restriction);
  WebKitUserMessage* message =
      webkit_user_message_new(protocol::kAnnouncement, restriction->announcement);
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

// The view's scripts for a frame document of `page`: evaluated there while it shows; a delivery
// is answered with whether it ran.
gboolean onPageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) noexcept {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr) return FALSE;
  const std::string_view kind(name);
  const bool delivery = kind == protocol::kFrameDelivery;
  if (kind != protocol::kFrameScript && !delivery) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  bool ran = false;
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ts)"))) {
    guint64 document = 0;
    const char* script = nullptr;
    g_variant_get(parameters, "(t&s)", &document, &script);
    ran = runInFrameDocument(page, document, script);
  }
  if (delivery) {
    webkit_user_message_send_reply(
        message, webkit_user_message_new(protocol::kFrameDelivery,
                                         g_variant_new("(b)", ran ? TRUE : FALSE)));
  }
  return TRUE;
}

// The page's main frame's document has been parsed and its DOMContentLoaded listeners have run:
// the view hears it with the document's id, unless the document ran no script (then it was never
// told, and its frame still names the document before it, which has ended).
void onDocumentLoaded(WebKitWebPage* page, gpointer) noexcept {
  const guint64 pageId = webkit_web_page_get_id(page);
  for (const auto& [frame, shown] : shownIn()) {
    if (!shown.main || shown.page != pageId) continue;
    sendToView(pageId, webkit_user_message_new(protocol::kDocumentLoaded,
                                               g_variant_new("(t)", shown.document)));
    return;
  }
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
  g_signal_connect(page, "user-message-received", G_CALLBACK(&onPageMessage), nullptr);
  g_signal_connect(page, "document-loaded", G_CALLBACK(&onDocumentLoaded), nullptr);
  sendMemoryWatch(page);
  // A page the initialization data does not name may be given its allow-list later.
  auto found = restrictions().find(webkit_web_page_get_id(page));
  if (found != restrictions().end()) watchPage(page, found->second.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* constData) {
  theExtension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(&onWindowObjectCleared), nullptr);
  auto* data = const_cast<GVariant*>(constData);
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE(protocol::kDataType))) {
    g_signal_connect(extension, "page-created", G_CALLBACK(&onPageCreated), nullptr);
    return;
  }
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
      addRestriction(id, allowAll, list);
      g_variant_unref(list);
    }
    g_variant_iter_free(pages);
  } catch (...) {
    // Out of memory: the pages stay unannounced, and their views keep their content rules.
    restrictions().clear();
  }
  g_variant_unref(restrictionData);
  g_signal_connect(extension, "page-created", G_CALLBACK(&onPageCreated), nullptr);
}
