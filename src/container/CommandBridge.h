#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/InvokedUrlCommand.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {
class WebView;
}

namespace portico::container {

class PageDocument;
class PageDocuments;

// The message handler pages post their command queue to (window.webkit.messageHandlers.portico),
// where the web view offers one; the "portico:" navigation works everywhere.
inline constexpr const char* kCommandQueueMessageHandler = "portico";
// The same for pages that run the scripts the web view answers a message with
// (platform::MessageAnswer::Scripts): the answers to the calls come back with the post.
inline constexpr const char* kCommandQueueAnsweringHandler = "porticoAnswering";

// What the container evaluates to read the page's queue: the calls the page keeps, numbered,
// without taking them (a read the container gives up waiting for must leave them there). A page
// whose bridge script is older than the numbering is read as it was, by emptying its queue.
inline constexpr const char* kReadQueueScript =
    "Portico.readQueuedCommands ? Portico.readQueuedCommands() "
    ": Portico.getAndClearQueuedCommands()";
// What tells a document that the container has taken its calls up to a number: the script's
// text followed by the number and ")".
inline constexpr const char* kQueueTakenScriptHead = "Portico.queuedCommandsTaken(";

// What the page's calls fail with when their document is refused the bridge: the error a frame
// without a bridge gives its own calls (the bridge script's text).
inline constexpr const char* kNoBridgeMessage = "Portico: this frame has no bridge";

// How much one slice of a command-queue drain does at most, and how much of the calls of
// documents the table has not heard of yet the bridge holds while they wait.
struct DrainLimits {
  size_t commands = 1000;
  platform::Duration time = std::chrono::milliseconds(50);
  // At most this many calls, from queue texts of at most this many bytes in all, wait for their
  // documents' reports; the calls of a queue that would pass either are dropped, logged.
  size_t awaitedCalls = 10000;
  size_t awaitedBytes = size_t{16} << 20;
};

// The native end of the command bridge: reads the page's command queue out of the web view,
// decodes it with the container's JSON codec and hands each call to `execute` (the container's
// PorticoDelegate::execute, which finds the plug-in and calls the action). Holds no plug-in and
// no page state beyond the drain that runs and the numbers of the calls it has taken. Main thread
// only.
//
// A drain runs in slices: one slice runs at most DrainLimits::commands entries or for
// DrainLimits::time, then the rest waits for the next turn of the loop, so that window events,
// timers and termination get their turn even when a page refills its queue forever. The page's
// "Portico.commandQueueFlushing" stays true from the first slice until the queue is empty.
//
// The page keeps its calls until the bridge has taken them: a read of the queue (kReadQueueScript)
// leaves them with the page, and the bridge tells the document which calls it took
// (kQueueTakenScriptHead, a script it does not wait for) before it reads again and before the
// flag's end. A read the web view gives up on (the page is busy, or answers after
// WebView::kScriptTimeout) takes nothing, and the page, finding calls still kept when the flag
// ends, signals again. A queue the page posts is taken with the post. The page numbers its calls,
// and the bridge takes each number of a document once, whichever way the call reached it: no
// call runs twice.
//
// Whether the document a queue comes from may call the plug-ins at all is the container's to
// decide (BridgeOriginRule), through Admit, once for each document, when its first calls' turn
// comes (the document that answered a read is known only then); the answer holds for the
// document's life, so that a refusal is logged once per document. A refused document's calls reach
// no plug-in: each is failed at once in that document with kNoBridgeMessage (status 9), as a frame
// without a bridge fails its own, and taken like any other, so that the document keeps none of
// them.
//
// Every call is bound to the document that queued it (see PageCallbackId.h and
// InvokedUrlCommand::document): a queue read from the page, to the document the web view says
// answered the read (a document may commit while the read waits for the page); a queue a document
// posted, to that document (the web view tags every message with its document), whose calls are
// answered in that document. Nothing in the call decides it: a call whose callback id is not a
// text is refused (decodeCommandQueue). Calls decoded and run later, in another slice, keep their
// document. With the table of documents (setDocuments), a call runs only in its document's life:
// the calls of a document the table has not heard of yet (its commit is reported after the wait
// that read them) wait apart, in order, until it is reported, so that the end of the document
// before it reaches the plug-ins first; the calls of every other document go on meanwhile. What
// waits is bounded (DrainLimits) and waits at most kMaxWaitForDocument. The calls of a document
// that has ended are dropped before any plug-in runs, with one log line per queue.
class CommandBridge {
 public:
  // Runs one call; true when an action was called. Unknown services and actions are the
  // callee's to log.
  using Execute = std::function<bool(const InvokedUrlCommand& command)>;
  // A plug-in action as the bridge calls it.
  using Action = std::function<void(base::Array& arguments, base::Dictionary& options)>;
  // Whether the live document `document` may call the plug-ins at all; a refusal is the
  // function's to log. Asked once per document.
  using Admit = std::function<bool(const PageDocument& document)>;

  // Longest the calls of a document wait for the table to hear of it (a view reports a commit
  // after the wait it happened in, well within this): past it, they are dropped, logged. The calls
  // of other documents never wait for it.
  static constexpr platform::Duration kMaxWaitForDocument = std::chrono::seconds(10);

  explicit CommandBridge(Execute execute, DrainLimits limits = {})
      : execute_(std::move(execute)), limits_(limits) {}
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // Runs the calls in the lives of the documents of `documents` (see above), which the bridge
  // observes from now on; `admit`, when given, decides which documents may call. Without a table
  // every call runs.
  void setDocuments(std::shared_ptr<PageDocuments> documents, Admit admit = {});

  // Drains the queue of `webView` until the page gives no more calls, with
  // "Portico.commandQueueFlushing" true on the page exactly while the drain runs; the slices after
  // the first run from `loop`. A drain asked for while one runs (an action that makes the page
  // navigate to "portico:" again, or a signal between slices) is left to the running one, which
  // then reads the page's queue too.
  void flushCommandQueue(const std::shared_ptr<platform::WebView>& webView,
                         const std::shared_ptr<platform::RunLoop>& loop);
  // Runs one batch of queued calls, read from the page and taken at once; returns the number of
  // calls read (0 when the page returned nothing usable). Calls of a document the table has not
  // heard of yet are not taken: the page keeps them for the next drain (a bridge script older
  // than the numbering has lost them; they are dropped, logged). Calls of a document whose earlier
  // calls still wait for its report wait behind them.
  size_t executeQueuedCommands(platform::WebView& webView);
  // Runs the calls of a queue the document `document` posted to the message handler
  // kCommandQueueMessageHandler or kCommandQueueAnsweringHandler (the queue's JSON text, as
  // the bridge script writes it), with the flag set on the page as in a drain, in slices as a
  // drain; nothing is read back from the page. A queue posted while a drain runs is run by that
  // drain, before it ends.
  void receiveCommandQueue(const std::shared_ptr<platform::WebView>& webView,
                           const std::shared_ptr<platform::RunLoop>& loop,
                           std::string_view queueText, uint64_t document);
  // True while a drain runs.
  bool isDraining() const { return draining_; }
  // The number of calls waiting for their documents' reports.
  size_t callsAwaitingDocuments() const { return awaitedCalls_; }
  // The number of queued calls taken so far (run, dropped, or logged as unusable).
  uint64_t callsTaken() const { return callsTaken_; }

  // Calls `action` of the plug-in behind `serviceName`; an exception it raises is logged and ends
  // only that call.
  static void callAction(const std::string& serviceName, const std::string& actionName,
                         Action action, base::Array& arguments, base::Dictionary& options);

 private:
  // One call taken, with the document it is bound to (none: the container's own, or a bridge
  // without a table) and the queue text it came in.
  struct Pending {
    QueuedCommand entry;
    std::optional<uint64_t> document;
    uint64_t queue = 0;
  };
  // What becomes of the first call waiting.
  enum class Turn { Run, Drop, Refuse };
  // The calls of one document the table has not heard of yet, in order, since when they wait, and
  // the bytes of the queue texts they came in.
  struct Awaited {
    platform::TimePoint since;
    std::deque<Pending> calls;
    size_t bytes = 0;
  };

  // Starts a drain unless one runs.
  void startDrain(const std::shared_ptr<platform::WebView>& webView,
                  const std::shared_ptr<platform::RunLoop>& loop);
  // Runs one slice of the drain; ends it when nothing is left, else schedules the next slice (or
  // waits for a document's report).
  void runSlice(const std::shared_ptr<platform::WebView>& webView,
                const std::shared_ptr<platform::RunLoop>& loop);
  // Schedules the next slice on the loop's next turn.
  void postSlice(const std::shared_ptr<platform::WebView>& webView,
                 const std::shared_ptr<platform::RunLoop>& loop);
  // Runs the next slice now; ends the drain when the view or the loop has gone.
  void goOn(const std::weak_ptr<platform::WebView>& webView,
            const std::weak_ptr<platform::RunLoop>& loop);
  // Fills pending_ from the posted queues, else (when the drain reads the page) from the page;
  // false when no call is left anywhere.
  bool refill(platform::WebView& webView);
  // Takes the calls of one queue text of the document `document` (none: unbound) into pending_,
  // or, while that document's calls wait for its report, into awaited_; leaves out those taken
  // before and logs what cannot run; returns the number taken.
  size_t take(std::string_view queueText, std::optional<uint64_t> document);
  // Whether the calls of `document` wait for its report now.
  bool awaits(uint64_t document) const;
  // Sets `calls`, of a queue text of `bytes` bytes, aside until the table hears of `document`,
  // within the limits; false when they are dropped.
  bool hold(uint64_t document, std::vector<Pending> calls, size_t bytes);
  // Reads the page's queue: the text and the document the web view says answered.
  struct QueueRead {
    std::string text;
    uint64_t document;
  };
  QueueRead readQueue(platform::WebView& webView);
  // Takes the calls of a read (see take()) and notes what the document is to be told.
  size_t takeRead(const QueueRead& read);
  // Tells each document read from which calls the bridge took since it last told it.
  void sendTaken(platform::WebView& webView);
  // What becomes of `call` now, logging a drop once per queue.
  Turn turnOf(const Pending& call);
  // Runs one decoded entry; a skipped one is logged and, when its callback id could be read,
  // answered in `webView` with an error (status 8, the reason as message).
  void run(const QueuedCommand& entry, platform::WebView& webView);
  // Fails the call of `entry` in its document with kNoBridgeMessage.
  static void refuse(const QueuedCommand& entry, platform::WebView& webView);
  // Runs or drops `call` as its turn says.
  void settle(const Pending& call, Turn turn, platform::WebView& webView);
  // The table heard of a document: the calls of the documents it has heard of come back, on the
  // loop's next turn.
  void documentReported();
  // Hands the calls of every document the table has heard of back to the drain (starting one when
  // none runs), before those taken since.
  void releaseReported();
  // Arms the limit of the longest wait (none when nothing waits).
  void armWaitLimit();
  // Drops the calls whose documents the view did not report within kMaxWaitForDocument.
  void waitExpired();
  void documentEnded(uint64_t document);
  void endDrain(platform::WebView* webView);

  Execute execute_;
  DrainLimits limits_;
  std::shared_ptr<PageDocuments> documents_;
  Admit admit_;
  std::shared_ptr<void> documentsObserver_;
  bool draining_ = false;
  uint64_t callsTaken_ = 0;
  bool readsPage_ = false;  // the running drain reads the page's queue
  struct ReceivedQueue {
    std::string text;
    uint64_t document;  // the document that posted it
  };
  std::deque<ReceivedQueue> receivedQueues_;  // posted queues not yet taken
  std::deque<Pending> pending_;               // calls taken and not yet run
  uint64_t lastQueue_ = 0;                    // the serial of the last queue text taken
  uint64_t loggedQueue_ = 0;                  // the last queue whose drop was logged
  // By document: the largest call number taken, and the one the document was not told of yet.
  std::map<uint64_t, uint64_t> takenThrough_;
  std::map<uint64_t, uint64_t> untold_;
  // Whether each live document asked about may call: asked once per document, forgotten at its
  // end (a document's origin and address never change).
  std::map<uint64_t, bool> admitted_;
  // The calls waiting for their documents' reports, by document, and how much they hold.
  std::map<uint64_t, Awaited> awaited_;
  size_t awaitedCalls_ = 0;
  size_t awaitedBytes_ = 0;
  // The view and loop of the last drain, where the calls that waited run.
  std::weak_ptr<platform::WebView> view_;
  std::weak_ptr<platform::RunLoop> loop_;
  bool releasePosted_ = false;
  std::unique_ptr<platform::Timer> waitLimit_;
  platform::WeakFactory<CommandBridge> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::container
