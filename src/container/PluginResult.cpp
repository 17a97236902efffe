#include "container/PluginResult.h"

#include <array>
#include <utility>

#include "base/Text.h"
#include "container/ContainerLog.h"
#include "container/JavaScriptString.h"
#include "container/json/JSON.h"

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

std::string PluginResult::toJSONString() const {
  auto render = [this](const base::Value& message) {
    return json::JSONString(base::makeDictionary({
        {"status", base::Value(static_cast<int32_t>(status_))},
        {"message", message},
        {"keepCallback", base::Value(keepCallback_)},
    }));
  };
  base::Result<std::string> text = render(message_);
  if (text.ok()) return std::move(text).value();
  containerLog("PluginResult: message not written: " + text.error().localizedDescription());
  base::Result<std::string> fallback = render(base::Value());
  return fallback.ok() ? std::move(fallback).value() : std::string("null");
}

void PluginResult::useCallbackScript(bool success, std::string_view callbackId,
                                     std::string_view prefix, std::string_view suffix,
                                     const std::function<void(std::string_view)>& use) const {
  const std::string_view function = success ? "Portico.callbackSuccess" : "Portico.callbackError";
  // The id is the page's own text and goes in as string content, whatever it holds.
  const std::string id = javaScriptStringContent(callbackId);
  std::string head(prefix);
  if (cast_.empty()) {
    head.append(function).append("('").append(id).append("',");
    // A text message (often a large JSON text) is encoded straight into the script.
    if (message_.isString()) {
      std::string tail = keepCallback_ ? ",\"keepCallback\":true});" : ",\"keepCallback\":false});";
      tail.append(suffix);
      std::string start =
          head + "{\"status\":" + std::to_string(static_cast<int32_t>(status_)) + ",\"message\":";
      if (json::useJSONStringBetween(start, message_, tail, use).ok()) return;
    }
    use(head + toJSONString() + ");" + std::string(suffix));
    return;
  }
  head.append("var temp = ").append(cast_).append("(").append(toJSONString()).append(");\n");
  head.append(function).append("('").append(id).append("',temp);").append(suffix);
  use(head);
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
  if (!isJavaScriptStringText(callbackId)) return false;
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

}  // namespace portico::container
