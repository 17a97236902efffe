#pragma once

#include <string>

#include "platform/webview/WebView.h"

namespace portico::container {

class PTWhitelist;

// Which documents may call the plug-ins through the command bridge: the one place the rule lives.
// It goes by the document's origin as the web view reads it from its page engine for the document
// that posted a queue (for a queue the bridge reads from the page, the page's own document),
// never by anything the page says; the container asks it before a queue is read or run.
//
// A document of an opaque origin may not: a frame sandboxed without "allow-same-origin" (how a
// page confines HTML it does not trust: a message's body, an advertisement, a chat preview), a
// page served with a sandboxing content security policy, a data: address. Every other document
// of the page may: the page's own, its same-origin frames, a frame sandboxed with
// "allow-same-origin", and the documents the page writes into its frames (srcdoc, blank), which
// take its origin. A document whose origin the view cannot tell (a view without its page
// extension, where no frame can post) is taken as the page's. Value type; main thread only.
struct BridgeOriginRule {
  // The hosts pages may load ("ExternalHosts"); null before launch.
  const PTWhitelist* whitelist = nullptr;

  // Whether `caller`, a document of the page whose own document is `page`, may call the
  // plug-ins.
  bool admits(const platform::WebDocument& caller, const platform::WebDocument& page) const;

  // The log line that names a refused caller, by its address.
  static std::string refusal(const platform::WebDocument& caller);
};

}  // namespace portico::container
