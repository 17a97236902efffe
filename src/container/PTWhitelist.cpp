#include "container/PTWhitelist.h"

#include "container/ContainerLog.h"

namespace portico::container {
namespace {

constexpr const char* kNotInitialized =
    "ERROR: PTWhitelist was not initialized properly, all urls will be disallowed.";

}  // namespace

PTWhitelist::PTWhitelist(base::ArrayRef patterns) : whitelist_(std::move(patterns)) {
  processWhitelist();
}

void PTWhitelist::processWhitelist() {
  if (!whitelist_) {
    containerLog(kNotInitialized);
    return;
  }
  std::vector<std::string> texts;
  for (const base::Value& entry : *whitelist_) {
    if (std::optional<std::string_view> text = entry.asString()) texts.emplace_back(*text);
  }
  patterns_.emplace(texts);
  for (const std::string& invalid : patterns_->invalidPatterns()) {
    // A pattern the expression engine cannot take matches nothing.
    containerLog("ERROR: PTWhitelist pattern '" + base::logField(invalid) +
                 "' is not valid and is ignored.");
  }
}

bool PTWhitelist::schemeIsAllowed(std::string_view scheme) {
  return platform::net::HostPatterns::governsScheme(scheme);
}

bool PTWhitelist::URLIsAllowed(const platform::net::URL& url) const {
  if (!patterns_) {
    containerLog(kNotInitialized);
    return false;
  }
  if (patterns_->allowsHost(url.host())) return true;
  logRejection(url.absoluteString());
  return false;
}

std::string PTWhitelist::errorStringForURL(const platform::net::URL& url) {
  return "ERROR whitelist rejection: url='" + url.absoluteString() + "'";
}

void PTWhitelist::logRejection(std::string_view absoluteURL) {
  // The address is whatever a page or another program asked for, new in every line if it likes:
  // the rejections are bounded as one.
  containerLog("ERROR whitelist rejection: url='" + base::logURL(absoluteURL) + "'",
               "ERROR whitelist rejection");
}

}  // namespace portico::container
