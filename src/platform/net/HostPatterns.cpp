#include "platform/net/HostPatterns.h"

namespace portico::platform::net {
namespace {

constexpr size_t kMaxHostLength = 255;
constexpr std::string_view kTopLevelDomains =
    "(aero|asia|arpa|biz|cat|com|coop|edu|gov|info|int|jobs|mil|mobi|museum|name|net|org|pro|tel|"
    "travel|xxx|[a-z][a-z])";

std::string toLowerASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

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

HostPatterns::HostPatterns(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (pattern == "*") {
      allowAll_ = true;
      break;
    }
    std::string expression = expandPattern(toLowerASCII(pattern));
    try {
      compiled_.emplace_back(expression, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error&) {
      invalidPatterns_.push_back(pattern);
    }
    expressions_.push_back(std::move(expression));
  }
}

bool HostPatterns::allowsHost(std::string_view host) const {
  if (allowAll_) return true;
  // A DNS name has at most 255 characters. Longer texts are refused without a look at the
  // expressions: the expression engine walks a host recursively, so a host of many thousand
  // characters from a page would exhaust the stack.
  if (host.empty() || host.size() > kMaxHostLength) return false;
  std::string lower = toLowerASCII(host);
  for (const std::regex& expression : compiled_) {
    if (std::regex_match(lower, expression)) return true;
  }
  return false;
}

bool HostPatterns::governsScheme(std::string_view scheme) {
  std::string lower = toLowerASCII(scheme);
  return lower == "http" || lower == "https" || lower == "ftp" || lower == "ftps";
}

}  // namespace portico::platform::net
