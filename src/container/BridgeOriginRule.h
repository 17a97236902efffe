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
// A document may call only when every document up its lineage may call too: a frame inside a
// document the rule refuses is refused with it. The document that holds a frame decides what it
// shows and where (any address of the hosts the page may load, with the query it likes, under a
// layer that takes the person's taps), and where the engine lets it script the frame (a file
// document scripts every other file document, and, given universal access, every frame) it posts
// as the frame. The other way round, a frame scripting the document that holds it, and a window
// scripting the one that opened it or that it opened, the rule cannot see: the view keeps those
// out (it shows no file document outside the bundle; window.open gives a page no window, and a
// link's new window is shown in the page's own place, with no opener), and the engine's
// same-origin rules keep every other refused document from scripting an admitted one (the
// verdict follows the origin everywhere but for files).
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
    kRefusedHolder,  // a frame inside a document refused for one of the reasons above
  };

  // Admits https and loopback documents only (no bundle, no opt-in).
  BridgeOriginRule() = default;
  // Resolves the bundle folder's real path once; a bundle folder that cannot be resolved admits
  // no file document.
  explicit BridgeOriginRule(Settings settings);

  // The verdict for `lineage`: the calling document first, then the document whose frame holds
  // it, and so on up to the page's own document, whose parent is 0. A document up the lineage
  // that the view did not report (a parent the lineage names and does not hold) is one of an
  // unknown origin. An empty lineage is refused as of an unknown origin.
  Verdict judge(std::span<const platform::WebDocument> lineage) const;

  // Whether `verdict` lets the document call.
  static bool admits(Verdict verdict) { return verdict == Verdict::kAdmitted; }

  // The log line that names a refused caller by its address (without credentials, query or
  // fragment) and says why it was refused.
  static std::string refusal(const platform::WebDocument& caller, Verdict verdict);

 private:
  // The verdict for the first document of `lineage` by its own origin (and, for one that takes
  // its origin from another, the documents above it), whatever holds it.
  Verdict judgeOwn(std::span<const platform::WebDocument> lineage) const;
  // Whether the file address `url` names a file beneath the bundle folder (see above).
  bool fileInBundle(const std::string& url) const;

  Settings settings_;
  std::filesystem::path realBundleFolder_;  // empty when there is none
};

}  // namespace portico::container
