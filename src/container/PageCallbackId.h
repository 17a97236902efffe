#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portico::container {

// Every call of the page is bound to the page that made it, so that no answer meant for one page
// reaches another: a page numbers its calls afresh (the bridge script counts from 1 in every
// page), so a call of the page shown now may carry the callback id of a call of a page that has
// gone (a page whose process ended and was loaded again, a page left for another) whose plug-in
// answers only now, late.
//
// How: the web view counts the pages it shows (WebView::pageGeneration, one more at every
// document it commits). The command bridge takes each call with the generation of the page that
// queued it, and the callback id every plug-in is given for the call (element 0 of its arguments)
// is the page's id bound to that generation. Plug-ins and SDKs keep and compare callback ids only
// as texts and answer with them through PTPlugin (answerCall, success, error), so the binding
// travels with the call whatever path its answer takes; answerPage() reads it back, renders the
// callback script with the page's own id and hands it over for that page only
// (WebView::evaluateJavaScriptForPage): an answer for an earlier page reaches no page, whenever
// it comes. The binding needs no table of calls (nothing to keep for calls never answered, nothing
// overwritten when two pages use the same id). An id that carries no binding (one a plug-in
// made up, or a test's) is answered to whatever page shows, as before.
//
// A page's frames each number their calls afresh too: a call of a frame inside the page is bound
// to the frame's document as well (WebView::messageFrame, the id the web view gave the document
// shown in that frame), and answered into that frame only (WebView::evaluateJavaScriptForFrame).
//
// The bound form is kSeparator, the generation in decimal digits, for a frame's call '.' and the
// frame's id in decimal digits, kSeparator, then the page's id unchanged: a control character no
// page's bridge script puts at the start of its ids, so an id of the page's own (whatever it holds)
// is never read as bound unless the bridge bound it, and the outer binding is the one read back.
inline constexpr char kCallbackIdSeparator = '\x1f';

// `pageCallbackId` bound to the page of `generation` and, unless `frame` is 0 (the page's main
// frame), to the frame document `frame` inside it.
std::string bindCallbackId(uint64_t generation, std::string_view pageCallbackId,
                           uint64_t frame = 0);

// A callback id read back: the page's own id and, when it was bound, the page's generation and
// frame (0 for the main frame).
struct PageCallbackId {
  std::optional<uint64_t> generation;
  std::string_view id;  // a view into the text read
  uint64_t frame = 0;
};
PageCallbackId readCallbackId(std::string_view callbackId);

}  // namespace portico::container
