// Reads arbitrary text as a file URI from a page. A path read is absolute and holds no NUL byte,
// and a path's own encoded form (every byte escaped), like the file URL made of it, reads back as
// that very path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URL.h"

using portico::platform::net::URL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> path = URL::fileSystemPath(text);
  if (!path) return 0;
  if (path->empty() || path->front() != '/') std::abort();
  if (path->find('\0') != std::string::npos) std::abort();
  std::string encoded = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : *path) {
    if (c == '/') {
      encoded.push_back('/');
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  std::optional<std::string> back = URL::fileSystemPath(encoded);
  if (!back || *back != *path) std::abort();
  // So does the file URL the application makes of it, which a plug-in reads again later.
  std::optional<std::string> made =
      URL::fileSystemPath(URL::fileURLWithPath(*path).absoluteString());
  if (!made || *made != *path) std::abort();
  return 0;
}
