#include "container/PluginResult.h"

#include <array>
#include <utility>

#include "base/Text.h"
#include "container/ContainerLog.h"
#include "container/JavaScriptString.h"
#include "container/PageCallbackId.h"
#include "container/json/JSON.h"
#include "platform/webview/WebView.h"

namespace portico::container {
namespace {

constexpr std::array<std::string_view, 10> kStatusTexts = {
    "No result",     "OK",       "Class not found", "Illegal access", "Instantiation error",
    "Malformed url", "IO error", "Invalid action",  "JSON error",     "Error",
};

}  // namespace

std::string_view statusText(CommandStatus status) {
  auto index = static_cast<int32_t>(status);
  if (index < 0 || index >= static_cast<int32_t>(kStatusTexts.size())) return {};
  return kStatusTexts[static_cast<size_t>(index)];
}

PluginResult::PluginResult(CommandStatus status, base::Value message, std::string cast)
    : status_(status), message_(std::move(message)), cast_(std::move(cast)) {}

PluginResult PluginResult::resultWithStatus(CommandStatus status) {
  return PluginResult(status, base::Value(std::string(statusText(status))), {});
}

PluginResult PluginResult::resultWithStatus(CommandStatus status, base::Value message) {
  return PluginResult(status, std::move(message), {});
}

PluginResult PluginResult::resultWithStatus(CommandStatus status, base::Value message,
                                            std::string cast) {
  return PluginResult(status, std::move(message), std::move(cast));
}

PluginResult PluginResult::resultWithStatusMessageToErrorObject(CommandStatus status,
                                                                int32_t code) {
  return PluginResult(status, base::makeDictionary({{"code", base::Value(code)}}), {});
}

PluginResult PluginResult::resultWithStatusAndMessageJSON(CommandStatus status, std::string json) {
  PluginResult result(status, base::Value(), {});
  result.messageJSON_ = std::move(json);
  return result;
}

std::string PluginResult::toJSONString() const {
  std::string text;
  useJSONString({}, {}, [&text](std::string_view written) { text.assign(written); });
  return text;
}

void PluginResult::useJSONString(std::string_view prefix, std::string_view suffix,
                                 const std::function<void(std::string_view)>& use) const {
  // The object's frame is fixed, so only the message goes through the encoder: a large message
  // (often a JSON text given as a string) is written once, straight into the finished text.
  std::string head(prefix);
  head.append("{\"status\":").append(std::to_string(static_cast<int32_t>(status_)));
  head.append(",\"message\":");
  std::string tail = keepCallback_ ? ",\"keepCallback\":true}" : ",\"keepCallback\":false}";
  tail.append(suffix);
  if (messageJSON_) {
    head.reserve(head.size() + messageJSON_->size() + tail.size());
    use(head.append(*messageJSON_).append(tail));
    return;
  }
  base::Status written = json::useJSONValueBetween(head, message_, tail, use);
  if (written.ok()) return;
  containerLog("PluginResult: message not written: " + written.error().localizedDescription());
  use(head + "null" + tail);
}

void PluginResult::useCallbackScript(bool success, std::string_view callbackId,
                                     std::string_view prefix, std::string_view suffix,
                                     const std::function<void(std::string_view)>& use) const {
  const std::string_view function = success ? "Portico.callbackSuccess" : "Portico.callbackError";
  // The id is the page's own text (without the binding to its page, see PageCallbackId.h) and
  // goes in as string content, whatever it holds.
  const std::string id = javaScriptStringContent(readCallbackId(callbackId).id);
  std::string head(prefix);
  std::string tail;
  if (cast_.empty()) {
    head.append(function).append("('").append(id).append("',");
    tail.append(");");
  } else {
    head.append("var temp = ").append(cast_).append("(");
    tail.append(");\n").append(function).append("('").append(id).append("',temp);");
  }
  tail.append(suffix);
  useJSONString(head, tail, use);
}

std::string PluginResult::callbackScript(bool success, std::string_view callbackId,
                                         std::string_view prefix, std::string_view suffix) const {
  std::string script;
  useCallbackScript(success, callbackId, prefix, suffix,
                    [&script](std::string_view text) { script.assign(text); });
  return script;
}

bool PluginResult::callbackStringsParse(std::string_view callbackId) const {
  // Escaped, any well-formed id is string content.
  if (!isJavaScriptStringText(readCallbackId(callbackId).id)) return false;
  if (cast_.empty()) return true;
  bool nameStart = true;  // at the start of a name of the dotted path
  for (char c : cast_) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (c == '.' && !nameStart) {
      nameStart = true;
    } else if (letter || (!nameStart && c >= '0' && c <= '9')) {
      nameStart = false;
    } else {
      return false;
    }
  }
  return !nameStart;
}

std::string PluginResult::toSuccessCallbackString(std::string_view callbackId) const {
  return callbackScript(true, callbackId, {}, {});
}

std::string PluginResult::toErrorCallbackString(std::string_view callbackId) const {
  return callbackScript(false, callbackId, {}, {});
}

void answerPage(platform::WebView& webView, std::string_view callbackId, const PluginResult& result,
                AnswerKind kind, Answer when, std::string_view lead) {
  // A call bound to a document is answered to that document only (see PageCallbackId.h).
  const std::optional<uint64_t> document = readCallbackId(callbackId).document;
  // A script built from parts known to parse need not be checked by the web view. The JSON
  // encoder writes only valid UTF-8 (an ill-formed sequence becomes "?"), the id is escaped as
  // string content and the cast is a name when they parse, so the script is valid UTF-8 too
  // (debug and sanitizer builds of the web view check every script marked valid). A lead is the
  // caller's text and is left to the web view.
  const platform::ScriptSyntax syntax = lead.empty() && result.callbackStringsParse(callbackId)
                                            ? platform::ScriptSyntax::Valid
                                            : platform::ScriptSyntax::Unchecked;
  std::string prefix = when == Answer::NextTurn ? "setTimeout(function() { " : "";
  prefix.append(lead);
  const std::string_view suffix = when == Answer::NextTurn ? "; }, 0);" : "";
  result.useCallbackScript(kind == AnswerKind::Success, callbackId, prefix, suffix,
                           [&webView, syntax, document](std::string_view script) {
                             if (document) {
                               webView.evaluateJavaScriptInDocument(*document, script, syntax);
                             } else {
                               webView.evaluateJavaScript(script, syntax);
                             }
                           });
}

}  // namespace portico::container
