// Feeds arbitrary bytes to the reader of request heads as what a client of the web view's loopback
// servers sent, and to the host filter's reading of the SOCKS messages before a tunnel. Whatever
// comes, a head it takes is the bytes up to the first empty line, with a request line of single
// spaces and one header for each header line; a message the filter takes lies within the bytes,
// and a destination names a host and a port to check. The same bytes, as requests the filter
// forwards to an upstream proxy, come out the same however they arrive (whole, or cut in two), and
// as a proxy's answer, its head lies within them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "platform/webview/webkitgtk/HostFilterProxy.h"
#include "platform/webview/webkitgtk/RequestForwarder.h"
#include "platform/webview/webkitgtk/RequestHeadServer.h"
#include "platform/webview/webkitgtk/UpstreamProxy.h"

using portico::platform::HostFilterProxy;
using portico::platform::ProxyAnswer;
using portico::platform::RequestForwarder;
using portico::platform::RequestHead;
using portico::platform::UpstreamProxy;

namespace {

constexpr size_t kMaxHead = 16 * 1024;

// What the filter reads before a tunnel, from a client that may be any program: each message
// it takes lies within what was sent, and a destination names a host of the characters a host
// may have and a port other than 0.
void checkSocksReading(std::string_view received) {
  using Reading = HostFilterProxy::Reading;
  HostFilterProxy::Greeting greeting = HostFilterProxy::readGreeting(received);
  if (greeting.reading == Reading::kComplete) {
    PORTICO_CHECK(greeting.length >= 3 && greeting.length <= received.size());
  }
  HostFilterProxy::Credentials credentials = HostFilterProxy::readCredentials(received);
  if (credentials.reading == Reading::kComplete) {
    PORTICO_CHECK(credentials.length <= received.size());
    PORTICO_CHECK(credentials.length == 3 + credentials.user.size() + credentials.password.size());
  }
  HostFilterProxy::Destination destination = HostFilterProxy::readDestination(received);
  if (destination.reading != Reading::kComplete) {
    PORTICO_CHECK(destination.host.empty());
    return;
  }
  PORTICO_CHECK(destination.length <= received.size());
  PORTICO_CHECK(!destination.host.empty() && destination.port != 0);
  for (char c : destination.host) {
    PORTICO_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.' || c == ':');
  }
}

// What the filter sends an upstream proxy of the client's bytes, and what it reads of the proxy.
void checkUpstreamProxy(std::string_view received) {
  ProxyAnswer answer = ProxyAnswer::read(received, kMaxHead);
  if (answer.reading == ProxyAnswer::Reading::kComplete) {
    PORTICO_CHECK(answer.length <= received.size() && answer.length <= kMaxHead);
    PORTICO_CHECK(answer.status >= 100 && answer.status <= 999);
  }
  if (std::optional<UpstreamProxy> proxy = UpstreamProxy::parse(received)) {
    if (proxy->kind == UpstreamProxy::Kind::kHTTP) {
      PORTICO_CHECK(!proxy->host.empty() && proxy->port != 0);
    }
  }
  RequestForwarder whole("http://origin.example:8080", "Basic dTpw");
  std::string wholeOut;
  const bool wholeTaken = whole.feed(received, wholeOut);
  const size_t cut = received.empty() ? 0 : static_cast<uint8_t>(received[0]) % received.size();
  RequestForwarder split("http://origin.example:8080", "Basic dTpw");
  std::string splitOut;
  const bool splitTaken =
      split.feed(received.substr(0, cut), splitOut) && split.feed(received.substr(cut), splitOut);
  PORTICO_CHECK(wholeTaken == splitTaken);
  if (wholeTaken) PORTICO_CHECK(wholeOut == splitOut);
  // The client is answered only when nothing has gone to the proxy, and alike however its bytes
  // came.
  PORTICO_CHECK(whole.refusal() == split.refusal());
  if (!whole.refusal().empty()) PORTICO_CHECK(!wholeTaken && wholeOut.empty());
  // The first head forwarded carries one framing: a chunked body's length is gone. (What
  // follows may be a body, whose bytes are the client's own.)
  RequestHead::Reading first = RequestHead::read(wholeOut, RequestForwarder::kMaxHead * 2);
  if (wholeTaken && first.head && first.head->header("Transfer-Encoding") != nullptr) {
    PORTICO_CHECK(first.head->count("Content-Length") == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view received(reinterpret_cast<const char*>(data), size);
  checkSocksReading(received);
  checkUpstreamProxy(received);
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

  // The address a refusal tells for the first request on a tunnel to a refused host.
  if (head.target.starts_with("/")) {
    std::string address = HostFilterProxy::addressOf("http", "refused.example", 8080, head.target);
    PORTICO_CHECK(address.starts_with("http://refused.example:8080/"));
    PORTICO_CHECK(address.find_first_of(" \r\n") == std::string::npos);
  }
  return 0;
}
