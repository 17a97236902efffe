#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/Value.h"

namespace portico::sdk::push {

// The application's push configuration, the bundle resource "PushConfig.plist": "APP_KEY"
// (required, letters and digits only), "CHANNEL" (optional) and "RPS_FOR_PRODUCTION" (the push
// environment). A missing or broken configuration is logged under "RPush ERROR" and refused, and
// the SDK then stays inert. Worker thread only.
class RPPushConfig {
 public:
  // Reads the configuration at `url` (none: the bundle has no "PushConfig.plist"). False, with
  // the log line that says why, when it is missing, unreadable or its "APP_KEY" is unusable.
  bool loadWithUrl(const std::optional<std::filesystem::path>& url);
  // Same rules over an already parsed property list (null: unreadable).
  bool loadWithDictionary(const base::DictionaryRef& dictionary);

  // True for a text whose every UTF-8 byte is an ASCII letter or digit (the empty text too).
  static bool isValidAppKey(const base::Value& value);

  const std::string& applicationKey() const { return applicationKey_; }
  // The channel; the one-character text U+0010 when the configuration has none.
  const std::string& pushChanel() const { return pushChanel_; }
  // 0 unknown, 1 development, 2 production.
  int configApsEnvironment() const { return configApsEnvironment_; }

 private:
  std::string applicationKey_;
  std::string pushChanel_;
  int configApsEnvironment_ = 0;
};

}  // namespace portico::sdk::push
