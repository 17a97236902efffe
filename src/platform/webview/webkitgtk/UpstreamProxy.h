#pragma once

// How the host filter (HostFilterProxy) speaks to an HTTP proxy upstream of it: plain http goes
// as forwarded requests, whose request line names the whole address ("GET http://host/path
// HTTP/1.1"), as a browser sends them to a proxy; everything else (TLS, a WebSocket) through a
// tunnel the proxy opens with CONNECT. Stock proxies refuse a CONNECT to any port but 443. The
// forwarded requests are RequestForwarder's. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portico::platform {

// A proxy as GIO's proxy resolvers name it: "direct://", "http://[user:password@]host:port",
// "socks5://host:port", ...
struct UpstreamProxy {
  enum class Kind {
    kDirect,
    kHTTP,   // an HTTP proxy: forwarded requests, and CONNECT tunnels
    kOther,  // a SOCKS proxy (or any other GIO knows): GIO's own client opens the connection
  };
  Kind kind = Kind::kDirect;
  std::string host;  // kHTTP: the proxy's host (IPv6 without brackets) and port
  uint16_t port = 0;
  // kHTTP: the Proxy-Authorization value its credentials give ("Basic ..."); empty without.
  std::string authorization;

  // The proxy `uri` names; nullopt when it names none this filter can use.
  static std::optional<UpstreamProxy> parse(std::string_view uri);
  // "host:port" of the proxy, as a log line or a message names it (IPv6 in brackets).
  std::string name() const;
};

// The request that asks an HTTP proxy for a tunnel to `host` and `port`.
std::string connectRequest(std::string_view host, uint16_t port, std::string_view authorization);

// The head of a proxy's answer at the start of `bytes`: its status and reason once it is complete.
struct ProxyAnswer {
  enum class Reading { kPartial, kInvalid, kComplete };
  Reading reading = Reading::kPartial;
  size_t length = 0;  // the head's bytes, its blank line included
  int status = 0;
  std::string reason;
  static ProxyAnswer read(std::string_view bytes, size_t maxHead);
};

}  // namespace portico::platform
