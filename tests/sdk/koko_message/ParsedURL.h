#pragma once

#include <string>

#include "platform/net/URL.h"
#include "sdk/koko_message/api/KokoApiObjects.h"

namespace portico::sdk::koko_message {

// The URL value of `text`; empty when it does not parse.
inline URLValue url(const std::string& text) { return platform::net::URL::parse(text); }

}  // namespace portico::sdk::koko_message
