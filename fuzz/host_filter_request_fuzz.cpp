// Feeds arbitrary bytes to the reader of request heads as what a client of the web view's loopback
// servers sent, and what it takes on to the host filter. Whatever comes, a head it takes is the
// bytes up to the first empty line, with a request line of single spaces and one header for each
// header line; a request the filter takes names a host and a port to check, and what a plain
// request sends on is one head, ending in a blank line, that carries none of the proxy's own
// headers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "platform/webview/webkitgtk/HostFilterProxy.h"
#include "platform/webview/webkitgtk/RequestHeadServer.h"

using portico::platform::HostFilterProxy;
using portico::platform::RequestHead;

namespace {

constexpr size_t kMaxHead = 16 * 1024;

bool holdsHeader(std::string_view head, std::string_view name) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find("\r\n" + std::string(name) + ":") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view received(reinterpret_cast<const char*>(data), size);
  RequestHead::Reading reading = RequestHead::read(received, kMaxHead);
  if (reading.state != RequestHead::Reading::State::kComplete) {
    PORTICO_CHECK(!reading.head);
    PORTICO_CHECK((reading.state == RequestHead::Reading::State::kTooLarge) == (size > kMaxHead));
    return 0;
  }
  PORTICO_CHECK(reading.length <= size && reading.length <= kMaxHead);
  std::string_view taken = received.substr(0, reading.length);
  PORTICO_CHECK(taken.ends_with("\n\n") || taken.ends_with("\n\r\n"));
  if (!reading.head) return 0;
  const RequestHead& head = *reading.head;
  PORTICO_CHECK(head.length == reading.length);
  std::string_view lines = taken;
  while (lines.starts_with("\r\n")) lines.remove_prefix(2);
  PORTICO_CHECK(lines.find("\r\n\r\n") == lines.size() - 4);
  PORTICO_CHECK(lines.starts_with(head.method + " " + head.target + " HTTP/1."));
  PORTICO_CHECK(head.target.find_first_of(" \r\n") == std::string::npos);

  std::optional<HostFilterProxy::Request> request = HostFilterProxy::parseRequest(head);
  if (!request) return 0;
  PORTICO_CHECK(!request->host.empty());
  PORTICO_CHECK(request->port != 0);
  PORTICO_CHECK(!request->address.empty());
  if (request->tunnel) return 0;
  PORTICO_CHECK(request->head.ends_with("\r\n\r\n"));
  PORTICO_CHECK(request->head.find("\r\n\r\n") == request->head.size() - 4);
  PORTICO_CHECK(request->head.find('\0') == std::string::npos);
  PORTICO_CHECK(!holdsHeader(request->head, "proxy-authorization"));
  PORTICO_CHECK(!holdsHeader(request->head, "proxy-connection"));
  return 0;
}
