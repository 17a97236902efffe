// Feeds arbitrary bytes to the host filter as a request head from a client of the proxy. Whatever
// comes, a request it takes names a host and a port to check, and what a plain request sends on
// is one head, ending in a blank line, that carries none of the proxy's own headers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "platform/webview/webkitgtk/HostFilterProxy.h"

using portico::platform::HostFilterProxy;

namespace {

bool holdsHeader(std::string_view head, std::string_view name) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find("\r\n" + std::string(name) + ":") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string head(reinterpret_cast<const char*>(data), size);
  // The proxy hands over what came before the first blank line, with its last line's end.
  if (size_t blank = head.find("\r\n\r\n"); blank != std::string::npos) head.resize(blank + 2);
  std::optional<HostFilterProxy::Request> request = HostFilterProxy::parseRequest(head);
  if (!request) return 0;
  PORTICO_CHECK(!request->host.empty());
  PORTICO_CHECK(request->port != 0);
  PORTICO_CHECK(!request->address.empty());
  if (request->tunnel) return 0;
  PORTICO_CHECK(request->head.ends_with("\r\n\r\n"));
  PORTICO_CHECK(request->head.find("\r\n\r\n") == request->head.size() - 4);
  PORTICO_CHECK(!holdsHeader(request->head, "proxy-authorization"));
  PORTICO_CHECK(!holdsHeader(request->head, "proxy-connection"));
  return 0;
}
