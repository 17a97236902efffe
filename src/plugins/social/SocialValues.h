#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "plugins/common/PageOptions.h"

namespace portico::plugins::social {

// The callback id of a page call: element 0 of the arguments when it is a text; empty otherwise.
inline std::string callbackIdOf(const base::Array& arguments) {
  return std::string(stringArgument(arguments, 0).value_or(std::string_view()));
}

// The error a share call answers when it has nothing to share.
inline constexpr std::string_view kEmptyShareContent = "分享内容不能为空";

using plugins::popCallbackId;
using plugins::stringArgument;
using plugins::stringOption;

// The option `key` when it is present (a text), else nothing.
inline std::optional<std::string> optionalText(const base::Dictionary& options,
                                               std::string_view key) {
  std::optional<std::string_view> text = stringOption(options, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}
// True when the option `key` is present and not the empty text.
inline bool nonEmpty(const base::Dictionary& options, std::string_view key) {
  std::optional<std::string_view> text = stringOption(options, key);
  return text && !text->empty();
}

// The scene of a share: 0 for a missing, non-numeric or zero "sceneType", else 1.
int32_t sceneOf(const base::Dictionary& options);

// The text setting `key` of a plug-in's settings, or `fallback` when it is absent or empty.
std::string settingText(const base::DictionaryRef& settings, std::string_view key,
                        std::string_view fallback);

// `dictionary` as pretty-printed JSON text (the empty object's text when it cannot be written).
std::string prettyJSON(const base::Value& dictionary);

}  // namespace portico::plugins::social
