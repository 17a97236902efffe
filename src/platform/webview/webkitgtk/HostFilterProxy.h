#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/Result.h"

// GIO's proxy resolver type, declared here so that this header needs no GIO header.
typedef struct _GProxyResolver GProxyResolver;

namespace portico::platform {

namespace net {
class URL;
}

// A loopback SOCKS5 proxy (RFC 1928; 127.0.0.1, a port of its own) through which WebKit's network
// process opens the connections of a network session whose pages keep inside a host allow-list.
// The page extension answers a page's own requests to refused hosts before they leave the page's
// process, but the network process finishes some loads alone (a keepalive fetch, a beacon or a
// ping whose frame has gone) and follows their redirects without asking the page's process; the
// proxy is the line those loads cannot pass.
//
// Only the application's network session may use it. Its address (address()) carries a user name
// and a password drawn when it starts, which GIO's SOCKS client shows with RFC 1929's method, the
// only one the proxy takes, before it names any host. A client that has not shown them is a
// stranger: it gets "\x05\xff" when it offers no password, "\x05\x02\x01\x01" when it shows a wrong
// one (whatever else it sends, and before it could name a host), and its connection is closed;
// nothing is looked up, dialled, told or logged for it. A client that shows the password is
// proven (RequestHeadServer::prove) and asks for one connection (CONNECT) to a host and port:
// - one `allows` lets through is dialled, and from then on the bytes pass both ways unchanged
//   until both sides have closed (each side's end is passed on to the other), either fails, or
//   nothing passes for 15 minutes. It carries https, plain http (whose connections WebKit keeps
//   alive as it keeps its own, each leading to that one host) and WebSockets alike.
// - one it refuses leads nowhere: the client is told it is connected, and then the address is
//   told to `refused`: for a plain http request (the first the client sends), with the path it
//   asks, "http://<host>[:<port>]<path>" ("ws://..." for a WebSocket handshake), answered with
//   the whitelist's refusal (RefusalAnswer); for a client beginning TLS, "https://<host>:<port>".
//   Then the connection is closed.
// A proven client has 10 s to name its host, a server 30 s to be reached; admission and the
// stranger's 2 s are RequestHeadServer's, with room for 256 connections. Every socket of the proxy
// sends without delay (TCP_NODELAY).
//
// A host it lets through is dialled at none of the addresses that lead to this machine
// (reachesThisMachine: the loopback, the unspecified address, the addresses of the machine's
// interfaces as they are at that connection, and their IPv4-mapped forms) unless the client names
// the machine's loopback itself ("localhost", an address of 127.0.0.0/8, ::1). The name is looked
// up anew for each connection, so a name that moves there after a page has loaded is caught at
// its next connection. When every address of the name leads there, the
// connection is refused as one to a host `allows` refuses (told to `refused` alike), and a line
// naming the host, the port and the address is logged. Addresses of the local network are
// dialled: their hosts are other machines. A server reached through a proxy is resolved, and so
// checked, by the proxy alone.
//
// Servers on the machine's loopback are dialled directly. Others go as the proxy settings
// (`desktop`; net::ProxySettings::system() by default, the settings every client of the program
// follows) say for their http and https addresses, asked at most once every 15 s per server:
// - directly for both: the server is dialled before the client is told it is connected, and a
//   dial that fails is told as SOCKS says it (network unreachable, host unreachable for a name
//   that does not resolve, connection refused, time-out);
// - otherwise the client is told it is connected, and what it sends first chooses: TLS goes the
//   https way, anything else the http way, through an HTTP proxy as a browser goes: a WebSocket
//   through a tunnel the proxy opens (CONNECT), plain requests forwarded, each request line
//   naming the whole address (RequestForwarder), as stock proxies, which open tunnels to port
//   443 only, take them (a first request the forwarder will not send, such as one whose body's
//   length could be read two ways, is answered with its refusal, and the connection closed);
//   through a SOCKS proxy by GIO's client; or directly.
// A proxy's refusal of a tunnel (its status and reason) is logged; the connection then ends. Why
// the latest connection to each server failed is kept for the page's load error (failureFor).
//
// Runs on a thread of its own. Made and destroyed on the main thread.
class HostFilterProxy {
 public:
  // Whether a connection to `host` (as the client names it: a name, or an address, IPv6 without
  // brackets) and `port` may be opened. Called on the proxy's thread.
  using Allows = std::function<bool(std::string_view host, uint16_t port)>;
  // Told a refused address (see above). Called on GLib's default main context (the main thread),
  // never after the proxy is destroyed.
  using Refused = std::function<void(const std::string& address)>;

  // Listens on 127.0.0.1, port 0. Connections to hosts off the machine go as `desktop` says
  // (referenced); when null, as net::ProxySettings::system() says, a PAC script it names run by
  // GLib's default resolver (newSettingsProxyResolver). Fails when no socket can be had, or the
  // machine's interface addresses cannot be read.
  static base::Result<std::unique_ptr<HostFilterProxy>> start(Allows allows, Refused refused,
                                                              GProxyResolver* desktop = nullptr);
  // Stops the thread and closes every connection.
  ~HostFilterProxy();
  HostFilterProxy(const HostFilterProxy&) = delete;
  HostFilterProxy& operator=(const HostFilterProxy&) = delete;

  uint16_t port() const;

  // Why the latest connection the filter was asked to open to the server of `url` (its host and
  // port) failed, within the last minute, as the error a load of `url` fails with: the URL error
  // of the cause (offline, host not found, refused, timed out, cut short) or the proxy's refusal
  // (net::makeProxyRefusedError); nullopt when it did not fail, or the filter was not asked.
  // Thread-safe.
  std::optional<base::Error> failureFor(const net::URL& url) const;

  // The proxy's address as WebKit's proxy settings take it:
  // "socks5://<user>:<password>@127.0.0.1:<port>". It holds the launch's secret: it goes to WebKit
  // and nowhere else (never to a log).
  std::string address() const;

  // What a client's SOCKS5 message at the start of the bytes it sent says. Pure; any thread.
  enum class Reading {
    kPartial,   // not complete yet, and it may still be
    kInvalid,   // not such a message
    kComplete,  // `length` bytes
  };
  // The client's greeting: which methods it offers.
  struct Greeting {
    Reading reading = Reading::kPartial;
    size_t length = 0;
    bool offersPassword = false;
  };
  static Greeting readGreeting(std::string_view bytes);
  // The user name and password it shows (views into `bytes`).
  struct Credentials {
    Reading reading = Reading::kPartial;
    size_t length = 0;
    std::string_view user;
    std::string_view password;
  };
  static Credentials readCredentials(std::string_view bytes);
  // The host and port it asks a connection to. Invalid unless it is a CONNECT to a port other
  // than 0 of an IPv4 or IPv6 address (`host` is its text) or of a name of letters, digits, '-',
  // '_' and '.'.
  struct Destination {
    Reading reading = Reading::kPartial;
    size_t length = 0;
    std::string host;
    uint16_t port = 0;
  };
  static Destination readDestination(std::string_view bytes);

  // The address a refusal tells for a request to `target` (a path and query; empty for a tunnel)
  // of `host` and `port` with `scheme`: "http" or "ws", whose default port 80 is left out, or
  // "https", whose port is always there. Pure.
  static std::string addressOf(std::string_view scheme, std::string_view host, uint16_t port,
                               std::string_view target);

  struct Impl;
  struct Fates;

 private:
  explicit HostFilterProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace portico::platform
