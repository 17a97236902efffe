#pragma once

// What a WebKit web view hands its page's documents to run, and what the page's own document posts
// to the message handlers. Rule: a script handed over for a document runs in that document or
// nowhere. The page's document's scripts are sent to the page at the end of the loop's turn, in
// order with the scripts for whatever page shows: in the answer to the page's message when one is
// open (that answer runs in the document that posted it), else as evaluations, each script for
// one document guarded by that document's token (page_extension::kDocumentTokenProperty), which
// the page extension defines in every document before its scripts run and no page script can
// change: a script that reaches a later document is dropped there. A frame's document's scripts
// go through the page extension (DocumentChannel), which runs them in that document while it
// shows. A delivery (deliverTo) tells whether it was taken by the answer of that document, or false
// once the document ended first. A synchronous evaluation in the page (evaluateInPage) names the
// document that answered without asking it again: the token it reads in the same evaluation when
// the script is one expression, else the page's document known when the answer comes (the page's
// process says its documents' starts and its answers in the order they happened). No script is
// wrapped into an eval, which a page's content security policy may forbid. Scripts of a document
// that ended, and the answers it waited for, go with it. The synchronous evaluations of one turn of
// the main loop wait for the page at most the time-out in all (PageWaitBudget). Main thread only.

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
  // The scripts of `view`, whose documents are `documents`; `delegate` hears the page's messages.
  // All are the view's and outlive this object.
  PageScripts(WebKitWebView* view, DelegateCallQueue& calls, WebKitDocuments& documents,
              DocumentChannel& channel, WebProcessRecovery& recovery,
              const WebViewDelegate& delegate);
  // Answers every open answer empty and unregisters the message handlers.
  ~PageScripts();
  PageScripts(const PageScripts&) = delete;
  PageScripts& operator=(const PageScripts&) = delete;

  // The object whose life the posts depend on (the web view). Set once.
  void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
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
  void addMessageHandler(std::string_view name, MessageAnswer answer);

  // Sends everything handed over and not yet sent, so that what is asked of the page next (a
  // synchronous evaluation, a load) comes after it.
  void sendAll();
  // A frame's document posted `body` to the handler `name` (through the page extension).
  void frameMessage(std::string_view name, std::string_view body, uint64_t document);

  // A document ended: its scripts, its open answers and its deliveries go with it (a delivery not
  // known to have run hears false).
  void documentEnded(uint64_t document, DocumentEnd how);
  // The page's process ended: the scripts not yet sent go with it.
  void processEnded();

 private:
  struct MessageHandler {
    PageScripts* scripts;
    std::string name;
  };
  class OpenReply;
  struct Entry {
    std::string script;
    uint64_t document;  // 0: whatever page shows when it runs
    bool valid;         // known to parse
  };
  struct Delivery {
    uint64_t document;
    std::function<void(bool)> ran;
  };

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) noexcept;
  static gboolean onScriptMessageWithReply(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) noexcept;
  static gboolean onBatchIdle(gpointer data) noexcept;
  void receive(const MessageHandler& handler, JSCValue* value, WebKitScriptMessageReply* reply);
  void deliverMessage(std::string name, std::string body, uint64_t document, bool answers);
  void add(std::string_view script, uint64_t document, ScriptSyntax syntax);
  void scheduleBatch();
  void sendBatch();
  void answerAfterPosts();
  void settleReplies();
  std::vector<std::string> evaluationsOfBatch();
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
  const WebViewDelegate& delegate_;
  std::weak_ptr<void> owner_;
  std::function<std::chrono::milliseconds()> timeout_;
  // What the synchronous evaluations may hold the main loop for.
  PageWaitBudget waits_{[this] { return timeout_(); }};

  std::vector<std::unique_ptr<MessageHandler>> messageHandlers_;
  // Scripts handed over without waiting and not yet sent, and the idle call that sends them.
  std::vector<Entry> batch_;
  guint batchIdle_ = 0;
  // The answers the page waits for to the messages it posted to handlers with replies, oldest
  // first. While one is open, the scripts of the turn travel in it instead of an evaluation of
  // their own: the page runs the scripts of an answer (see WebView::addScriptMessageHandler).
  std::deque<std::unique_ptr<OpenReply>> openReplies_;
  // An answer carrying scripts has been sent and nothing has been evaluated since. The page runs
  // an answer's scripts at its next microtask checkpoint, which is not right after the answer has
  // arrived: a script evaluated next would run first, and run that checkpoint only at its own
  // end. An empty evaluation sent before the next script runs it first (see settleReplies).
  bool repliesUnsettled_ = false;
  // The open replies are answered by a post to the main run loop (see answerAfterPosts).
  bool answerPosted_ = false;
  // Deliveries whose document has not answered, by serial.
  std::map<uint64_t, Delivery> deliveries_;
  uint64_t lastDelivery_ = 0;
  // The shapes of the scripts read in the page lately: one expression or not.
  static constexpr size_t kExpressionsKept = 16;
  std::map<std::string, bool, std::less<>> expressions_;
  // The page's busy spell has been logged.
  bool busyLogged_ = false;
  // Lives as long as this object, for the completions and posts that may outlive it.
  std::shared_ptr<PageScripts*> self_ = std::make_shared<PageScripts*>(this);
};

}  // namespace portico::platform
