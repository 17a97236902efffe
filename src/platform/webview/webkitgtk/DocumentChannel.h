#pragma once

// The channel between a WebKit web view and the page extension about its documents
// (page_extension::kDocumentStarted and the rest, see PageExtensionProtocol.h). Rule: what the
// extension says comes in the order the page's process said it, on the one connection that also
// carries the page's own messages and WebKit's load events (the view's pages never swap processes),
// so the channel hands it on at once: a document's start (with the voucher its posts will carry),
// load and end to the documents table, a frame document's message to its document's receiver,
// tagged with that document (one the table does not know, or that has ended, posts nothing). What
// the view sends a frame's document goes through the extension, which runs it in that document
// only while it shows, and says whether it took it when asked. Main thread only.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/webview/webkitgtk/WebKitDocuments.h"

namespace portico::platform {

class DocumentChannel {
 public:
  // Hears a frame's document's message to the handler `name`.
  using FrameMessage =
      std::function<void(std::string_view name, std::string_view body, uint64_t document)>;

  // The channel of `view`, whose documents are `documents` (both outlive it).
  DocumentChannel(WebKitWebView* view, WebKitDocuments& documents);
  ~DocumentChannel();
  DocumentChannel(const DocumentChannel&) = delete;
  DocumentChannel& operator=(const DocumentChannel&) = delete;

  void setFrameMessage(FrameMessage receiver) { frameMessage_ = std::move(receiver); }

  // What hears whether a delivered script was taken: true, false (its document no longer showed,
  // or the script's value was false), or nullopt (no answer: the page's process ended).
  using DeliveryDone = std::function<void(std::optional<bool> taken)>;
  // Tells `done` that `taken`, from a completion that WebKit calls (nothing may throw through it).
  static void tell(const DeliveryDone& done, std::optional<bool> taken) noexcept;

  // Has the page extension run `script` in the document it knows as `extensionId`, if it still
  // shows (dropped otherwise). Scripts for one document run in the order they were sent.
  void sendScript(uint64_t extensionId, std::string_view script);
  // The same, and tells `done` whether the document took it: true once it ran it (an exception it
  // threw counts) and its value was not false, false (it no longer showed, or its value was false),
  // or nullopt (no answer: the process ended). Called once, on the main thread, also after the
  // channel has gone.
  void deliver(uint64_t extensionId, std::string_view script, DeliveryDone done);

 private:
  static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) noexcept;
  bool receive(WebKitUserMessage* message);

  WebKitWebView* view_;
  WebKitDocuments& documents_;
  FrameMessage frameMessage_;
};

}  // namespace portico::platform
