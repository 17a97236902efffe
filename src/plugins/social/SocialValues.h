#pragma once

#include <string>
#include <string_view>

#include "base/Value.h"
#include "plugins/common/PageOptions.h"

namespace portico::plugins::social {

// The callback id of a page call: element 0 of the arguments when it is a text; empty otherwise.
inline std::string callbackIdOf(const base::Array& arguments) {
  if (arguments.empty()) return {};
  const std::string* text = arguments.at(0).asString();
  return text != nullptr ? *text : std::string();
}

using plugins::stringOption;

}  // namespace portico::plugins::social
