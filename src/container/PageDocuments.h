#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace portico::container {

class PageDocument;

// What ends one piece of work with the document it was started for: the cleanup a plug-in
// registered with PageDocument::onEnd (a recording to stop, a watch to end, a screen to close, a
// transfer to cancel, an answer that will never be heard). Dropping the tie (reset(), destruction,
// assigning another) unregisters the cleanup: the work ended by itself, and its document's end
// has nothing left to end. Move-only. Main thread only.
class DocumentTie {
 public:
  DocumentTie() = default;
  ~DocumentTie() { reset(); }
  DocumentTie(DocumentTie&& other) noexcept;
  DocumentTie& operator=(DocumentTie&& other) noexcept;
  DocumentTie(const DocumentTie&) = delete;
  DocumentTie& operator=(const DocumentTie&) = delete;

  // Unregisters the cleanup; it never runs. Nothing when the tie holds none.
  void reset();
  // True while the tie holds a cleanup its document has not run yet.
  explicit operator bool() const;

 private:
  friend class PageDocument;
  DocumentTie(std::weak_ptr<PageDocument> document, uint64_t key)
      : document_(std::move(document)), key_(key) {}
  std::weak_ptr<PageDocument> document_;
  uint64_t key_ = 0;
};

// What a web view reported of a document when it committed: the page's own document (its main
// frame's) or one shown in a frame inside the page.
struct DocumentFacts {
  // The view's id for it: never 0, never given twice by one view, and larger than the id of every
  // document the view reported before it.
  uint64_t id = 0;
  // The document whose frame holds it; 0 for the page's own document.
  uint64_t parent = 0;
  // Its origin as a web origin is written ("https://host:8080", "file://"); "null" for an opaque
  // origin (a sandbox without allow-same-origin, a data: document).
  std::string origin;
  // Its address as the engine spells it ("about:srcdoc" for a document the page wrote).
  std::string url;
};

// One document the container's web view shows, from its commit to its end, exactly once: the
// work a plug-in starts for a call of the document hangs on it (onEnd), and its end ends exactly
// that work, never another document's and never the container's own. Made and ended by
// PageDocuments; others hold it shared, and a held document that has ended stays ended. Main thread
// only.
class PageDocument : public std::enable_shared_from_this<PageDocument> {
 public:
  explicit PageDocument(DocumentFacts facts) : facts_(std::move(facts)) {}
  PageDocument(const PageDocument&) = delete;
  PageDocument& operator=(const PageDocument&) = delete;

  uint64_t id() const { return facts_.id; }
  uint64_t parent() const { return facts_.parent; }
  // The page's own document, not a frame's.
  const std::string& origin() const { return facts_.origin; }
  const std::string& url() const { return facts_.url; }
  // Whether the document has ended (it stays ended).
  bool ended() const { return ended_; }
  // For the page's document: it can run the container's events (its own scripts have run: its
  // DOMContentLoaded, or a load's end while it was shown).
  bool loaded() const { return loaded_; }
  void setLoaded() { loaded_ = true; }

  // Registers `cleanup` to run once when this document ends, unless the returned tie is dropped
  // first. Cleanups run in the order they were registered. For work already in place (start the
  // work, then tie it): on a document that has ended, `cleanup` runs before this returns and the
  // tie is empty.
  [[nodiscard]] DocumentTie onEnd(std::function<void()> cleanup);

  // Ends the document: runs its cleanups, each once, in order; a cleanup that throws is logged and
  // stops no other. A cleanup may register others (on this document: they run at once) or drop
  // ties. Once; the table calls it.
  void end();

 private:
  friend class DocumentTie;
  void drop(uint64_t key) { cleanups_.erase(key); }
  bool holds(uint64_t key) const { return cleanups_.count(key) != 0; }

  DocumentFacts facts_;
  bool ended_ = false;
  bool loaded_ = false;
  uint64_t lastKey_ = 0;
  std::map<uint64_t, std::function<void()>> cleanups_;  // by key, in registration order
};

// Who made a call: one document of the page (the page's own or a frame's), as the command bridge
// bound the call to the document that posted it (InvokedUrlCommand::document), or the container
// itself (a call it makes of its own, as the launch-time location start, or an action called
// outside the bridge). Nothing a page writes decides it: the container makes it from the command
// (PorticoDelegate::execute), and a plug-in finds it as PTPlugin::caller() while its action runs;
// work that outlives the action keeps a copy. It holds its document weakly: once that document
// has ended, the caller stays ended. Value type; main thread only.
class Caller {
 public:
  // The container's own.
  Caller() = default;
  // The document `id`, which is `document` while that is live; an `id` without a live document
  // (null) is a caller that has ended. An `id` of 0 is the container's own.
  Caller(uint64_t id, const std::shared_ptr<PageDocument>& document)
      : id_(id), document_(id != 0 ? document : nullptr) {}
  // The live document `document`.
  explicit Caller(const std::shared_ptr<PageDocument>& document);

  // Whether the container made the call: no document does.
  bool isContainer() const { return id_ == 0; }
  // The calling document's id; 0 for the container.
  uint64_t document() const { return id_; }
  // The calling document while it is live; null for the container and once it has ended. The one
  // place that asks "which document, still there?".
  std::shared_ptr<PageDocument> live() const;
  // Whether the calling document has ended (nobody hears the call's answers, and work started for
  // it would be ended at once); never for the container.
  bool ended() const { return !isContainer() && !live(); }

  friend bool operator==(const Caller& a, const Caller& b) { return a.id_ == b.id_; }

 private:
  uint64_t id_ = 0;
  std::weak_ptr<PageDocument> document_;
};

// The table of the documents the container's web view shows: each document from the view's
// report of its commit to the report of its end (or the end of the document holding its frame,
// which ends the frames' documents first). The container feeds it the view's facts; the bridge
// binds each call to its document through it, and plug-ins tie their work to the calling
// document. Observers hear of commits and ends, in order, after the table has taken them. Main
// thread only.
class PageDocuments {
 public:
  PageDocuments() = default;
  PageDocuments(const PageDocuments&) = delete;
  PageDocuments& operator=(const PageDocuments&) = delete;
  // The documents still live end with the table (their view has gone).
  ~PageDocuments();

  // A document committed. A new page document (parent 0) follows the end of the one before: the
  // view reports that end first; a page document still live when another commits ends here, first.
  // A frame's document whose parent is unknown or has ended is not live: it ends at once (its
  // cleanups never had a chance), and observers hear of its end only. A commit of an id not larger
  // than every id reported before is ignored.
  void documentDidCommit(const DocumentFacts& facts);
  // A document ended, with every document inside its frames (those first, innermost first).
  // Nothing for an id that is unknown or has ended.
  void documentDidEnd(uint64_t id);
  // Ends every live document, the page's last (the view goes, or the table is reset).
  void endAll();

  // The live document `id`; null when unknown or ended.
  std::shared_ptr<PageDocument> find(uint64_t id) const;
  // Whether `id` names a document not reported yet (its commit is still on its way: ids grow with
  // each commit), a live one, or one that has ended (or was never live).
  enum class State { NotYetReported, Live, Ended };
  State state(uint64_t id) const;
  // The page's own document now shown; null when none is.
  std::shared_ptr<PageDocument> page() const;

  // What the table tells its observers, after it has taken the fact.
  struct Observer {
    std::function<void(PageDocument& document)> committed;
    std::function<void(PageDocument& document)> ended;
  };
  // Adds an observer; it is told until the returned handle goes.
  [[nodiscard]] std::shared_ptr<void> observe(Observer observer);

 private:
  void end(const std::shared_ptr<PageDocument>& document);
  void tellEnded(PageDocument& document);

  std::map<uint64_t, std::shared_ptr<PageDocument>> live_;
  uint64_t lastReported_ = 0;  // the largest id reported so far
  uint64_t pageId_ = 0;
  std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace portico::container
