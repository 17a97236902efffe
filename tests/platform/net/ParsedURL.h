#pragma once

#include <string>

#include "platform/net/URL.h"

namespace portico::platform::net {

// The URL `text` parses to, for texts a test knows to be valid URLs.
inline URL url(const std::string& text) { return *URL::parse(text); }

}  // namespace portico::platform::net
