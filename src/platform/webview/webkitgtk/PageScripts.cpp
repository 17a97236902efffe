#include "platform/webview/webkitgtk/PageScripts.h"

#include <cassert>
#include <charconv>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include "base/Log.h"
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

// Whether the script `text` is one expression whose value may be read without changing what it
// does: it parses as one, and does not start with a function or class declaration, which parses as
// an expression too but as a script declares its name.
bool readsAsValue(const std::string& text) {
  size_t at = 0;
  // Past white space and comments to the first word.
  while (at < text.size()) {
    if (g_ascii_isspace(text[at])) {
      ++at;
    } else if (text.compare(at, 2, "//") == 0) {
      at = text.find('\n', at);
    } else if (text.compare(at, 2, "/*") == 0) {
      at = text.find("*/", at + 2);
      if (at != std::string::npos) at += 2;
    } else {
      break;
    }
  }
  if (at >= text.size()) return false;
  auto word = [&](std::string_view name) {
    if (text.compare(at, name.size(), name) != 0) return false;
    const size_t after = at + name.size();
    return after == text.size() ||
           !(g_ascii_isalnum(text[after]) || text[after] == '_' || text[after] == '$' ||
             static_cast<unsigned char>(text[after]) >= 0x80);
  };
  if (word("function") || word("class")) return false;
  if (word("async")) {
    const size_t next = text.find_first_not_of(" \t", at + 5);
    if (next != std::string::npos && text.compare(next, 8, "function") == 0) return false;
  }
  return parses("(" + text + "\n)");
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

PageScripts::PageScripts(WebKitWebView* view, DelegateCallQueue& calls, WebKitDocuments& documents,
                         DocumentChannel& channel, WebProcessRecovery& recovery)
    : view_(view),
      calls_(calls),
      documents_(documents),
      channel_(channel),
      recovery_(recovery),
      timeout_([] { return WebView::kScriptTimeout; }) {}

PageScripts::~PageScripts() {
  if (batchIdle_ != 0) g_source_remove(batchIdle_);
  // The view goes: what was delivered and not answered did not run.
  for (auto& [serial, delivery] : deliveries_) calls_.answerLater(std::move(delivery.ran), false);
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

std::vector<std::string> PageScripts::evaluationsOf(std::vector<Entry> entries) {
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
  // The answers the documents wait for take their own scripts first.
  if (replies_ != nullptr) replies_->answerOpen();
  if (batch_.empty()) return;
  std::vector<Entry> entries = std::move(batch_);
  batch_.clear();
  settleReplies();
  // In the order they were handed over: each run of scripts for a document that runs lists as
  // one list, the runs between them as evaluations.
  for (size_t at = 0; at < entries.size();) {
    const uint64_t document = entries[at].document;
    const bool asList = listed(document);
    size_t end = at + 1;
    while (end < entries.size() &&
           (asList ? entries[end].document == document : !listed(entries[end].document))) {
      ++end;
    }
    if (asList) {
      std::vector<std::string> scripts;
      scripts.reserve(end - at);
      for (size_t i = at; i < end; ++i) scripts.push_back(std::move(entries[i].script));
      sendList(document, scripts);
    } else {
      std::vector<Entry> run(
          std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(at)),
          std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(end)));
      for (const std::string& text : evaluationsOf(std::move(run))) evaluateUnwaited(view_, text);
    }
    at = end;
  }
}

void PageScripts::runsScriptLists(uint64_t document) {
  if (documents_.live(document)) listRunners_.insert(document);
}

bool PageScripts::listed(uint64_t document) const {
  return document != 0 && listRunners_.count(document) != 0 && documents_.live(document) &&
         documents_.extensionId(document).has_value();
}

void PageScripts::sendList(uint64_t document, const std::vector<std::string>& scripts) {
  const std::string list = scriptListText(scripts);
  const std::optional<uint64_t> token = documents_.extensionId(document);
  if (list.empty() || !token) return;
  // One text for every list: the document's token and the list are its arguments. The runner
  // runs the list as the document's answers run; a page that has taken it away has each script
  // evaluated as it would have been on its own (the document may evaluate text: it posts for
  // answers).
  static const std::string body =
      std::string("if (document.") + page_extension::kDocumentTokenProperty +
      " !== t) return;\nif (typeof " + kScriptListRunner + " === 'function') {\n" +
      kScriptListRunner +
      "(s);\nreturn;\n}\nvar l = JSON.parse(s);\nfor (var i = 0; i < l.length; i++) {\ntry {\n(0, "
      "eval)(l[i]);\n} catch (e) {}\n}";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "t", "s", std::to_string(*token).c_str());
  g_variant_dict_insert_value(&arguments, "s", g_variant_new_string(list.c_str()));
  webkit_web_view_call_async_javascript_function(
      view_, body.data(), static_cast<gssize>(body.size()), g_variant_dict_end(&arguments), nullptr,
      nullptr, nullptr, nullptr, nullptr);
}

std::vector<std::string> PageScripts::takeScriptsOf(uint64_t document) {
  std::vector<std::string> scripts;
  if (document == 0 || !documents_.live(document)) return scripts;
  // Those for whatever page shows run in the page's document shown now, and in no other.
  const bool shown = document == documents_.pageDocument();
  auto ours = [&](const Entry& entry) {
    return entry.document == document || (shown && entry.document == 0);
  };
  // The page runs an answer's scripts one by one: they need neither a check nor a text of their
  // own, and a script the page has run before (the flags of the bridge) is found in its engine's
  // cache of compiled scripts.
  for (Entry& entry : batch_) {
    if (ours(entry)) scripts.push_back(std::move(entry.script));
  }
  if (scripts.empty()) return scripts;
  std::erase_if(batch_, ours);
  repliesUnsettled_ = true;
  return scripts;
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
  // The open answers take their scripts once the posts before them have run.
  if (scripts->replies_ != nullptr && scripts->replies_->answerDue()) return G_SOURCE_REMOVE;
  try {
    scripts->sendBatch();
  } catch (const std::exception& e) {
    base::log(std::string("WebView: scripts for the page were lost: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

// ---- Deliveries.

void PageScripts::deliverTo(uint64_t document, std::string_view script,
                            std::function<void(bool)> taken) {
  if (!documents_.live(document)) {
    calls_.answerLater(std::move(taken), false);
    return;
  }
  const uint64_t serial = ++lastDelivery_;
  deliveries_[serial] = {document, std::move(taken)};
  auto done = [self = std::weak_ptr<PageScripts*>(self_), serial](std::optional<bool> answer) {
    if (std::shared_ptr<PageScripts*> scripts = self.lock()) (*scripts)->delivered(serial, answer);
  };
  // A text that does not parse can run nowhere: it counts as taken, as one that throws does.
  const std::string text(script);
  if (!parses(text)) {
    done(true);
    return;
  }
  // What the document answers is whether it took the script: one expression says so by its
  // value (false: not taken), statements by having run.
  const std::string body = readsAsValue(text) ? "(" + text + "\n) !== false" : text + "\n;true";
  if (document != documents_.pageDocument()) {
    std::optional<uint64_t> extension = documents_.extensionId(document);
    if (extension) {
      channel_.deliver(*extension, body, std::move(done));
    } else {
      done(false);  // a frame the extension did not tell of has no way in
    }
    return;
  }
  // After everything handed over before it; a page's content security policy may forbid eval,
  // so the script is written into the text that checks the document's token. Another document
  // answers false, as one that did not take it: either way it is not taken.
  sendAll();
  const std::string guard = guardOf(document);
  std::string guarded = "if (" + (guard.empty() ? std::string("true") : guard) + ") {\ntry {\n";
  guarded += body;
  guarded += "\n} catch (e) {\ntrue;\n}\n} else {\nfalse;\n}";
  using Done = DocumentChannel::DeliveryDone;
  webkit_web_view_evaluate_javascript(
      view_, guarded.data(), static_cast<gssize>(guarded.size()), nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        std::optional<bool> taken = finishDelivery(object, result, &error);
        if (error != nullptr) g_error_free(error);
        DocumentChannel::tell(*done, taken);
      },
      new Done(std::move(done)));
}

void PageScripts::delivered(uint64_t serial, std::optional<bool> taken) {
  auto found = deliveries_.find(serial);
  if (found == deliveries_.end()) return;  // its document ended first
  // No answer: it hears false with its document's end. The page's process says that end before
  // this answer, so it has come by now, unless the answer was lost.
  if (!taken && documents_.live(found->second.document)) return;
  calls_.answerLater(std::move(found->second.ran), taken.value_or(false));
  deliveries_.erase(found);
}

void PageScripts::documentEnded(uint64_t document) {
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    if (it->second.document != document) {
      ++it;
      continue;
    }
    calls_.answerLater(std::move(it->second.ran), false);
    it = deliveries_.erase(it);
  }
  std::erase_if(batch_, [document](const Entry& entry) { return entry.document == document; });
  listRunners_.erase(document);
}

void PageScripts::processEnded() {
  // Scripts not yet sent go with it.
  if (batchIdle_ != 0) g_source_remove(batchIdle_);
  batchIdle_ = 0;
  batch_.clear();
  repliesUnsettled_ = false;
  listRunners_.clear();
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
  // act on the page too late (a queue read and emptied). So is a page that has not answered in
  // time in this turn of the main loop.
  if (recovery_.pageGone() || pageBusy() || !waits_.answering()) return {};
  sendAll();
  auto evaluation = std::make_shared<Pending<std::string>>();
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      &completePending<std::string, finishScript>, pendingData(evaluation));
  const WebKitDocuments::Source process = documents_.application();
  bool done = waits_.wait(
      calls_, [&] { return evaluation->done; }, [&] { return !documents_.holds(process); });
  if (!done) {
    // The script stays with the page, which runs it when it can.
    base::log("WebView: a script got no answer from the page");
    return {};
  }
  return std::move(evaluation->value);
}

WebView::PageAnswer PageScripts::evaluateInPage(std::string_view script) {
  if (recovery_.pageGone() || pageBusy() || !waits_.answering()) return {};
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
  if (!waits_.wait(
          calls_, [&] { return answer->done; }, [&] { return !documents_.holds(process); })) {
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

}  // namespace portico::platform
