#include "platform/webview/webkitgtk/PageScripts.h"

#include <cassert>
#include <charconv>
#include <exception>
#include <optional>
#include <utility>

#include "base/Log.h"
#include "platform/runloop/RunLoop.h"
#include "platform/webview/webkitgtk/JavaScriptText.h"
#include "platform/webview/webkitgtk/PageExtensionProtocol.h"
#include "platform/webview/webkitgtk/WebKitPending.h"
#include "platform/webview/webkitgtk/WebKitWait.h"

namespace portico::platform {
namespace {

// Whether `text` parses as a script. One context of its own for the process, only for syntax
// checks; it is never destroyed (tearing a JavaScript machine down costs more than keeping it, and
// nothing needs it gone).
bool parses(const std::string& text) {
  static JSCContext* const checker = jsc_context_new();
  JSCException* exception = nullptr;
  JSCCheckSyntaxResult result =
      jsc_context_check_syntax(checker, text.data(), static_cast<gssize>(text.size()),
                               JSC_CHECK_SYNTAX_MODE_SCRIPT, nullptr, 1, &exception);
  if (exception != nullptr) g_object_unref(exception);
  return result == JSC_CHECK_SYNTAX_RESULT_SUCCESS;
}

// Hands `text` to the page without waiting for it.
void evaluateUnwaited(WebKitWebView* view, const std::string& text) {
  webkit_web_view_evaluate_javascript(view, text.data(), static_cast<gssize>(text.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// `value` as text: empty for undefined and null.
std::string textOf(JSCValue* value) {
  if (value == nullptr || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return {};
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
  return text ? std::string(text.get()) : std::string();
}

// The script's result as text: empty for undefined, null and failures.
std::string finishScript(GObject* object, GAsyncResult* result, GError** error) {
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, error);
  if (value == nullptr) return {};
  GObjectPtr<JSCValue> owned(value);
  return textOf(value);
}

// Whether the document ran a delivered script (see deliverTo): true, false, or no answer.
std::optional<bool> finishDelivery(GObject* object, GAsyncResult* result, GError** error) {
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, error);
  if (value == nullptr) return std::nullopt;
  GObjectPtr<JSCValue> owned(value);
  if (!jsc_value_is_boolean(value)) return std::nullopt;
  return jsc_value_to_boolean(value) != FALSE;
}

std::optional<uint64_t> parseId(const std::string& text) {
  uint64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

}  // namespace

// The answer a page waits for to one message it posted to a handler registered with replies, with
// the script context the message came in (the answer's values are made in it) and the document
// that posted it.
class PageScripts::OpenReply {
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

  // Answers the message with `scripts` (an array of their texts; null when there are none).
  // Several go as the one script that runs them (kScriptListHead): WebKit passes each value of
  // an answer on its own, at a cost that a list of answers to many calls would multiply. A text
  // that is not UTF-8 is no script a page could run: it is left out of a list.
  void answer(std::vector<std::string> scripts) {
    if (scripts.size() > 1) {
      std::erase_if(scripts, [](const std::string& script) {
        return g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr) == FALSE;
      });
      if (scripts.size() > 1) scripts = {scriptListText(scripts)};
    }
    JSCValue* value = nullptr;
    if (scripts.empty()) {
      value = jsc_value_new_null(context_);
    } else {
      value = jsc_value_new_array(context_, G_TYPE_NONE);
      for (size_t i = 0; i < scripts.size(); ++i) {
        GBytes* bytes = g_bytes_new(scripts[i].data(), scripts[i].size());
        JSCValue* text = jsc_value_new_string_from_bytes(context_, bytes);
        g_bytes_unref(bytes);
        jsc_value_object_set_property_at_index(value, static_cast<guint>(i), text);
        g_object_unref(text);
      }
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

PageScripts::PageScripts(WebKitWebView* view, DelegateCallQueue& calls, WebKitDocuments& documents,
                         DocumentChannel& channel, WebProcessRecovery& recovery,
                         const WebViewDelegate& delegate)
    : view_(view),
      calls_(calls),
      documents_(documents),
      channel_(channel),
      recovery_(recovery),
      delegate_(delegate),
      timeout_([] { return WebView::kScriptTimeout; }) {}

PageScripts::~PageScripts() {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
  for (const auto& handler : messageHandlers_) {
    g_signal_handlers_disconnect_by_data(manager, handler.get());
    webkit_user_content_manager_unregister_script_message_handler(manager, handler->name.c_str());
  }
  if (batchIdle_ != 0) g_source_remove(batchIdle_);
  openReplies_.clear();
  // The view goes: what was delivered and not answered did not run (heard on the main loop, as
  // the view can no longer make the call).
  if (RunLoop* loop = RunLoop::main()) {
    for (auto& [serial, delivery] : deliveries_) {
      loop->post([ran = std::move(delivery.ran)] { ran(false); });
    }
  }
}

// ---- Scripts.

void PageScripts::add(std::string_view script, uint64_t document, ScriptSyntax syntax) {
  // Debug builds hold the callers to their word.
  assert(syntax == ScriptSyntax::Unchecked || parses(std::string(script)));
  batch_.push_back({std::string(script), document, syntax == ScriptSyntax::Valid});
  scheduleBatch();
}

void PageScripts::evaluate(std::string_view script, ScriptSyntax syntax) {
  // Evaluations travel to the web process in one ordered stream. The scripts of one turn go
  // together, sent before anything else is asked of the page: at the end of the turn (in the
  // answer to the page's message when one is open), or before a synchronous evaluation or a
  // load. While no page shows (its process has ended), there is none to run them.
  if (recovery_.pageGone()) return;
  add(script, 0, syntax);
}

void PageScripts::evaluateIn(uint64_t document, std::string_view script, ScriptSyntax syntax) {
  if (!documents_.live(document)) return;
  if (document == documents_.pageDocument()) {
    add(script, document, syntax);
    return;
  }
  // A frame's document: the page extension runs it there while it shows.
  if (std::optional<uint64_t> extension = documents_.extensionId(document)) {
    channel_.sendScript(*extension, script);
  }
}

std::string PageScripts::guardOf(uint64_t document) const {
  std::optional<uint64_t> extension = documents_.extensionId(document);
  if (!extension) return {};
  return std::string("document.") + page_extension::kDocumentTokenProperty + " === \"" +
         std::to_string(*extension) + "\"";
}

std::vector<std::string> PageScripts::evaluationsOfBatch() {
  std::vector<Entry> entries = std::move(batch_);
  batch_.clear();
  // The scripts for a document that has ended go with it; each other one keeps the condition that
  // holds only in its document (none for a script for whatever page shows).
  std::vector<std::pair<Entry*, std::string>> kept;
  bool allValid = true;
  size_t size = 16;
  for (Entry& entry : entries) {
    if (entry.document != 0 && !documents_.live(entry.document)) continue;
    std::string guard = entry.document != 0 ? guardOf(entry.document) : std::string();
    allValid = allValid && entry.valid;
    size += entry.script.size() + guard.size() + 40;
    kept.emplace_back(&entry, std::move(guard));
  }
  std::vector<std::string> texts;
  if (kept.empty()) return texts;
  if (kept.size() == 1 && kept.front().second.empty()) {
    texts.push_back(std::move(kept.front().first->script));
    return texts;
  }
  // One text, each script in its own block so that an exception in one stops no other, and a run
  // of scripts for one document under one check of its token.
  std::string text;
  text.reserve(size);
  const std::string* open = nullptr;
  for (const auto& [entry, guard] : kept) {
    if (open != nullptr && *open != guard) {
      text += "}\n";
      open = nullptr;
    }
    if (open == nullptr && !guard.empty()) {
      text += "if (" + guard + ") {\n";
      open = &guard;
    }
    text += "try {\n";
    text += entry->script;
    text += "\n} catch (e) {}\n";
  }
  if (open != nullptr) text += "}\n";
  text += "void 0;";
  // A text with a script that does not parse is sent script by script instead, so a bad script
  // fails alone, as it would unbatched. Scripts known to parse are sent unchecked: the check
  // costs more than the rest of a bridge round trip on this side.
  if (allValid || parses(text)) {
    texts.push_back(std::move(text));
    return texts;
  }
  for (auto& [entry, guard] : kept) {
    texts.push_back(guard.empty() ? std::move(entry->script)
                                  : "if (" + guard + ") {\n" + entry->script + "\n}");
  }
  return texts;
}

void PageScripts::sendBatch() {
  if (batchIdle_ != 0) g_source_remove(batchIdle_);
  batchIdle_ = 0;
  answerPosted_ = false;
  // The answers to a document that has ended since are answered empty, to nobody.
  while (!openReplies_.empty() && !documents_.live(openReplies_.front()->document)) {
    openReplies_.pop_front();
  }
  if (!openReplies_.empty()) {
    std::deque<std::unique_ptr<OpenReply>> replies = std::move(openReplies_);
    openReplies_.clear();
    // The open answers are the page's document's, which is the only document the batch holds
    // scripts for: they all run there. The page runs an answer's scripts one by one: they need
    // neither a check nor a text of their own, and a script the page has run before (the flags
    // of the bridge) is found in its engine's cache of compiled scripts.
    std::vector<std::string> scripts;
    scripts.reserve(batch_.size());
    for (Entry& entry : batch_) {
      if (entry.document == 0 || documents_.live(entry.document)) {
        scripts.push_back(std::move(entry.script));
      }
    }
    batch_.clear();
    if (!scripts.empty()) repliesUnsettled_ = true;
    // The first answer carries the scripts; the page runs its answers in the order they came.
    replies.front()->answer(std::move(scripts));
    return;
  }
  if (batch_.empty()) return;
  std::vector<std::string> texts = evaluationsOfBatch();
  settleReplies();
  for (const std::string& text : texts) evaluateUnwaited(view_, text);
}

void PageScripts::answerAfterPosts() {
  // The work the delegate started while it heard the page's message and left for the loop (a
  // plug-in that answers a call on the loop's next turn) writes its scripts into the answer, where
  // they cost the page nothing more than the answer itself. Without a main run loop they are
  // answered at once.
  RunLoop* loop = RunLoop::main();
  if (loop == nullptr) {
    sendBatch();
    return;
  }
  if (answerPosted_) return;
  answerPosted_ = true;
  loop->post([self = std::weak_ptr<PageScripts*>(self_), owner = owner_] {
    std::shared_ptr<void> keep = owner.lock();
    std::shared_ptr<PageScripts*> scripts = self.lock();
    if (keep && scripts && (*scripts)->answerPosted_) (*scripts)->sendBatch();
  });
}

void PageScripts::sendAll() {
  sendBatch();
  settleReplies();
}

void PageScripts::settleReplies() {
  if (!repliesUnsettled_) return;
  repliesUnsettled_ = false;
  evaluateUnwaited(view_, "void 0");
}

void PageScripts::scheduleBatch() {
  if (batchIdle_ == 0) {
    batchIdle_ = g_idle_add_full(G_PRIORITY_HIGH, &PageScripts::onBatchIdle, this, nullptr);
  }
}

gboolean PageScripts::onBatchIdle(gpointer data) noexcept {
  auto* scripts = static_cast<PageScripts*>(data);
  scripts->batchIdle_ = 0;
  // The open answer takes the scripts once the posts before it have run.
  if (scripts->answerPosted_) return G_SOURCE_REMOVE;
  try {
    scripts->sendBatch();
  } catch (const std::exception& e) {
    base::log(std::string("WebView: scripts for the page were lost: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

// ---- Deliveries.

void PageScripts::deliverTo(uint64_t document, std::string_view script,
                            std::function<void(bool)> ran) {
  if (!documents_.live(document)) {
    calls_.deliverLater([ran = std::move(ran)] { ran(false); });
    return;
  }
  const uint64_t serial = ++lastDelivery_;
  deliveries_[serial] = {document, std::move(ran)};
  auto done = [self = std::weak_ptr<PageScripts*>(self_), serial](std::optional<bool> answer) {
    if (std::shared_ptr<PageScripts*> scripts = self.lock()) (*scripts)->delivered(serial, answer);
  };
  if (document != documents_.pageDocument()) {
    std::optional<uint64_t> extension = documents_.extensionId(document);
    if (extension) {
      channel_.deliver(*extension, script, std::move(done));
    } else {
      done(false);  // a frame the extension did not tell of has no way in
    }
    return;
  }
  // A text that does not parse can run nowhere: it counts as run, as one that throws does.
  if (!parses(std::string(script))) {
    done(true);
    return;
  }
  // After everything handed over before it; a page's content security policy may forbid eval,
  // so the script is written into the text that checks the document's token.
  sendAll();
  const std::string guard = guardOf(document);
  std::string text = "if (" + (guard.empty() ? std::string("true") : guard) + ") {\ntry {\n";
  text += script;
  text += "\n} catch (e) {}\ntrue;\n} else {\nfalse;\n}";
  using Done = DocumentChannel::DeliveryDone;
  webkit_web_view_evaluate_javascript(
      view_, text.data(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        std::optional<bool> ran = finishDelivery(object, result, &error);
        if (error != nullptr) g_error_free(error);
        DocumentChannel::tell(*done, ran);
      },
      new Done(std::move(done)));
}

void PageScripts::delivered(uint64_t serial, std::optional<bool> ran) {
  auto found = deliveries_.find(serial);
  if (found == deliveries_.end()) return;  // its document ended first
  if (ran == true) {
    calls_.deliverLater([ran = std::move(found->second.ran)] { ran(true); });
    deliveries_.erase(found);
    return;
  }
  // Not run there: it hears false with its document's end. The page's process says that end
  // before this answer, so it has come by now, unless the answer was lost.
  if (documents_.live(found->second.document)) return;
  calls_.deliverLater([ran = std::move(found->second.ran)] { ran(false); });
  deliveries_.erase(found);
}

void PageScripts::documentEnded(uint64_t document, DocumentEnd how) {
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    if (it->second.document != document) {
      ++it;
      continue;
    }
    std::function<void(bool)> ran = std::move(it->second.ran);
    it = deliveries_.erase(it);
    if (how != DocumentEnd::ViewGone) {
      calls_.deliverLater([ran = std::move(ran)] { ran(false); });
    } else if (RunLoop* loop = RunLoop::main()) {
      // The view's calls go with it: heard on the main loop's next turn all the same.
      loop->post([ran = std::move(ran)] { ran(false); });
    }
  }
  std::erase_if(batch_, [document](const Entry& entry) { return entry.document == document; });
  std::erase_if(openReplies_, [document](const std::unique_ptr<OpenReply>& reply) {
    return reply->document == document;
  });
}

void PageScripts::processEnded() {
  // Scripts not yet sent and the answers the page waited for go with it. (An answer still open
  // is answered empty, to nobody.)
  if (batchIdle_ != 0) g_source_remove(batchIdle_);
  batchIdle_ = 0;
  batch_.clear();
  openReplies_.clear();
  answerPosted_ = false;
  repliesUnsettled_ = false;
}

// ---- Synchronous evaluations.

bool PageScripts::pageBusy() {
  if (webkit_web_view_get_is_web_process_responsive(view_)) {
    busyLogged_ = false;
    return false;
  }
  if (!busyLogged_) {
    busyLogged_ = true;
    base::log("WebView: the page is busy; scripts that wait for its answer are not run");
  }
  return true;
}

std::string PageScripts::evaluateNow(std::string_view script) {
  // No page: its process has ended and no new one shows yet. A busy page is not waited for, nor
  // given the script: the main loop serves the user, and a script whose answer nobody reads would
  // act on the page too late (a queue read and emptied).
  if (recovery_.pageGone() || pageBusy()) return {};
  sendAll();
  auto evaluation = std::make_shared<Pending<std::string>>();
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      &completePending<std::string, finishScript>, pendingData(evaluation));
  const WebKitDocuments::Source process = documents_.application();
  bool done = waitForWebKit(
      calls_, [&] { return evaluation->done; }, [&] { return !documents_.holds(process); },
      timeout_());
  if (!done) {
    // The script stays with the page, which runs it when it can.
    base::log("WebView: a script got no answer from the page");
    return {};
  }
  return std::move(evaluation->value);
}

WebView::PageAnswer PageScripts::evaluateInPage(std::string_view script) {
  if (recovery_.pageGone() || pageBusy()) return {};
  sendAll();
  // The answer says which document gave it, without a second question. A script that is one
  // expression reads the document's token in the same evaluation; for any other it is the page's
  // document the view knows as the answer comes: the page's process tells its documents' starts
  // and the evaluation's answer in the order they happened. (No script is wrapped into an eval: a
  // page's content security policy may forbid it.)
  const bool tokened = isExpression(script);
  const std::string text = tokened ? std::string("[document.") +
                                         page_extension::kDocumentTokenProperty + ", (" +
                                         std::string(script) + "\n)]"
                                   : std::string(script);
  struct Answer {
    bool done = false;
    bool answered = false;
    std::string token;
    std::string text;
    uint64_t shown = 0;  // the page's document when the answer came
  };
  struct Completion {
    std::shared_ptr<Answer> answer;
    std::weak_ptr<PageScripts*> scripts;
    bool tokened;
  };
  auto answer = std::make_shared<Answer>();
  webkit_web_view_evaluate_javascript(
      view_, text.data(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
        Answer& answer = *completion->answer;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (error != nullptr) g_error_free(error);
        GObjectPtr<JSCValue> owned(value);
        try {
          if (std::shared_ptr<PageScripts*> scripts = completion->scripts.lock()) {
            (*scripts)->documents_.settle();
            answer.shown = (*scripts)->documents_.pageDocument();
          }
          if (value != nullptr && !completion->tokened) {
            answer.answered = true;
            answer.text = textOf(value);
          } else if (value != nullptr && jsc_value_is_array(value)) {
            answer.answered = true;
            GObjectPtr<JSCValue> token(jsc_value_object_get_property_at_index(value, 0));
            if (token && jsc_value_is_string(token.get())) answer.token = textOf(token.get());
            GObjectPtr<JSCValue> text(jsc_value_object_get_property_at_index(value, 1));
            answer.text = textOf(text.get());
          }
        } catch (const std::exception& e) {
          base::log(std::string("WebView: a page's answer was lost: ") + e.what());
          answer.answered = false;
        }
        answer.done = true;
      },
      new Completion{answer, self_, tokened});
  const WebKitDocuments::Source process = documents_.application();
  if (!waitForWebKit(
          calls_, [&] { return answer->done; }, [&] { return !documents_.holds(process); },
          timeout_())) {
    // The script stays with the page, which runs it when it can; its answer reaches nobody.
    if (documents_.holds(process)) base::log("WebView: a script got no answer from the page");
    return {};
  }
  if (!answer->answered) return {};
  WebView::PageAnswer page;
  std::optional<uint64_t> token = parseId(answer->token);
  page.document = token ? documents_.answeredBy(*token) : answer->shown;
  if (page.document != 0) page.text = std::move(answer->text);
  return page;
}

bool PageScripts::isExpression(std::string_view script) {
  // The same few scripts are read again and again (the bridge's queue): their shape is kept.
  auto known = expressions_.find(script);
  if (known != expressions_.end()) return known->second;
  if (expressions_.size() >= kExpressionsKept) expressions_.clear();
  const bool expression = parses("(" + std::string(script) + "\n)");
  expressions_.emplace(std::string(script), expression);
  return expression;
}

// ---- The page's messages.

void PageScripts::addMessageHandler(std::string_view name, MessageAnswer answer) {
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
    // Every message is answered; the page's postMessage returns the promise of the answer.
    std::string signal = "script-message-with-reply-received::" + handler->name;
    connection = g_signal_connect(
        manager, signal.c_str(), G_CALLBACK(&PageScripts::onScriptMessageWithReply), handler.get());
    registered = webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, handler->name.c_str(), nullptr);
  }
#else
  (void)answer;  // scripts go as evaluations, and the page's answers are empty
#endif
  if (connection == 0) {
    std::string signal = "script-message-received::" + handler->name;
    connection = g_signal_connect(manager, signal.c_str(),
                                  G_CALLBACK(&PageScripts::onScriptMessage), handler.get());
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

void PageScripts::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) noexcept {
  auto* handler = static_cast<MessageHandler*>(data);
  try {
    handler->scripts->receive(*handler, webkit_javascript_result_get_js_value(result), nullptr);
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a script message was lost: ") + e.what());
  }
}

gboolean PageScripts::onScriptMessageWithReply(WebKitUserContentManager*, JSCValue* value,
                                               WebKitScriptMessageReply* reply,
                                               gpointer data) noexcept {
  auto* handler = static_cast<MessageHandler*>(data);
  try {
    handler->scripts->receive(*handler, value, reply);
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a script message was lost: ") + e.what());
  }
  // Answered here, or later by this view (at the latest when it goes): WebKit keeps the reply.
  return TRUE;
}

void PageScripts::receive(const MessageHandler& handler, JSCValue* value,
                          WebKitScriptMessageReply* reply) {
  char* text = value != nullptr ? jsc_value_to_string(value) : nullptr;
  std::string body = text != nullptr ? text : "";
  g_free(text);
  if (reply != nullptr && value == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "no message");
    reply = nullptr;
  }
  // The page's message handlers are offered in its main frame only: the message is the page's
  // document's. Its process says its documents' starts and its messages in the order they
  // happened: the document shown now posted it.
  documents_.settle();
  const uint64_t document = documents_.pageDocument();
  // Answered empty at once when no document shows (the answer goes to nobody).
  auto open = reply != nullptr
                  ? std::make_unique<OpenReply>(reply, jsc_value_get_context(value), document)
                  : nullptr;
  if (document == 0) return;
  if (open) openReplies_.push_back(std::move(open));
  deliverMessage(handler.name, std::move(body), document, reply != nullptr);
}

void PageScripts::frameMessage(std::string_view name, std::string_view body, uint64_t document) {
  // Only to the handlers offered, as window.webkit.messageHandlers is in the main frame. Frames'
  // messages are never answered with scripts: their answers go to their document.
  for (const auto& offered : messageHandlers_) {
    if (offered->name == name) {
      deliverMessage(offered->name, std::string(body), document, false);
      return;
    }
  }
}

void PageScripts::deliverMessage(std::string name, std::string body, uint64_t document,
                                 bool answers) {
  calls_.deliver([this, name = std::move(name), body = std::move(body), document, answers] {
    // A message of a document that has ended since reaches nobody.
    if (!documents_.live(document)) return;
    DelegateCallQueue::call(delegate_.didReceiveScriptMessage, std::string_view(name),
                            std::string_view(body), document);
    if (answers) answerAfterPosts();
  });
}

}  // namespace portico::platform
