#pragma once

// The documents a WebKit web view shows, and what its delegate hears of them. Rule: this table is
// the view's one answer to "is this document still there?", and to "which document posted this?":
// a post counts as a document's only by the voucher the page extension gave that document
// (byVoucher), while it lives. Every document (the page's own and
// each frame's, at any depth) is one entry from its commit to its end, exactly once. The page's
// document commits as the page extension tells its start (right after WebKit's commit of the load,
// before any script of it ran), or, where the extension tells nothing (no extension, a document
// that runs no script), at the next thing the engine says of the page; a frame's document commits
// as the extension tells its start. A document ends when another commits in its frame (Replaced),
// its frame leaves the page or the document holding its frame ends (Removed), the page's process
// ends (ProcessEnded) or the view goes (ViewGone); the documents inside its frames end first, the
// innermost first. Ids grow in the order commits are reported. Every report goes through the
// view's ordered delivery (DelegateCallQueue), so a document's end comes before the commit of the
// one replacing it and after everything it sent; only the view's end reports at once, from its
// destructor, the documents the delegate was told of and not yet told ended. What a document sent
// checks, when its turn comes, that it still holds here (holds()). The view's pages never swap
// processes, so WebKit's load events, the extension's word and the page's messages come in the
// order the page's process said them. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/DelegateCallQueue.h"
#include "platform/webview/WebView.h"

namespace portico::platform {

class WebKitDocuments {
 public:
  // `delegate` is the view's, read at each report; both outlive this object.
  WebKitDocuments(DelegateCallQueue& calls, const WebViewDelegate& delegate)
      : calls_(calls), delegate_(delegate) {}
  WebKitDocuments(const WebKitDocuments&) = delete;
  WebKitDocuments& operator=(const WebKitDocuments&) = delete;

  // Where something the view holds came from: a document (its navigation, its message), or, with
  // document 0, none but the page's process of the time (the application's own load).
  struct Source {
    uint64_t document = 0;
    unsigned process = 0;
  };
  // The page's document shown now (0 when none), in the current process.
  Source page() const { return {page_, process_}; }
  // No document: the application's, in the current process.
  Source application() const { return {0, process_}; }
  // Whether what came from `source` still concerns a live page: its document has not ended, or,
  // without one, the page's process has not ended since.
  bool holds(const Source& source) const;

  // The page's own document shown now; 0 when none (before the first commit, after the process
  // ended, or between WebKit's commit of a load and the start of its document).
  uint64_t pageDocument() const { return page_; }
  // Whether `id` is a document that has not ended.
  bool live(uint64_t id) const;
  // The page extension's id of the live document `id` (what its token and the extension's
  // messages carry); nullopt when the extension did not tell of it, or it has ended.
  std::optional<uint64_t> extensionId(uint64_t id) const;
  // The live document the page extension knows as `extensionId`; 0 when none.
  uint64_t byExtensionId(uint64_t extensionId) const;
  // The document the page extension knows as `extensionId`, live or ended, as long as its end has
  // not been reported: the document that gave an answer that has just come. 0 when none.
  uint64_t answeredBy(uint64_t extensionId) const;
  // The live page's document the page extension gave `voucher` (what marks its posts, see
  // page_extension::kPagePostFunction); 0 when none (an empty voucher names none).
  uint64_t byVoucher(std::string_view voucher) const;
  // The origin of the document `id` as reported; empty when there is none.
  std::string originOf(uint64_t id) const;

  // Told at once (never held) when a document ends, with its id and how, after its end report was
  // queued: what the view holds for it (scripts, deliveries, answers, dialogs) goes with it.
  void setEndObserver(std::function<void(uint64_t id, DocumentEnd how)> observer) {
    endObserver_ = std::move(observer);
  }

  // ---- What the engine says.

  // WebKit committed a load of the page at `uri`: the page's document ends (Replaced), and the
  // next one's start is awaited.
  void pageCommitted(const char* uri);
  // The page extension tells that a document started: its id, whether in the page's main frame,
  // the extension's id of the document holding its frame (0 when it could not tell: the page's),
  // its origin, its address and, for a page's document that may post, its voucher (else empty). A
  // main frame's document replaces the page's. A frame's document inside a document that has
  // ended has gone with it, and is not reported.
  void started(uint64_t extensionId, bool mainFrame, uint64_t parentExtensionId, std::string origin,
               std::string url, std::string voucher);
  // The page extension tells that a frame's document ended: its frame went (`removed`), or shows
  // another document.
  void frameEnded(uint64_t extensionId, bool removed);
  // The page extension tells that the page's document has loaded (its DOMContentLoaded): the
  // delegate hears it (documentDidLoad) while the document is the page's and lives.
  void loaded(uint64_t extensionId);
  // The engine says something more of the page (a load's end, a message, a decision, an answer,
  // the process's end): a page document whose start the extension did not tell commits now, with
  // the origin its address gives.
  void settle();
  // The page's process ended: every document ends (ProcessEnded), and no page shows.
  void processEnded();
  // The view goes: every live document ends (ViewGone); the delegate hears it at once of those it
  // was told of, and nothing more is reported.
  void viewGone();

 private:
  struct Document {
    WebDocument facts;
    std::optional<uint64_t> extensionId;
    std::string voucher;  // empty: none
    bool live = true;
    bool committedReported = false;
  };

  void commit(uint64_t parent, std::string origin, std::string url,
              std::optional<uint64_t> extensionId, std::string voucher = {});
  void end(uint64_t id, DocumentEnd how);

  DelegateCallQueue& calls_;
  const WebViewDelegate& delegate_;
  std::function<void(uint64_t, DocumentEnd)> endObserver_;
  // Every document from its commit until its end has been reported, by id.
  std::map<uint64_t, Document> documents_;
  // The same, by the extension's ids.
  std::map<uint64_t, uint64_t> byExtension_;
  // The live documents that may post, by their vouchers.
  std::map<std::string, uint64_t, std::less<>> byVoucher_;
  uint64_t lastId_ = 0;
  uint64_t page_ = 0;
  unsigned process_ = 0;
  // WebKit committed a load of the page, whose document's start has not been told yet: its
  // address.
  std::optional<std::string> awaited_;
  bool gone_ = false;  // the view has gone
};

}  // namespace portico::platform
