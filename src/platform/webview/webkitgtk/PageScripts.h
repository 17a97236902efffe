#pragma once

// What a WebKit web view hands its page's documents to run. Rule: a script handed over for a
// document runs in that document or nowhere, and a script for whatever page shows runs in the
// page's document shown when it runs, or nowhere. The page's document's scripts, and those for
// whatever page shows, are sent at the end of the loop's turn, in the order they were handed
// over: first to the answers the page's documents wait for to their messages (PageMessages), each
// of which takes only what is its document's (takeScriptsOf), then, what is left, as evaluations,
// each script for one document guarded by that document's token (page_extension::
// kDocumentTokenProperty), which the page extension defines in every document before its scripts
// run and no page script can change: a script that reaches a later document is dropped there. A
// frame's document's scripts go through the page extension (DocumentChannel), which runs them in
// that document while it shows. A delivery (deliverTo) tells whether it was taken by the answer of
// that document, or false once the document ended first (the view's end included), exactly once.
// A synchronous evaluation in the page (evaluateInPage) names the document that answered without
// asking it again: the token it reads in the same evaluation when the script is one expression,
// else the page's document known when the answer comes (the page's process says its documents'
// starts and its answers in the order they happened). No script is wrapped into an eval, which a
// page's content security policy may forbid. Scripts of a document that ended go with it. The
// synchronous evaluations of one turn of the main loop wait for the page at most the time-out in
// all (PageWaitBudget). Main thread only.

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/DelegateCallQueue.h"
#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/DocumentChannel.h"
#include "platform/webview/webkitgtk/WebKitDocuments.h"
#include "platform/webview/webkitgtk/WebKitWait.h"

namespace portico::platform {

class PageScripts {
 public:
  // What may carry scripts instead of an evaluation: the answers the page's documents wait for to
  // the messages they posted (PageMessages).
  class Replies {
   public:
    virtual ~Replies() = default;
    // Whether the open answers are to be answered by a post to the main run loop that has not
    // run yet: the scripts of the turn wait for it.
    virtual bool answerDue() const = 0;
    // Answers every open answer, each with takeScriptsOf() its document.
    virtual void answerOpen() = 0;
  };

  // The scripts of `view`, whose documents are `documents`. All are the view's and outlive this
  // object.
  PageScripts(WebKitWebView* view, DelegateCallQueue& calls, WebKitDocuments& documents,
              DocumentChannel& channel, WebProcessRecovery& recovery);
  // Tells the deliveries not answered that they did not run.
  ~PageScripts();
  PageScripts(const PageScripts&) = delete;
  PageScripts& operator=(const PageScripts&) = delete;

  // The answers that take the scripts of a turn first; none: every script goes as an evaluation.
  // `replies` outlives this object or is unset before it goes.
  void setReplies(Replies* replies) { replies_ = replies; }
  // How long the synchronous evaluations of one turn of the main loop wait for the page in all
  // (see PageWaitBudget).
  void setTimeout(std::function<std::chrono::milliseconds()> timeout) {
    timeout_ = std::move(timeout);
  }

  // ---- See WebView.
  void evaluate(std::string_view script, ScriptSyntax syntax);
  void evaluateIn(uint64_t document, std::string_view script, ScriptSyntax syntax);
  void deliverTo(uint64_t document, std::string_view script, std::function<void(bool taken)> taken);
  std::string evaluateNow(std::string_view script);
  WebView::PageAnswer evaluateInPage(std::string_view script);

  // Sends everything handed over and not yet sent (to the open answers first), so that what is
  // asked of the page next (a synchronous evaluation, a load) comes after it.
  void sendAll();
  // Sends the scripts of the turn: to the open answers first (Replies::answerOpen), the rest as
  // evaluations.
  void sendBatch();
  // The scripts waiting to be sent that run in `document` (a page's document: those handed over
  // for it and, when it is the page's document shown now, those for whatever page shows), taken
  // out of the batch in the order they were handed over, for an answer to a message that document
  // posted: the page runs them there, one by one, before anything sent afterwards. Scripts for
  // other documents stay.
  std::vector<std::string> takeScriptsOf(uint64_t document);

  // The page's document `document` runs the lists of scripts it is handed (see
  // WebView::addScriptMessageHandler): its scripts that go as evaluations go to its
  // kScriptListRunner as one list per turn, the same text every time, instead of texts of their
  // own. The page's engine keeps something of every script text it has compiled, beyond the
  // document's life; a page that makes many calls would hand it a new one with each answer.
  void runsScriptLists(uint64_t document);

  // A document ended: its scripts and its deliveries go with it (a delivery not known to have run
  // hears false).
  void documentEnded(uint64_t document);
  // The page's process ended: the scripts not yet sent go with it.
  void processEnded();

 private:
  struct Entry {
    std::string script;
    uint64_t document;  // 0: whatever page shows when it runs
    bool valid;         // known to parse
  };
  struct Delivery {
    uint64_t document;
    std::function<void(bool)> ran;
  };

  static gboolean onBatchIdle(gpointer data) noexcept;
  void add(std::string_view script, uint64_t document, ScriptSyntax syntax);
  void scheduleBatch();
  void settleReplies();
  // The texts that evaluate `entries` (scripts that do not go as lists).
  std::vector<std::string> evaluationsOf(std::vector<Entry> entries);
  // Whether the scripts for `document` go as lists (runsScriptLists).
  bool listed(uint64_t document) const;
  // Hands `scripts` to the kScriptListRunner of `document`.
  void sendList(uint64_t document, const std::vector<std::string>& scripts);
  // The condition that holds only in `document` (its token); empty when it has none to check.
  std::string guardOf(uint64_t document) const;
  bool pageBusy();
  // Whether `script` is one expression (see evaluateInPage).
  bool isExpression(std::string_view script);
  void delivered(uint64_t serial, std::optional<bool> taken);

  WebKitWebView* view_;
  DelegateCallQueue& calls_;
  WebKitDocuments& documents_;
  DocumentChannel& channel_;
  WebProcessRecovery& recovery_;
  Replies* replies_ = nullptr;
  std::function<std::chrono::milliseconds()> timeout_;
  // What the synchronous evaluations may hold the main loop for.
  PageWaitBudget waits_{[this] { return timeout_(); }};

  // Scripts handed over without waiting and not yet sent, and the idle call that sends them.
  std::vector<Entry> batch_;
  guint batchIdle_ = 0;
  // Scripts have been sent in an answer and nothing has been evaluated since. The page runs an
  // answer's scripts at its next microtask checkpoint, which is not right after the answer has
  // arrived: a script evaluated next would run first, and run that checkpoint only at its own
  // end. An empty evaluation sent before the next script runs it first (see settleReplies).
  bool repliesUnsettled_ = false;
  // The page's documents that run lists of scripts (runsScriptLists).
  std::set<uint64_t> listRunners_;
  // Deliveries whose document has not answered, by serial.
  std::map<uint64_t, Delivery> deliveries_;
  uint64_t lastDelivery_ = 0;
  // The shapes of the scripts read in the page lately: one expression or not.
  static constexpr size_t kExpressionsKept = 16;
  std::map<std::string, bool, std::less<>> expressions_;
  // The page's busy spell has been logged.
  bool busyLogged_ = false;
  // Lives as long as this object, for the completions that may outlive it.
  std::shared_ptr<PageScripts*> self_ = std::make_shared<PageScripts*>(this);
};

}  // namespace portico::platform
