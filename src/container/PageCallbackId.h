#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portico::container {

// Every call is bound to the document that made it — the page's own document or one shown in a
// frame inside the page (see PageDocuments) — so that no answer meant for one document reaches
// another: every document numbers its calls afresh (the bridge script counts from 1 in each), so
// a call of the document shown now may carry the callback id of a call of a document that has
// gone (a page whose process ended and was loaded again, a page left for another, a frame moved
// on) whose plug-in answers only now, late.
//
// How: the web view gives every document an id of its own (platform::WebDocument::id). The
// command bridge takes each call with the id of the document that posted or answered the queue
// (InvokedUrlCommand::document), and the callback id every plug-in is given for the call (element 0
// of its arguments, a text: the bridge refuses a page's call whose id is not one) is the page's id
// bound to that document. Plug-ins and SDKs keep and compare callback ids only as texts and answer
// with them through PTPlugin (answerCall, success, error), so the binding travels with the call
// whatever path its answer takes; answerPage() reads it back, renders the callback script with the
// document's own id and hands it over for that document only
// (WebView::evaluateJavaScriptInDocument): an answer for a document that has gone reaches none,
// whenever it comes. The binding routes answers and nothing else: which document a call's work
// belongs to, plug-ins take from the command (PTPlugin::caller), never from the id. Since the
// bridge binds every call of a page, an id that carries no binding is the container's own call's
// (or a test's), answered to whatever page shows.
//
// The bound form is kSeparator, the document's id in decimal digits, kSeparator, then the page's
// id unchanged: a control character no page's bridge script puts at the start of its ids, so an id
// of the page's own (whatever it holds) is never read as bound unless the bridge bound it, and the
// outer binding is the one read back.
inline constexpr char kCallbackIdSeparator = '\x1f';

// `pageCallbackId` bound to the document `document`.
std::string bindCallbackId(uint64_t document, std::string_view pageCallbackId);

// A callback id read back: the page's own id and, when it was bound, the document's id.
struct PageCallbackId {
  std::optional<uint64_t> document;
  std::string_view id;  // a view into the text read
};
PageCallbackId readCallbackId(std::string_view callbackId);

}  // namespace portico::container
