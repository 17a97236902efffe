#pragma once

// What the web view and its page extension (extension/PageExtension.cpp), which WebKit loads into
// the web process, agree on. Both sides include this header; it needs GLib and HostPatterns only.

#include <glib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Mac.h"
#include "platform/net/HostPatterns.h"

namespace portico::platform::page_extension {

// The file the web view points WebKit at, in the page extension folder.
inline constexpr const char* kFileName = "libportico-page-extension.so";

// The scheme a refused request is sent to: the refused address follows its colon unchanged
// ("portico-refused:https://host.test/path?query"). The web view answers it in place.
inline constexpr const char* kRefusalScheme = "portico-refused";

// WebKit follows a redirect only to an http or https address: a redirect to a refused host goes
// instead to the view's loopback refusal endpoint (RefusalServer), "<endpoint>?page=<page id>&
// url=<the refused address, escaped>&mac=<refusalMac() of both>", whose path is this.
inline constexpr const char* kEndpointPath = "/refused";

// The query parameters of an endpoint address.
inline constexpr const char* kPageParameter = "page";
inline constexpr const char* kURLParameter = "url";
inline constexpr const char* kMacParameter = "mac";

// The extension's initialization data: the memory limit of the web process in bytes (0: none; see
// kMemoryWatch), then the allow-list part (kRestrictionsType).
inline constexpr const char* kDataType = "(t(ssa(tbas)))";

// The allow-list part of the initialization data: the refusal endpoint's address
// ("http://127.0.0.1:<port>" and kEndpointPath; empty when there is none) and key (which never
// leaves the extension), then one (page id, allow all, host patterns) per page whose requests it
// must keep inside an allow-list.
inline constexpr const char* kRestrictionsType = "(ssa(tbas))";

// The message the extension of a web process with a memory limit sends the view of each of its
// pages as the page is made, without parameters, carrying one descriptor: the view's end of a
// socket of the page's own, on which the process's memory watchdog writes one MemoryOveruse right
// before it ends the process for passing its limit, and to which the view writes a
// MemoryLimitUpdate to change the limit. WebKit reports such an end as a crash; the view reads the
// socket to tell it apart. The extension keeps no copy of the view's end.
inline constexpr const char* kMemoryWatch = "portico-memory-watch";

// How much CPU time the process (all its threads together) uses between two measures of its
// memory by the watchdog. A page cannot take memory without working for it: every page of memory
// the kernel hands the process costs a fault and the writing that fills it, so this bounds what a
// page allocating fast gets past the limit, while a page doing nothing is never measured. The
// bound is loose: a page allocating flat out gets about 10-12 MiB past its limit per 10 ms of CPU
// with 4 KiB pages, and about 98 MiB where transparent huge pages are always on (one fault then
// hands over 2 MiB). The limit is where the process is ended, not the most it can ever hold.
inline constexpr int kMemoryWatchCpuMs = 10;

// How long after its start a process is left alive over its limit: WebKit aborts the whole
// application when a web process ends before it has told WebKit who it is (within its first half
// second or so), so the watchdog ends none that young. No page gets far in that time.
inline constexpr int kMemoryWatchGraceMs = 1500;

// What the watchdog measured when it ended its process: the memory it owned (anonymous and
// shared-memory pages, swap), and the limit, in bytes.
struct MemoryOveruse {
  guint64 usedBytes;
  guint64 limitBytes;
};

// The process's new memory limit, in bytes (0 is ignored), as a view sends it to the watchdog.
struct MemoryLimitUpdate {
  guint64 limitBytes;
};

// The message a restricted page's extension sends its view once it watches the page's requests;
// its parameters are the page's (allow all, host patterns), type "(bas)".
inline constexpr const char* kAnnouncement = "portico-hosts-enforced";

// Every document a page shows, in its main frame or in a frame inside it, is told to the view as
// it starts, before any script of its own has run: kDocumentStarted, kDocumentStartedType: the id
// the extension gives the document (not 0, never given twice while the view lives: its process's
// random stamp is in its upper half), whether it shows in the page's main frame, the id of the
// document showing in the frame that holds its frame (0 for a main frame's, and when the extension
// cannot tell), its origin, its address, and the voucher of a page's document that may post (see
// kPagePostFunction; empty for every other document). The origin is what the document's window
// says of it in a script world of the extension's own, which no page script reaches ("null",
// kOpaqueOrigin, for an opaque one). A document that runs no script (scripts off in its frame) is
// not told: nothing it posts counts, as it carries no voucher and has no channel of its own. A
// frame's document that no longer shows is told as kDocumentEnded, kDocumentEndedType: its id,
// and whether its frame went (else the frame shows another document), once, before the start of
// the next document of its frame and after what the document posted; a main frame's document
// ends with the view's commit of the next load (or the start of the next document of its frame).
inline constexpr const char* kDocumentStarted = "portico-document-started";
inline constexpr const char* kDocumentStartedType = "(tbtsss)";
inline constexpr const char* kDocumentEnded = "portico-document-ended";
inline constexpr const char* kDocumentEndedType = "(tb)";

// A page's main frame's document has been parsed and the scripts it runs while parsed have run
// (its DOMContentLoaded, after that event's listeners): kDocumentLoaded, kDocumentLoadedType: its
// id as told in kDocumentStarted. Once per such document; frames' documents are not told.
inline constexpr const char* kDocumentLoaded = "portico-document-loaded";
inline constexpr const char* kDocumentLoadedType = "(t)";

// Every document that runs scripts carries, on its document object in the page's own world, the
// property kDocumentTokenProperty: its id as told in kDocumentStarted, in decimal, defined before
// any of its scripts runs and fixed (neither writable nor configurable, so no page script can set
// it, remove it or shadow it). The view guards what it hands one document with it: a script that
// reaches another document (a later one of the same frame) finds another token and runs nothing.
inline constexpr const char* kDocumentTokenProperty = "__porticoDocument";

// Who posts a message is the extension's word: no window posts through the page's message
// handlers (window.webkit.messageHandlers) as it pleases. The extension hides them in every
// document it sees, and gives each a way to post that says which document posts.
//
// A page's document (in the main frame) of an origin that is not opaque gets the global function
// kPagePostFunction(name, text), fixed (neither writable nor configurable), made before any
// script of the document runs: it posts the voucher of the document, kVoucherSeparator and
// `text` to the handler `name` through the handlers of its own window, and returns what that post
// returns (the promise of the answer for a handler with replies). The voucher is kVoucherLength
// hexadecimal digits of a random number the extension draws for the window and tells the view
// with the document's start; no page script can read it (it is on no object, and in no script's
// text), and the handlers, their post function and everything it calls are taken before any page
// script could replace them. A later document of the same window (one that takes over its frame's
// first window) keeps the window's function and its voucher, told with its own start. The view
// takes the document from the voucher (only while that document lives) and refuses whatever
// comes without one: a post through the handlers of a window the extension never saw (a frame
// whose scripts are off: its same-origin neighbours can reach its handlers).
inline constexpr const char* kPagePostFunction = "porticoPostMessage";
inline constexpr size_t kVoucherLength = 32;
inline constexpr char kVoucherSeparator = ':';

// A frame inside a page posts through the extension instead (the page's handlers would have its
// answers run in the page's main frame): the extension offers each document shown in a frame
// inside the page the global function kFrameMessageFunction(name, body). What the document posts
// reaches the view as kFrameMessage, "(tss)": the document's id (as told in kDocumentStarted),
// the handler's name and the body as text. The view answers with kFrameScript, "(ts)": the
// document's id and a script that the extension evaluates in that document (in the page's own
// world) if it still shows, else drops. kFrameDelivery, "(ts)", is the same, and the extension
// answers it with whether the document took the script, "(b)": true when it ran it and its value
// was not the boolean false (an exception it threw counts as taken); false when its value was
// false, or the document no longer shows.
//
// A document of an opaque origin (a frame sandboxed without "allow-same-origin", a page served
// with a sandboxing content security policy) is given no way to post at all: neither function,
// and no voucher.
inline constexpr const char* kFrameMessageFunction = "porticoPostFrameMessage";
inline constexpr const char* kFrameMessage = "portico-frame-message";
inline constexpr const char* kFrameScript = "portico-frame-script";
inline constexpr const char* kFrameDelivery = "portico-frame-delivery";

// Whether `uri` is a request of a governed scheme to a host `hosts` refuses. An address of a
// governed scheme that does not parse is refused.
inline bool refuses(const net::HostPatterns& hosts, const char* uri) {
  if (uri == nullptr) return false;
  const char* scheme = g_uri_peek_scheme(uri);
  if (scheme == nullptr || !net::HostPatterns::governsScheme(scheme)) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return true;
  const char* host = g_uri_get_host(parsed);
  bool allowed = hosts.allowsHost(host != nullptr ? host : "");
  g_uri_unref(parsed);
  return !allowed;
}

// What lets the endpoint answer page `page`'s refusal of `url`, and that one alone: the
// HMAC-SHA256, under the endpoint's `key`, of the page id in decimal, a line feed and the address
// (an id holds no line feed, so no other page and address give the same text), in hexadecimal. A
// page reads it in the address its redirect went to, and can do nothing with it but ask again
// for the refusal it got.
inline std::string refusalMac(std::string_view key, guint64 page, std::string_view url) {
  return crypto::hmacSha256Hex(key, std::to_string(page) + "\n" + std::string(url));
}

// The address a redirect of page `page` to the refused `url` is sent to, at `endpoint` whose key
// is `key`.
inline std::string endpointAddress(const std::string& endpoint, const std::string& key,
                                   guint64 page, const char* url) {
  char* escaped = g_uri_escape_string(url, nullptr, FALSE);
  std::string address = endpoint + "?" + kPageParameter + "=" + std::to_string(page) + "&" +
                        kURLParameter + "=" + escaped + "&" + kMacParameter + "=" +
                        refusalMac(key, page, url);
  g_free(escaped);
  return address;
}

// The patterns that make `hosts` for an allow-list that may allow every host.
inline std::vector<std::string> patternsFor(bool allowAll, std::vector<std::string> patterns) {
  if (allowAll) patterns.insert(patterns.begin(), "*");
  return patterns;
}

}  // namespace portico::platform::page_extension
