#include "container/PTWhitelist.h"

#include "base/Text.h"
#include "container/ContainerLog.h"

namespace portico::container {
namespace {

constexpr const char* kNotInitialized =
    "ERROR: PTWhitelist was not initialized properly, all urls will be disallowed.";
constexpr size_t kMaxHostLength = 255;
constexpr std::string_view kTopLevelDomains =
    "(aero|asia|arpa|biz|cat|com|coop|edu|gov|info|int|jobs|mil|mobi|museum|name|net|org|pro|tel|"
    "travel|xxx|[a-z][a-z])";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Turns one host pattern into a regular expression: a leading "*." also matches the bare domain,
// a trailing ".*" stands for a top-level domain, dots are literal and other stars match anything.
std::string expandPattern(std::string pattern) {
  if (pattern.starts_with("*.")) pattern.replace(0, 2, "(\\s{0}|*.)");
  if (pattern.ends_with(".*")) pattern.replace(pattern.size() - 1, 1, kTopLevelDomains);
  replaceAll(pattern, ".", "\\.");
  replaceAll(pattern, "*", ".*");
  return pattern;
}

}  // namespace

PTWhitelist::PTWhitelist(base::ArrayRef patterns) : whitelist_(std::move(patterns)) {
  processWhitelist();
}

void PTWhitelist::processWhitelist() {
  if (!whitelist_) {
    containerLog(kNotInitialized);
    return;
  }
  std::vector<std::string> expanded;
  for (const base::Value& entry : *whitelist_) {
    std::optional<std::string_view> text = entry.asString();
    if (!text) continue;
    if (*text == "*") {
      allowAll_ = true;
      break;
    }
    std::string expression = expandPattern(base::text::toLower(*text));
    try {
      expressions_.emplace_back(expression, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error&) {
      // A pattern the expression engine cannot take matches nothing.
      containerLog("ERROR: PTWhitelist pattern '" + base::logField(*text) +
                   "' is not valid and is ignored.");
    }
    expanded.push_back(std::move(expression));
  }
  expandedWhitelist_ = std::move(expanded);
}

bool PTWhitelist::schemeIsAllowed(std::string_view scheme) {
  for (std::string_view governed : {"http", "https", "ftp", "ftps"}) {
    if (base::text::equalsIgnoringCase(scheme, governed)) return true;
  }
  return false;
}

bool PTWhitelist::URLIsAllowed(const platform::net::URL& url) const {
  if (!expandedWhitelist_) {
    containerLog(kNotInitialized);
    return false;
  }
  if (allowAll_) return true;
  std::string host = base::text::toLower(url.host());
  // A DNS name has at most 255 characters. Longer texts are refused without a look at the
  // expressions: the expression engine walks a host recursively, so a host of many thousand
  // characters from a page would exhaust the stack.
  if (!host.empty() && host.size() <= kMaxHostLength) {
    for (const std::regex& expression : expressions_) {
      if (std::regex_match(host, expression)) return true;
    }
  }
  containerLog("ERROR whitelist rejection: url='" + base::logURL(url.absoluteString()) + "'");
  return false;
}

std::string PTWhitelist::errorStringForURL(const platform::net::URL& url) {
  return "ERROR whitelist rejection: url='" + url.absoluteString() + "'";
}

}  // namespace portico::container
