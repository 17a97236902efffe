// Parses arbitrary text as a URL reference and, after the first line break, a second one resolved
// against the first. A parsed URL keeps its text, so parsing that text again gives the same URL;
// every accessor must work on whatever parsed, and a resolved reference must parse again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/Exception.h"
#include "platform/net/URL.h"

using portico::platform::net::URL;

namespace {

void readEverything(const URL& url) {
  static_cast<void>(url.isFileURL());
  static_cast<void>(url.scheme());
  static_cast<void>(url.user());
  static_cast<void>(url.password());
  static_cast<void>(url.host());
  static_cast<void>(url.effectivePort());
  static_cast<void>(url.path());
  static_cast<void>(url.query());
  static_cast<void>(url.fragment());
  static_cast<void>(url.resourceSpecifier());
  static_cast<void>(url.lastPathComponent());
  static_cast<void>(url.pathExtension());
  static_cast<void>(url.queryItems());
  static_cast<void>(url.requestTarget());
  static_cast<void>(url.hostHeader());
  URL bare = url.withoutFragment();
  PORTICO_CHECK(!bare.hasFragment());
  if (std::optional<int> port = url.port()) PORTICO_CHECK(*port >= 0 && *port <= 65535);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t newline = text.find('\n');
  std::string_view first = text.substr(0, newline);

  std::optional<URL> base = URL::parse(first);
  if (!base) return 0;
  PORTICO_CHECK(base->absoluteString() == first);
  std::optional<URL> again = URL::parse(base->absoluteString());
  PORTICO_CHECK(again.has_value() && *again == *base);
  readEverything(*base);

  if (newline == std::string_view::npos) return 0;
  std::string_view second = text.substr(newline + 1);
  std::optional<URL> resolved = URL::parse(second, *base);
  if (!resolved) return 0;
  readEverything(*resolved);
  if (base->isAbsolute()) {
    PORTICO_CHECK(resolved->isAbsolute());
    PORTICO_CHECK(URL::parse(resolved->absoluteString()).has_value());
  }
  return 0;
}
