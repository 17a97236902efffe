#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Result.h"

namespace portico::platform {

// The answer to a page's request the host allow-list refuses: status 401, the header
// WWW-Authenticate: Digest realm = "Portico.plist/ExternalHosts" and the ASCII text
// "ERROR whitelist rejection: url='<refused address>'", never stored. A page of any origin may
// read it, as it could the refused server's own answer to the page's load; a CORS preflight is
// answered 204 so that the request itself gets the refusal.
struct RefusalAnswer {
  // What the answer depends on, taken from the request.
  struct Asked {
    std::string method;          // "GET", "OPTIONS", ...
    std::string origin;          // the Origin header; empty when absent
    std::string requestMethod;   // Access-Control-Request-Method; empty when absent
    std::string requestHeaders;  // Access-Control-Request-Headers; empty when absent
  };

  int status = 401;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
  std::string body;

  static RefusalAnswer of(std::string_view refusedURL, const Asked& asked);

  // The answer as the bytes of an HTTP/1.1 response that closes its connection; without the
  // body when answering a HEAD request (`method`).
  std::string response(std::string_view method) const;
};

// A loopback HTTP endpoint (127.0.0.1, a port of its own) that answers the requests the page
// extension sends it: WebKit follows a redirect only to an http or https address, so a redirect to
// a refused host is sent here, with the page id and the refused address in the query
// (page_extension::endpointAddress). It never forwards anything. Any program of the machine can
// connect, and the page itself reads the address its redirect went to, so it answers only a
// request whose query carries the MAC of its page id and address under its key
// (page_extension::refusalMac), which the application hands the page extension alone: every other
// request gets the same 404, whatever it asks, so that no other program (nor the page, for another
// address or page) learns from it which addresses an allow-list refuses or which pages exist, nor
// makes the application log anything. Each connection gets one answer and is closed. Its request
// head is read by RequestHeadServer, with its limits; a connection whose request carries a valid
// MAC is proven there, so that other programs' connections never take its place. Runs on GLib's
// default main context. Main thread only.
class RefusalServer {
 public:
  // A request whose MAC holds.
  struct Request {
    uint64_t page = 0;  // the page id
    std::string url;    // the refused address
    RefusalAnswer::Asked asked;
  };
  // The answer to a request whose MAC holds; none answers 404.
  using Handler = std::function<std::optional<RefusalAnswer>(const Request& request)>;

  // Listens on 127.0.0.1, port 0, with a key of its own. Fails when no socket can be had.
  static base::Result<std::unique_ptr<RefusalServer>> start(Handler handler);
  ~RefusalServer();
  RefusalServer(const RefusalServer&) = delete;
  RefusalServer& operator=(const RefusalServer&) = delete;

  uint16_t port() const;
  // The key of the MACs a request must carry to be answered: 128 random bits from the kernel's
  // generator, drawn when the endpoint starts, in hexadecimal.
  const std::string& key() const;

  struct Impl;

 private:
  explicit RefusalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace portico::platform
