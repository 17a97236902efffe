/*
 * Turns a proxy URI into the kind, address and credentials needed to reach it, writes the CONNECT
 * request for a tunnel, and reads the head of the proxy's answer. The authorization value that
 * parse() builds has the form connectRequest() expects. Nothing here does I/O or keeps state
 * between calls.
 */
#include "platform/webview/webkitgtk/UpstreamProxy.h"

#include "base/Base64.h"
#include "base/Text.h"
#include "platform/net/URL.h"

namespace portico::platform {
namespace {

// The status of a status line's three digits; nullopt unless they are three digits.
std::optional<int> statusOf(std::string_view digits) {
  if (digits.size() != 3) return std::nullopt;
  int status = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

std::optional<UpstreamProxy> UpstreamProxy::parse(std::string_view uri) {
  UpstreamProxy proxy;
  if (uri == "direct://" || uri == "direct:") return proxy;
  std::optional<net::URL> url = net::URL::parse(uri);
  if (!url || url->host().empty()) return std::nullopt;
  // Any other scheme, https included, becomes kOther with host and port left unset.
  if (!url->hasScheme("http")) {
    proxy.kind = Kind::kOther;
    return proxy;
  }
  proxy.kind = Kind::kHTTP;
  proxy.host = url->host();
  const int port = url->port().value_or(80);
  if (port <= 0 || port > 65535) return std::nullopt;
  proxy.port = static_cast<uint16_t>(port);
  // A user without a password still gives "user:", since Basic credentials need the colon.
  if (!url->user().empty() || url->hasPassword()) {
    const std::string plain = url->user() + ":" + url->password();
    proxy.authorization = "Basic " + base::base64Encode(base::Bytes(plain.begin(), plain.end()));
  }
  return proxy;
}

std::string UpstreamProxy::name() const {
  return net::bracketedHost(host) + ":" + std::to_string(port);
}

std::string connectRequest(std::string_view host, uint16_t port, std::string_view authorization) {
  const std::string authority = net::bracketedHost(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // The value goes in whole, scheme word included; when empty, the field is left out.
  if (!authorization.empty())
    request.append("Proxy-Authorization: ").append(authorization) += "\r\n";
  return request + "\r\n";
}

ProxyAnswer ProxyAnswer::read(std::string_view bytes, size_t maxHead) {
  ProxyAnswer answer;
  const size_t end = bytes.find("\r\n\r\n");
  // Without the blank line the answer stays kPartial, to be read again with more bytes, until it
  // exceeds maxHead.
  if (end == std::string_view::npos) {
    if (bytes.size() > maxHead) answer.reading = Reading::kInvalid;
    return answer;
  }
  // Holds for the early returns below, until the status line has passed.
  answer.reading = Reading::kInvalid;
  // "HTTP/1.x SSS reason"
  std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  // The shortest line accepted is 12 characters, as in "HTTP/1.1 200": the space at index 8, the
  // digits at 9 to 11.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return answer;
  std::optional<int> status = statusOf(line.substr(9, 3));
  // A fourth digit, as in "HTTP/1.1 2000", is refused here.
  if (!status || *status < 100 || (line.size() > 12 && line[12] != ' ')) return answer;
  answer.reading = Reading::kComplete;
  // For "HTTP/1.1 200 OK" and a blank line, end is 15 and length 19; later bytes are not part of
  // the head.
  answer.length = end + 4;
  answer.status = *status;
  if (line.size() > 13)
    answer.reason = std::string(base::text::trim(line.substr(13), base::text::kSpaceAndTab));
  return answer;
}

}  // namespace portico::platform
