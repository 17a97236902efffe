#pragma once

// How the host filter (HostFilterProxy) speaks to an HTTP proxy upstream of it: plain http goes
// as forwarded requests, whose request line names the whole address ("GET http://host/path
// HTTP/1.1"), as a browser sends them to a proxy; everything else (TLS, a WebSocket) through a
// tunnel the proxy opens with CONNECT. Stock proxies refuse a CONNECT to any port but 443. Pure;
// any thread.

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
  std::string uri;   // as given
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

// Turns the requests a client sends for one server (`origin`: "http://host[:port]") in the form a
// server takes ("GET /path HTTP/1.1") into the form a proxy takes ("GET http://host/path
// HTTP/1.1", with the proxy's credentials when it has some), request after request on one
// connection: bodies (of a Content-Length, or chunked) pass unchanged. A request for anything but
// that server (a whole address as its target, a CONNECT) cannot be forwarded.
class RequestForwarder {
 public:
  RequestForwarder(std::string origin, std::string authorization);

  // Appends to `out` what the client's next `bytes` become. False once they cannot be forwarded
  // (a head that does not parse, or is longer than the limit; a body whose length cannot be
  // told); nothing more is then.
  bool feed(std::string_view bytes, std::string& out);

  static constexpr size_t kMaxHead = 64 * 1024;

 private:
  enum class State { kHead, kBody, kChunkLine, kChunkData, kChunkEnd, kTrailer, kFailed };
  // Rewrites the head `text` (its blank line included) into `out`, and takes its body's length.
  bool takeHead(std::string_view text, std::string& out);

  std::string origin_;
  std::string authorization_;
  State state_ = State::kHead;
  std::string pending_;  // a head, chunk line or trailer line not yet complete
  uint64_t left_ = 0;    // kBody, kChunkData: bytes still to pass
};

}  // namespace portico::platform
