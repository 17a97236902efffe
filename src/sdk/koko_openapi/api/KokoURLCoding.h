#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Text.h"
#include "platform/net/URL.h"

namespace portico::sdk::koko_openapi {

// The URL coding the Koko SDKs share. Header only; stateless and thread-safe.

// Query pairs in the order they are appended: (key, value). Keys go into the URL unescaped.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// `s` percent-escaped as UTF-8 with upper-case digits: only ASCII letters, digits, "-", "_", "."
// and "~" stay; a space becomes %20.
inline std::string URLEncodedString(std::string_view s) {
  return platform::net::escapeQueryComponent(s);
}

// Every %XX replaced by its byte, read as UTF-8 ("+" stays "+"); none when that is not UTF-8 or an
// escape is malformed.
inline std::optional<std::string> URLDecodedString(std::string_view s) {
  return base::text::percentUnescape(s);
}

// Calls `fn` with each "&"-separated piece of `query`, empty pieces included, in order.
inline void forEachQueryPiece(std::string_view query,
                              const std::function<void(std::string_view)>& fn) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    fn(query.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace portico::sdk::koko_openapi
