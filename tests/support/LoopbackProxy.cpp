/*
 * Runs a small proxy on a loopback port that speaks SOCKS5 and HTTP, both CONNECT and plain
 * forwarding, and notes what clients asked of it. acceptLoop() starts a thread for each
 * connection; serve() reads the request there, records it, connects to the target and lets
 * splice() carry the bytes until one side ends. The rules a test sets and the list of requests are
 * shared with these threads under mutex_, and are read anew for each connection. The destructor
 * stops accepting first, then wakes and joins the threads.
 */
#include "tests/support/LoopbackProxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/Base64.h"

namespace portico::testing {
namespace {

// recv may return fewer bytes than asked for, so it loops until all n are in. False means the peer
// closed or an error came first; n = 0 succeeds without reading.
bool readExactly(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, out, n, 0);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool sendText(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

// Returns a connected IPv4 socket that the caller must close, or -1 on failure. Only the first
// address found is tried.
int connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  return fd;
}

// Copies bytes both ways until either side closes.
void splice(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  uint8_t buffer[16384];
  for (;;) {
    // Ten seconds without traffic in either direction also end the copying. Both sockets stay open
    // for the caller to close.
    if (::poll(fds, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors go on to recv as well, which then reports the end of the stream and
      // stops the loop.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
    }
  }
}

// "host:port" into its parts (brackets of an IPv6 literal removed).
bool splitAuthority(const std::string& authority, std::string* host, int* port) {
  // Takes the last colon because an IPv6 literal has colons of its own: "[::1]:443" gives "::1"
  // and 443. With no colon at all, host and port are left untouched, which the forwarding code
  // relies on for its default port.
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return false;
  *host = authority.substr(0, colon);
  if (host->size() > 2 && host->front() == '[') *host = host->substr(1, host->size() - 2);
  *port = std::atoi(authority.c_str() + colon + 1);
  return *port > 0;
}

// The search starts after the first line break, so the request line is never taken for a field.
// Names match in any letter case, and the first match wins. An absent field gives nullopt, a field
// without a value an empty string.
std::optional<std::string> headerValue(const std::string& head, const std::string& name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t colon = line.find(':');
    // The colon must sit right after the name, so a longer field name that merely begins with it
    // does not match.
    if (colon != std::string::npos && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        colon == name.size()) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? std::string() : line.substr(v);
    }
  }
  return std::nullopt;
}

}  // namespace

LoopbackProxy::LoopbackProxy() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which lets the system choose a free one; getsockname below reads
  // it back.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop needs the listening socket ready.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackProxy::~LoopbackProxy() {
  // Set before the shutdown so that the accept call it wakes finds the flag and leaves the loop.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // After this join no connection can be added, so the lists below are complete.
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutting the client sockets down wakes threads that wait in recv or poll; closing is left to
    // the threads themselves.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(threads_);
  }
  // Joined without the lock, because each thread takes mutex_ to finish and would otherwise wait
  // forever.
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : fds_) ::close(fd);
}

// Limits HTTP CONNECT only; SOCKS5 and forwarded requests are not checked against it.
void LoopbackProxy::allowConnectOnlyTo(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  connectPort_ = port;
}

void LoopbackProxy::resolveToLoopback(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  loopbackNames_.push_back(name);
}

// Stores the complete field value to compare against: user "u" with password "p" gives "Basic
// dTpw". It applies to HTTP requests, not to SOCKS5.
void LoopbackProxy::requireBasic(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  std::lock_guard<std::mutex> lock(mutex_);
  expectedAuthorization_ = "Basic " + base::base64Encode(base::Bytes(plain.begin(), plain.end()));
}

std::vector<LoopbackProxy::Received> LoopbackProxy::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Kinds are matched whole, so "CONNECT" does not count "refused CONNECT".
size_t LoopbackProxy::count(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(received_.begin(), received_.end(),
                       [&](const Received& r) { return r.kind == kind; });
}

void LoopbackProxy::record(Received r) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.push_back(std::move(r));
}

void LoopbackProxy::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Held until the thread is stored, so the destructor sees the socket and its thread together.
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve(fd);
      std::lock_guard<std::mutex> done(mutex_);
      // Removed before it is closed, both under the lock; otherwise the destructor could shut down
      // a descriptor number already reused for something else.
      fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
      ::close(fd);
    });
  }
}

void LoopbackProxy::serve(int fd) {
  auto reach = [this](const std::string& host, int port) {
    bool loopback = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loopback =
          std::find(loopbackNames_.begin(), loopbackNames_.end(), host) != loopbackNames_.end();
    }
    return connectTo(loopback ? "127.0.0.1" : host, port);
  };
  uint8_t first = 0;
  // Peeking leaves the byte in the socket, so whichever parser follows reads its message from the
  // start. SOCKS5 opens with the byte 5, an HTTP request with the letters of its method.
  if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
  if (first == 5) {
    // SOCKS5: method selection, then CONNECT.
    uint8_t hello[2];
    if (!readExactly(fd, hello, 2)) return;
    // The offered methods are read only to get past them; the answer is 0, no authentication,
    // whatever the client listed.
    std::vector<uint8_t> methods(hello[1]);
    if (!readExactly(fd, methods.data(), methods.size())) return;
    const uint8_t choose[2] = {5, 0};
    if (!sendAll(fd, choose, 2)) return;
    uint8_t req[4];
    // Command 1 is CONNECT; for others the connection simply ends.
    if (!readExactly(fd, req, 4) || req[1] != 1) return;
    std::string host;
    // Type 3 is a name preceded by its length byte and type 1 is four IPv4 bytes. Other types,
    // IPv6 among them, are not served.
    if (req[3] == 3) {
      uint8_t n = 0;
      if (!readExactly(fd, &n, 1)) return;
      host.resize(n);
      if (!readExactly(fd, reinterpret_cast<uint8_t*>(host.data()), n)) return;
    } else if (req[3] == 1) {
      uint8_t a[4];
      if (!readExactly(fd, a, 4)) return;
      host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
             std::to_string(a[3]);
    } else {
      return;
    }
    uint8_t p[2];
    if (!readExactly(fd, p, 2)) return;
    // The port comes high byte first: 1 and 187 give 256 + 187 = 443.
    int port = p[0] << 8 | p[1];
    // Recorded before connecting, so attempts that fail are counted too.
    record({"SOCKS5", host + ":" + std::to_string(port), std::nullopt});
    int target = reach(host, port);
    const uint8_t reply[10] = {5, static_cast<uint8_t>(target < 0 ? 5 : 0), 0, 1, 127, 0, 0, 1, 0,
                               0};
    if (!sendAll(fd, reply, sizeof reply) || target < 0) return;
    splice(fd, target);
    ::close(target);
    return;
  }
  // HTTP: one request head.
  std::string head;
  char c;
  // Reads one byte at a time so that nothing beyond the blank line is taken; a request body stays
  // in the socket for splice() to carry.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return;
    head += c;
  }
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string method = head.substr(0, sp1), target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::optional<std::string> authorization = headerValue(head, "Proxy-Authorization");
  std::optional<std::string> expected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    expected = expectedAuthorization_;
  }
  // A request without the field is refused too, since an empty optional differs from a set one.
  if (expected && authorization != expected) {
    record({"refused", target, authorization});
    sendText(fd,
             "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
             "realm=\"proxy\"\r\nContent-Length: 6\r\nConnection: close\r\n\r\nlog in");
    return;
  }
  if (method == "CONNECT") {
    std::string host;
    int port = 0;
    const bool named = splitAuthority(target, &host, &port);
    std::optional<uint16_t> only;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      only = connectPort_;
    }
    if (only && port != *only) {
      record({"refused CONNECT", target, authorization});
      sendText(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    record({"CONNECT", target, authorization});
    // A target that did not split into host and port is answered with 502, like one that cannot be
    // reached.
    int out = named ? reach(host, port) : -1;
    if (out < 0) {
      sendText(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    sendText(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    splice(fd, out);
    ::close(out);
    return;
  }
  // Absolute form: forward to the origin with an origin-form target and no proxy fields.
  record({"forward", target, authorization});
  size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string::npos) return;
  size_t pathAt = target.find('/', schemeEnd + 3);
  std::string authority = target.substr(
      schemeEnd + 3, pathAt == std::string::npos ? std::string::npos : pathAt - schemeEnd - 3);
  // The whole address without a path asks OPTIONS of the server itself ("*").
  std::string path = pathAt != std::string::npos ? target.substr(pathAt)
                     : method == "OPTIONS"       ? "*"
                                                 : "/";
  std::string host;
  int port = 80;
  // Without a port in the address the whole authority is the host and port keeps its 80.
  if (!splitAuthority(authority, &host, &port)) host = authority;
  int out = reach(host, port);
  if (out < 0) {
    sendText(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // One request per connection: the client's next one may be for another origin.
  std::string forwarded = method + " " + path + head.substr(sp2);
  for (const char* name : {"Proxy-Authorization", "Proxy-Connection", "Connection"}) {
    if (auto v = headerValue(forwarded, name)) {
      std::string line = std::string(name) + ": " + *v + "\r\n";
      size_t at = forwarded.find(line);
      if (at != std::string::npos) forwarded.erase(at, line.size());
    }
  }
  // The head ends with two line breaks, so two bytes before its end is the place for one more
  // field ahead of the blank line.
  forwarded.insert(forwarded.size() - 2, "Connection: close\r\n");
  sendText(out, forwarded);
  // Carries any request body to the origin and the response back, until one side closes.
  splice(fd, out);
  ::close(out);
}

}  // namespace portico::testing
