#include "platform/webview/webkitgtk/PageMessages.h"

#include <exception>
#include <utility>

#include "base/Log.h"
#include "platform/runloop/RunLoop.h"
#include "platform/webview/webkitgtk/JavaScriptText.h"
#include "platform/webview/webkitgtk/PageExtensionProtocol.h"

namespace portico::platform {

// The answer a page waits for to one message it posted to a handler registered with replies, with
// the script context the message came in (the answer's values are made in it) and the document
// that posted it (0: none it could be credited to).
class PageMessages::OpenReply {
 public:
  OpenReply(WebKitScriptMessageReply* reply, JSCContext* context, uint64_t document)
      : document(document),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~OpenReply() {
    if (reply_ != nullptr) answer({});
  }
  OpenReply(const OpenReply&) = delete;
  OpenReply& operator=(const OpenReply&) = delete;

  // Answers the message with `scripts`: the JSON text of the array of their texts
  // (scriptListText), null when there are none. One text costs the page one value to take in,
  // where an array of texts would cost it one each.
  void answer(const std::vector<std::string>& scripts) {
    const std::string list = scriptListText(scripts);
    JSCValue* value = nullptr;
    if (list.empty()) {
      value = jsc_value_new_null(context_);
    } else {
      // Read once, while `list` lives: the value holds a copy.
      GBytes* bytes = g_bytes_new_static(list.data(), list.size());
      value = jsc_value_new_string_from_bytes(context_, bytes);
      g_bytes_unref(bytes);
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
    g_object_unref(context_);
  }

  const uint64_t document;

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

PageMessages::PageMessages(WebKitWebView* view, DelegateCallQueue& calls,
                           WebKitDocuments& documents, PageScripts& scripts,
                           const WebViewDelegate& delegate)
    : view_(view), calls_(calls), documents_(documents), scripts_(scripts), delegate_(delegate) {
  scripts_.setReplies(this);
}

PageMessages::~PageMessages() {
  scripts_.setReplies(nullptr);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  for (const auto& handler : messageHandlers_) {
    g_signal_handlers_disconnect_by_data(manager, handler.get());
    webkit_user_content_manager_unregister_script_message_handler(manager, handler->name.c_str());
  }
  openReplies_.clear();
}

void PageMessages::addMessageHandler(std::string_view name, MessageAnswer answer) {
  for (const auto& handler : messageHandlers_) {
    if (handler->name == name) return;
  }
  auto handler = std::make_unique<MessageHandler>(MessageHandler{this, std::string(name)});
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  // The signal is connected first, so that no message is missed (WebKit's advice).
  gulong connection = 0;
  gboolean registered = FALSE;
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  if (answer == MessageAnswer::Scripts) {
    // Every message is answered; the page's post returns the promise of the answer.
    std::string signal = "script-message-with-reply-received::" + handler->name;
    connection =
        g_signal_connect(manager, signal.c_str(),
                         G_CALLBACK(&PageMessages::onScriptMessageWithReply), handler.get());
    registered = webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, handler->name.c_str(), nullptr);
  }
#else
  (void)answer;  // scripts go as evaluations, and the page's answers are empty
#endif
  if (connection == 0) {
    std::string signal = "script-message-received::" + handler->name;
    connection = g_signal_connect(manager, signal.c_str(),
                                  G_CALLBACK(&PageMessages::onScriptMessage), handler.get());
    registered =
        webkit_user_content_manager_register_script_message_handler(manager, handler->name.c_str());
  }
  if (!registered) {
    g_signal_handler_disconnect(manager, connection);
    base::log("WebView: the script message handler " + handler->name + " could not be registered");
    return;
  }
  messageHandlers_.push_back(std::move(handler));
}

void PageMessages::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer data) noexcept {
  auto* handler = static_cast<MessageHandler*>(data);
  try {
    handler->messages->receive(*handler, webkit_javascript_result_get_js_value(result), nullptr);
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a script message was lost: ") + e.what());
  }
}

gboolean PageMessages::onScriptMessageWithReply(WebKitUserContentManager*, JSCValue* value,
                                                WebKitScriptMessageReply* reply,
                                                gpointer data) noexcept {
  auto* handler = static_cast<MessageHandler*>(data);
  try {
    handler->messages->receive(*handler, value, reply);
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a script message was lost: ") + e.what());
  }
  // Answered here, or later by this view (at the latest when it goes): WebKit keeps the reply.
  return TRUE;
}

void PageMessages::receive(const MessageHandler& handler, JSCValue* value,
                           WebKitScriptMessageReply* reply) {
  if (reply != nullptr && value == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "no message");
    reply = nullptr;
  }
  char* text = value != nullptr ? jsc_value_to_string(value) : nullptr;
  std::string body = text != nullptr ? text : "";
  g_free(text);
  // The page's process says its documents' starts and its messages in the order they happened:
  // the document the mark names has been told of by now.
  documents_.settle();
  const uint64_t document = takeVoucher(body);
  // A refused message is answered null at once: nothing of any document's reaches its poster.
  auto open = reply != nullptr
                  ? std::make_unique<OpenReply>(reply, jsc_value_get_context(value), document)
                  : nullptr;
  if (document == 0) {
    const uint64_t page = documents_.pageDocument();
    refused_.refused(handler.name, page, documents_.originOf(page));
    return;
  }
  if (open) {
    // A document that posts for an answer runs the lists of scripts it is handed.
    scripts_.runsScriptLists(document);
    openReplies_.push_back(std::move(open));
  }
  deliverMessage(handler.name, std::move(body), document, reply != nullptr);
}

uint64_t PageMessages::takeVoucher(std::string& body) const {
  constexpr size_t length = page_extension::kVoucherLength;
  if (body.size() <= length || body[length] != page_extension::kVoucherSeparator) return 0;
  const uint64_t document = documents_.byVoucher(std::string_view(body).substr(0, length));
  if (document != 0) body.erase(0, length + 1);
  return document;
}

void PageMessages::frameMessage(std::string_view name, std::string_view body, uint64_t document) {
  // Only to the handlers offered. Frames' messages are never answered with scripts: their
  // answers go to their document through the page extension.
  for (const auto& offered : messageHandlers_) {
    if (offered->name == name) {
      deliverMessage(offered->name, std::string(body), document, false);
      return;
    }
  }
}

void PageMessages::deliverMessage(std::string name, std::string body, uint64_t document,
                                  bool answers) {
  calls_.deliver([this, name = std::move(name), body = std::move(body), document, answers] {
    // A message of a document that has ended since reaches nobody.
    if (!documents_.live(document)) return;
    DelegateCallQueue::call(delegate_.didReceiveScriptMessage, std::string_view(name),
                            std::string_view(body), document);
    if (answers) answerAfterPosts();
  });
}

void PageMessages::answerAfterPosts() {
  // The work the delegate started while it heard the page's message and left for the loop (a
  // plug-in that answers a call on the loop's next turn) writes its scripts into the answer, where
  // they cost the page nothing more than the answer itself. Without a main run loop they are
  // answered at once.
  RunLoop* loop = RunLoop::main();
  if (loop == nullptr) {
    scripts_.sendBatch();
    return;
  }
  if (answerPosted_) return;
  answerPosted_ = true;
  loop->post([self = std::weak_ptr<PageMessages*>(self_), owner = owner_] {
    std::shared_ptr<void> keep = owner.lock();
    std::shared_ptr<PageMessages*> messages = self.lock();
    if (keep && messages && (*messages)->answerPosted_) (*messages)->scripts_.sendBatch();
  });
}

void PageMessages::answerOpen() {
  answerPosted_ = false;
  std::deque<std::unique_ptr<OpenReply>> replies = std::move(openReplies_);
  openReplies_.clear();
  // Each answer takes its own document's scripts: the first of a document carries them, and the
  // page runs its answers in the order they came. A document that has ended takes none.
  for (const std::unique_ptr<OpenReply>& reply : replies) {
    reply->answer(scripts_.takeScriptsOf(reply->document));
  }
}

void PageMessages::documentEnded(uint64_t document) {
  std::erase_if(openReplies_, [document](const std::unique_ptr<OpenReply>& reply) {
    return reply->document == document;
  });
}

void PageMessages::processEnded() {
  // The answers the page waited for go with it (answered null, to nobody).
  openReplies_.clear();
  answerPosted_ = false;
}

}  // namespace portico::platform
