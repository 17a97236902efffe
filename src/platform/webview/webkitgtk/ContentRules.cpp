#include "platform/webview/webkitgtk/ContentRules.h"

#include <array>
#include <string_view>

#include "base/Hex.h"

namespace portico::platform {
namespace {

// The top-level domains a trailing ".*" of a pattern stands for, as the container's whitelist
// spells them: the generic ones and any two letters (country codes).
constexpr std::array<std::string_view, 23> kTopLevelDomains = {
    "aero", "asia", "arpa", "biz",  "cat",    "com",  "coop",      "edu",
    "gov",  "info", "int",  "jobs", "mil",    "mobi", "museum",    "name",
    "net",  "org",  "pro",  "tel",  "travel", "xxx",  "[a-z][a-z]"};

// Host characters: a star of a pattern never reaches past the host.
constexpr std::string_view kHostRun = "[^/:@?#]*";

std::string toLowerASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// `text` with every character a rule expression gives a meaning to taken literally, and every
// "*" turned into a run of host characters.
std::string hostExpression(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*') {
      out += kHostRun;
    } else if (std::string_view("\\^$.|?+()[]{}/").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      base::appendHex(out, u);
    } else {
      out += c;
    }
  }
  out += '"';
}

void appendRule(std::string& out, std::string_view urlFilter, std::string_view action) {
  if (out.size() > 1) out += ',';
  out += R"({"trigger":{"url-filter":)";
  appendJSONString(out, urlFilter);
  out += R"(},"action":{"type":")";
  out += action;
  out += R"("}})";
}

}  // namespace

std::vector<std::string> urlFiltersForHostPattern(const std::string& pattern) {
  std::string text = toLowerASCII(pattern);
  if (text.empty()) return {};
  // The whitelist matches a pattern against the host alone, so a pattern holding a character
  // that never stands in a host (a port, user information, a path) matches nothing there. Here
  // it would match the URL text around the host ("localhost:8080" the port of a URL), so it lets
  // nothing through either. WebKit compiles only ASCII filters and hands requests over with
  // hosts in their ASCII form, so a pattern with other characters lets nothing through too
  // (rather than failing the whole list).
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x80 ||
        std::string_view(":/@?#\\").find(c) != std::string_view::npos) {
      return {};
    }
  }
  // Any scheme (only the governed ones are blocked), then optional user information: the host
  // is what follows the last "@" before the path.
  std::string head = "^[a-z0-9+.-]+://([^/?#@]*@)?";
  if (text.starts_with("*.")) {
    // "*.site.test" is site.test itself or any host below it.
    head += "([^/:@?#]*\\.)?";
    text.erase(0, 2);
  }
  // The host must end where the port or the path begins (a URL of these schemes always has a
  // path), so "host" never matches "host.evil.test" nor user information such as "host:x@".
  const std::string tail = "(:[0-9]*)?/";
  std::vector<std::string> filters;
  if (text.ends_with(".*")) {
    text.pop_back();
    std::string stem = head + hostExpression(text);
    for (std::string_view domain : kTopLevelDomains) {
      filters.push_back(stem + std::string(domain) + tail);
    }
  } else {
    filters.push_back(head + hostExpression(text) + tail);
  }
  return filters;
}

std::string contentRulesForHosts(const HostAllowList& allowList) {
  if (allowList.allowAll) return {};
  for (const std::string& pattern : allowList.patterns) {
    if (pattern == "*") return {};
  }
  std::string rules = "[";
  appendRule(rules, "^https?://", "block");
  appendRule(rules, "^ftps?://", "block");
  for (const std::string& pattern : allowList.patterns) {
    for (const std::string& filter : urlFiltersForHostPattern(pattern)) {
      appendRule(rules, filter, "ignore-previous-rules");
    }
  }
  rules += ']';
  return rules;
}

}  // namespace portico::platform
