#pragma once

// What the documents of a WebKit web view post to the message handlers registered with it, and the
// answers they wait for. Rule: who posted is the page extension's word, never the page's and never
// what is shown when the message comes. A page's document posts with the function the extension
// defines in it before any of its scripts runs (page_extension::kPagePostFunction), which marks
// each post with the document's voucher: the view takes the document from that mark
// (WebKitDocuments::byVoucher) while the document lives. A frame's document posts through the
// extension's channel, tagged with that document (DocumentChannel). A post without the mark of a
// live document (through the handlers of a window the extension never saw, such as a frame whose
// scripts are off) is refused: it reaches nobody, an answer it waits for is answered null, and one
// log line per page document names the page's origin (WebKit does not say which window posted).
// The answer to a message carries the scripts of the document that posted it and no other's
// (PageScripts::takeScriptsOf), and goes back to that document's post function, which no window of
// another origin can reach: the answer runs in the document that posted it. It stays open until
// the delegate has heard the message and the main run loop has run what was posted to it by
// then. Main thread only.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/DelegateCallQueue.h"
#include "platform/webview/UnvouchedPosts.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/PageScripts.h"
#include "platform/webview/webkitgtk/WebKitDocuments.h"

namespace portico::platform {

class PageMessages final : public PageScripts::Replies {
 public:
  // The messages of `view`, whose documents are `documents` and whose scripts `scripts` sends;
  // `delegate` hears them. All are the view's and outlive this object. Takes the scripts' replies
  // over (PageScripts::setReplies) until it goes.
  PageMessages(WebKitWebView* view, DelegateCallQueue& calls, WebKitDocuments& documents,
               PageScripts& scripts, const WebViewDelegate& delegate);
  // Answers every open answer null and unregisters the message handlers.
  ~PageMessages() override;
  PageMessages(const PageMessages&) = delete;
  PageMessages& operator=(const PageMessages&) = delete;

  // The object whose life the posts depend on (the web view). Set once.
  void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // See WebView::addScriptMessageHandler.
  void addMessageHandler(std::string_view name, MessageAnswer answer);
  // A frame's document posted `body` to the handler `name` (through the page extension).
  void frameMessage(std::string_view name, std::string_view body, uint64_t document);

  // A document ended: the answers it waits for are answered null.
  void documentEnded(uint64_t document);
  // The page's process ended: the answers it waited for go with it.
  void processEnded();

  // ---- PageScripts::Replies.
  bool answerDue() const override { return answerPosted_; }
  void answerOpen() override;

 private:
  struct MessageHandler {
    PageMessages* messages;
    std::string name;
  };
  class OpenReply;

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) noexcept;
  static gboolean onScriptMessageWithReply(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) noexcept;
  void receive(const MessageHandler& handler, JSCValue* value, WebKitScriptMessageReply* reply);
  // The live document whose voucher marks `body`, which loses the mark; 0 when none does.
  uint64_t takeVoucher(std::string& body) const;
  void deliverMessage(std::string name, std::string body, uint64_t document, bool answers);
  void answerAfterPosts();

  WebKitWebView* view_;
  DelegateCallQueue& calls_;
  WebKitDocuments& documents_;
  PageScripts& scripts_;
  const WebViewDelegate& delegate_;
  std::weak_ptr<void> owner_;

  std::vector<std::unique_ptr<MessageHandler>> messageHandlers_;
  // The answers the page's documents wait for to the messages they posted to handlers with
  // replies, oldest first. While one is open, the scripts of the turn for its document travel in
  // it instead of an evaluation of their own: the page runs the scripts of an answer (see
  // WebView::addScriptMessageHandler).
  std::deque<std::unique_ptr<OpenReply>> openReplies_;
  // The open answers are answered by a post to the main run loop (see answerAfterPosts).
  bool answerPosted_ = false;
  UnvouchedPosts refused_;
  // Lives as long as this object, for the posts that may outlive it.
  std::shared_ptr<PageMessages*> self_ = std::make_shared<PageMessages*>(this);
};

}  // namespace portico::platform
