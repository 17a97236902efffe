#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace portico::platform {

struct RequestHead;

// A loopback HTTP proxy (127.0.0.1, a port of its own) through which WebKit's network process
// opens the connections of a network session whose pages keep inside a host allow-list. The page
// extension answers a page's own requests to refused hosts before they leave the page's process,
// but the network process finishes some loads alone (a keepalive fetch, a beacon or a ping whose
// frame has gone) and follows their redirects without asking the page's process; the proxy is the
// line those loads cannot pass.
//
// It opens a connection only to a host and port that `allows` lets through: a tunnel (CONNECT, for
// https and secure WebSockets), or a plain http request (or WebSocket handshake) in absolute
// form, whose head goes on in
// origin form, without the proxy's own headers and asking the server to close the connection after
// its answer. The rest of the connection's bytes are passed both ways unchanged until either side
// closes. Any other request is answered here and reaches no network: a plain http request with the
// whitelist's refusal (RefusalAnswer), a tunnel with 403, a request it cannot read with 400, and
// `refused` is told the refused address. A request head larger than 16 KiB or not complete
// within 10 s, or a server not reached within 30 s, ends the client's connection; at most 256
// client connections are open at once (when they are full, the oldest that has sent no request
// yet is closed for a new one; without one, the new one is closed unanswered). Connections to
// servers go through the system's proxy settings, as WebKit's own would.
//
// Runs on a thread of its own. Made and destroyed on the main thread.
class HostFilterProxy {
 public:
  // Whether a connection to `host` (as the request names it, an IPv6 address without brackets)
  // and `port` may be opened. Called on the proxy's thread.
  using Allows = std::function<bool(std::string_view host, uint16_t port)>;
  // Told a refused address: the request's for plain http, "https://<host>:<port>" for a tunnel.
  // Called on GLib's default main context (the main thread), never after the proxy is destroyed.
  using Refused = std::function<void(const std::string& address)>;

  // Listens on 127.0.0.1, port 0. Fails when no socket can be had.
  static base::Result<std::unique_ptr<HostFilterProxy>> start(Allows allows, Refused refused);
  // Stops the thread and closes every connection.
  ~HostFilterProxy();
  HostFilterProxy(const HostFilterProxy&) = delete;
  HostFilterProxy& operator=(const HostFilterProxy&) = delete;

  // What a request head asks of the proxy.
  struct Request {
    bool tunnel = false;  // CONNECT
    std::string method;
    std::string host;     // without brackets
    uint16_t port = 0;    // never 0
    std::string address;  // what a refusal tells
    std::string head;     // a plain request's head as the server gets it, ending in a blank line
  };
  // What `head` asks, or none when it is no proxy request of a scheme the proxy carries. Pure;
  // any thread.
  static std::optional<Request> parseRequest(const RequestHead& head);

  uint16_t port() const;

  // The proxy's address as WebKit's proxy settings take it: "http://127.0.0.1:<port>".
  std::string address() const;

  struct Impl;

 private:
  explicit HostFilterProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace portico::platform
