#pragma once

#include <string>

#include "platform/webview/WebView.h"

namespace portico::container {

// Which documents may call the plug-ins through the command bridge: the one place the rule lives.
// It goes by the origin of the document the calls come from, as the web view reads it from its
// page engine, never by anything the page says: for a posted queue, the document the web view
// names as its poster (which the page engine vouched for); for a queue the bridge reads from the
// page, the document the web view says answered the read. The bridge asks it (through the
// container) for each document when that document's calls come to run, after the queue has been
// read: which document answered a read is known only then. A refused document's calls reach no
// plug-in; each fails at once in that document (see CommandBridge).
//
// A document of an opaque origin may not: a frame sandboxed without "allow-same-origin" (how a
// page confines HTML it does not trust: a message's body, an advertisement, a chat preview), a
// page served with a sandboxing content security policy, a data: address. Every other document
// of the page may: the page's own, its same-origin frames, a frame sandboxed with
// "allow-same-origin", the documents the page writes into its frames (srcdoc, blank), which take
// its origin, and the frames of the other hosts the page may load. The rule knows nothing but the
// document: which documents exist, and which of them posted, is the web view's and the
// container's table's to say. Stateless; main thread only.
struct BridgeOriginRule {
  // Whether `caller` may call the plug-ins.
  static bool admits(const platform::WebDocument& caller);

  // The log line that names a refused caller, by its address.
  static std::string refusal(const platform::WebDocument& caller);
};

}  // namespace portico::container
