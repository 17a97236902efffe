#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/webview/WebView.h"

namespace portico::container {

class PTWhitelist;

// Which documents may call the plug-ins through the command bridge: the one place the rule lives.
// It goes by the origin of the document the calls come from, as the web view reads it from its
// page engine, never by anything the page says: for a posted queue, the document the web view
// names as its poster (which the page engine vouched for); for a queue the bridge reads from the
// page, the document the web view says answered the read. The bridge asks it (through the
// container) for each document once, when that document's calls first come to run, after the
// queue has been read: which document answered a read is known only then. A refused document's
// calls reach no plug-in; each fails at once in that document (see CommandBridge).
//
// A document may call only when nobody on the way to it can have written it:
//  - an https document (of any host the page may load, as frames of other hosts are);
//  - an http document of this machine's loopback, named as such: "localhost", a 127.0.0.0/8
//    literal or "[::1]" (a name that merely resolves there does not count);
//  - a file of the application's bundle: its address names a path beneath the bundle folder,
//    without "." or ".." segments, and that path's real path (symbolic links followed) is still
//    beneath the bundle folder's real path.
// A document that takes its origin from another (about:srcdoc and about:blank frames the page
// writes, blob: documents) is judged by that origin, which the engine reports as its own; a file
// origin names no path, so such a document is judged by the address of the nearest document up
// its lineage that has one of its own.
// Refused: a document of an opaque origin (a frame sandboxed without "allow-same-origin", a page
// served with a sandboxing content security policy, a data: address), one whose origin the view
// cannot tell, any other http document (anyone on the network path may rewrite a page sent in
// cleartext: a proxy, a hotel network, a lying name server), a file outside the bundle, and every
// other scheme. Cleartext pages of the hosts the whitelist allows may be admitted by the bundle's
// opt-in (Settings::cleartextPages), which puts the plug-ins in the hands of anyone on the network
// path.
//
// The rule knows nothing but the documents it is shown: which documents exist, and which of them
// posted, is the web view's and the container's table's to say. Immutable after construction;
// main thread only (it reads the file system for a file document).
class BridgeOriginRule {
 public:
  struct Settings {
    // The application's bundle; empty admits no file document.
    std::filesystem::path bundleFolder;
    // Admit http documents of the hosts `whitelist` allows ("AllowPluginsOnCleartextPages").
    bool cleartextPages = false;
    // The allow-list of the bundle's settings; null allows no cleartext host.
    std::shared_ptr<const PTWhitelist> whitelist;
  };

  // What the rule says of a document.
  enum class Verdict {
    kAdmitted,
    kOpaqueOrigin,   // an opaque origin
    kUnknownOrigin,  // the view could not tell the origin
    kCleartext,      // an http document of a host other than loopback
    kOutsideBundle,  // a file document not (provably) beneath the bundle folder
    kOtherScheme,    // any other origin
  };

  // Admits https and loopback documents only (no bundle, no opt-in).
  BridgeOriginRule() = default;
  // Resolves the bundle folder's real path once; a bundle folder that cannot be resolved admits
  // no file document.
  explicit BridgeOriginRule(Settings settings);

  // The verdict for `lineage`: the calling document first, then the document whose frame holds
  // it, and so on up to the page's own document (as much of it as is known: a document the page
  // opened in its own frame has no other). An empty lineage is refused as of an unknown origin.
  Verdict judge(std::span<const platform::WebDocument> lineage) const;

  // Whether `verdict` lets the document call.
  static bool admits(Verdict verdict) { return verdict == Verdict::kAdmitted; }

  // The log line that names a refused caller by its address (without credentials, query or
  // fragment) and says why it was refused.
  static std::string refusal(const platform::WebDocument& caller, Verdict verdict);

 private:
  // Whether the file address `url` names a file beneath the bundle folder (see above).
  bool fileInBundle(const std::string& url) const;

  Settings settings_;
  std::filesystem::path realBundleFolder_;  // empty when there is none
};

}  // namespace portico::container
