/*
 * Builds the script text the container runs in its page, and the value and token texts that go
 * into it. Nothing here runs a script or keeps state: callers pass values in and hand the returned
 * text on. Page data goes through javaScriptStringContent or the JSON writer, while function
 * names, event types, the session key and push arguments are inserted as given, so those must
 * already be valid script.
 */
#include "container/PageEvents.h"

#include <cctype>
#include <cstdio>

#include "base/Hex.h"
#include "base/Log.h"
#include "base/Number.h"
#include "container/ContainerLog.h"
#include "container/JavaScriptString.h"
#include "container/json/JSON.h"

namespace portico::container {
namespace {

// True when `key` can stand unquoted as a property name of an object literal.
bool isPlainPropertyName(std::string_view key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    bool letter = std::isalpha(c) != 0 || c == '_' || c == '$';
    // A digit counts only after the first character: "a1" is plain, "1a" gets quoted.
    if (!letter && (i == 0 || std::isdigit(c) == 0)) return false;
  }
  return true;
}

// The description text of a notification value: texts as they are, numbers in decimal, other
// values as JSON.
std::string descriptionText(const base::Value& value) {
  if (std::optional<std::string_view> text = value.asString()) return std::string(*text);
  // A flag becomes 1 or 0, not true or false.
  if (std::optional<bool> flag = value.asBool()) return *flag ? "1" : "0";
  if (value.isInteger()) {
    if (std::optional<int64_t> i = value.asInt64()) return std::to_string(*i);
    if (std::optional<uint64_t> u = value.asUInt64()) return std::to_string(*u);
  }
  if (std::optional<double> d = value.asDouble()) {
    return base::formatGeneral(*d, 15);
  }
  if (value.isArray() || value.isDictionary()) {
    // When the JSON writer refuses the value, control falls through to the debug description.
    base::Result<std::string> json = json::JSONString(value);
    if (json.ok()) return json.value();
  }
  return value.debugDescription();
}

}  // namespace

// ---- The texts.

std::string PageEvents::handleOpenURLScript(std::string_view url) {
  // The comma expression yields true whatever handleOpenURL returns, so a handler returning
  // nothing still counts as having taken the event.
  return "typeof handleOpenURL === 'function' ? (handleOpenURL(\"" + javaScriptStringContent(url) +
         "\"), true) : false";
}

std::string PageEvents::pushScript(std::string_view function, std::string_view argument) {
  // No function named in the settings: there is nothing to call, and nothing to keep it for.
  if (function.empty()) return "(" + std::string(argument) + ")";
  // A path of names may break off anywhere on a page that lacks it: reading it is tried first.
  const std::string name(function);
  // Even typeof throws on a path such as a.b when a is missing, hence the try. The call itself
  // stays outside it, so an error thrown by the page's function is not turned into false.
  return "(function () { try { if (typeof " + name +
         " !== 'function') return false; } catch (e) { return false; } " + name + "(" +
         std::string(argument) + "); return true; })()";
}

// Needs a non-null dictionary. An entry badge with the number 3 gives {badge:'3',}; the trailing
// comma is legal in an object literal, and an empty dictionary gives {}.
std::string PageEvents::notificationLiteral(const base::DictionaryRef& notification) {
  std::string literal = "{";
  notification->forEach([&literal](const std::string& key, const base::Value& value) {
    literal += isPlainPropertyName(key) ? key : "'" + javaScriptStringContent(key) + "'";
    literal += ":'" + javaScriptStringContent(descriptionText(value)) + "',";
    return true;
  });
  literal += "}";
  return literal;
}

std::string PageEvents::documentEventScript(std::string_view type) {
  return "window.Portico && Portico.fireDocumentEvent ? (Portico.fireDocumentEvent('" +
         std::string(type) + "'), true) : false";
}

// This is a statement, not an expression with a value, so it cannot report whether the page took
// it as the event scripts do.
std::string PageEvents::sessionKeyScript(std::string_view sessionKey) {
  return "if (window.Portico) Portico.sessionKey = \"" + std::string(sessionKey) + "\";";
}

std::string PageEvents::pageLoadScript(const base::DictionaryRef& deviceInfo,
                                       const base::DictionaryRef& pageSettings) {
  std::string script = "DeviceInfo = " + jsonText(base::Value(deviceInfo)) + ";";
  if (pageSettings) {
    std::string json = jsonText(base::Value(pageSettings));
    // Empty text means the write failed; appending it would leave an assignment without a value, a
    // syntax error that stops the whole script from running.
    if (!json.empty()) {
      containerLog("temp:" + base::logField(json));
      script += "\nwindow.Settings = " + json + ";";
    }
  }
  return script;
}

std::string PageEvents::compactToken(std::string_view description) {
  std::string token;
  for (char c : description) {
    if (c != '<' && c != '>' && c != ' ') token += c;
  }
  return token;
}

// Breaks are removed without a space in their place, so words parted only by a line break run
// together.
std::string PageEvents::withoutLineBreaks(std::string_view script) {
  std::string cleaned;
  for (char c : script) {
    if (c != '\r' && c != '\n') cleaned += c;
  }
  return cleaned;
}

std::string PageEvents::dataDescription(const base::Bytes& data) {
  std::string text = "<";
  for (size_t i = 0; i < data.size(); ++i) {
    // The space goes before bytes 4, 8 and so on, never at the end: bytes 11 22 33 44 55 give
    // <11223344 55>, and no bytes give <>.
    if (i > 0 && i % 4 == 0) text += ' ';
    base::appendHex(text, data[i]);
  }
  text += ">";
  return text;
}

std::string PageEvents::jsonText(const base::Value& value) {
  base::Result<std::string> json = json::JSONString(value);
  if (!json.ok()) {
    containerLog("ERROR: cannot write JSON: " + json.error().localizedDescription());
    return {};
  }
  return json.value();
}

}  // namespace portico::container
