/*
 * Turns loosely typed page options and plug-in settings into plain values, with a fallback in
 * place of an error for missing or unusable input.
 */
#include "plugins/social/SocialValues.h"

#include "platform/json/JSONSerialization.h"

namespace portico::plugins::social {

int32_t sceneOf(const base::Dictionary& options) {
  const base::Value* scene = options.find("sceneType");
  // Clamps to two values: 2 or -1 gives 1, like 1 itself.
  return scene != nullptr && scene->intValue() != 0 ? 1 : 0;
}

std::string settingText(const base::DictionaryRef& settings, std::string_view key,
                        std::string_view fallback) {
  if (settings) {
    // `text` only views characters, so they are copied out before `value` goes.
    base::Value value = settings->get(key);
    if (std::optional<std::string_view> text = value.asString(); text && !text->empty()) {
      return std::string(*text);
    }
  }
  return std::string(fallback);
}

std::string prettyJSON(const base::Value& dictionary) {
  platform::JSONWritingOptions options;
  options.prettyPrinted = true;
  base::Result<std::string> text =
      platform::JSONSerialization::stringWithJSONObject(dictionary, options);
  return text.ok() ? *text : std::string("{}");
}

}  // namespace portico::plugins::social
