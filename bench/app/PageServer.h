#pragma once

// The loopback server of the page-load benchmark: HTTP/1.1 on 127.0.0.1 (port 0), plain or TLS
// (OpenSSL, with a self-signed certificate made at run time), that serves a page's sub-resources.
// It answers GET /r/<load>/<index>.<css|bmp|js> with the body of sub-resource <index>, so that
// every load asks for addresses of its own while the bodies stay the same from load to load;
// anything else gets 404. Connections are kept alive (a "Connection: close" request, or an
// HTTP/1.0 one without "Connection: keep-alive", closes after its answer), every socket sets
// TCP_NODELAY and each answer goes out in one write. It counts the connections it accepted and
// the answers it gave, so that a run can tell how many connections a page's loads used.
//
// One thread accepts and one thread serves each connection, with blocking sockets; closeAll()
// ends every connection (a browser's idle ones included) and waits for their threads, so that
// nothing carries over from one load to the next. Thread rule: all methods are thread-safe;
// destroying the server closes everything and joins its threads. Every descriptor is
// close-on-exec. The program must ignore SIGPIPE (a TLS write to a connection the peer has closed
// would raise it).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace portico::bench {

// A self-signed certificate for 127.0.0.1 and its key (P-256), as PEM texts; empty texts when
// OpenSSL fails.
struct SelfSignedCertificate {
  std::string certificatePem;
  std::string keyPem;

  static SelfSignedCertificate make() {
    SelfSignedCertificate made;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    bool ok = key != nullptr && certificate != nullptr;
    if (ok) {
      X509_set_version(certificate, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
      X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
      X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
      X509_set_pubkey(certificate, key);
      X509_NAME* name = X509_get_subject_name(certificate);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
      X509_set_issuer_name(certificate, name);
      X509V3_CTX context;
      X509V3_set_ctx_nodb(&context);
      X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
      X509_EXTENSION* names =
          X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
      ok = names != nullptr && X509_add_ext(certificate, names, -1) == 1 &&
           X509_sign(certificate, key, EVP_sha256()) > 0;
      X509_EXTENSION_free(names);
    }
    if (ok) {
      made.certificatePem = pem([&](BIO* out) { return PEM_write_bio_X509(out, certificate); });
      made.keyPem = pem([&](BIO* out) {
        return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
      });
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (made.certificatePem.empty() || made.keyPem.empty()) return {};
    return made;
  }

 private:
  template <typename Write>
  static std::string pem(Write write) {
    BIO* out = BIO_new(BIO_s_mem());
    std::string text;
    if (out != nullptr && write(out) == 1) {
      char* data = nullptr;
      long length = BIO_get_mem_data(out, &data);
      text.assign(data, static_cast<size_t>(length));
    }
    BIO_free(out);
    return text;
  }
};

class PageServer {
 public:
  // Serves `bodies` (by index; each a content type and a body), in TLS with `certificate` when
  // it is given. Check listening() before use.
  PageServer(std::vector<std::pair<std::string, std::string>> bodies,
             const SelfSignedCertificate* certificate)
      : bodies_(std::move(bodies)) {
    if (certificate != nullptr && !(tls_ = makeContext(*certificate))) return;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1024) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~PageServer() {
    stopping_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // wakes the accepting thread
    if (acceptor_.joinable()) acceptor_.join();
    closeAll();
    if (listener_ >= 0) close(listener_);
    SSL_CTX_free(tls_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  bool listening() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string origin() const {
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  // Connections accepted and sub-resources answered (200) since the last resetCounts().
  long accepted() const { return accepted_.load(); }
  long answered() const { return answered_.load(); }
  void resetCounts() {
    accepted_ = 0;
    answered_ = 0;
  }

  // Ends every open connection and waits for their threads.
  void closeAll() {
    std::vector<std::thread> ending;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, connection] : connections_) {
        if (connection.fd >= 0) shutdown(connection.fd, SHUT_RDWR);
        ending.push_back(std::move(connection.thread));
      }
      connections_.clear();
      ended_.clear();
    }
    for (std::thread& thread : ending) thread.join();
  }

 private:
  static constexpr size_t kMaxHead = 16 * 1024;

  static SSL_CTX* makeContext(const SelfSignedCertificate& certificate) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* certificateText = BIO_new_mem_buf(certificate.certificatePem.data(),
                                           static_cast<int>(certificate.certificatePem.size()));
    BIO* keyText =
        BIO_new_mem_buf(certificate.keyPem.data(), static_cast<int>(certificate.keyPem.size()));
    X509* x509 = PEM_read_bio_X509(certificateText, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
    bool ok = context != nullptr && x509 != nullptr && key != nullptr &&
              SSL_CTX_use_certificate(context, x509) == 1 &&
              SSL_CTX_use_PrivateKey(context, key) == 1;
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(certificateText);
    BIO_free(keyText);
    if (!ok) {
      SSL_CTX_free(context);
      return nullptr;
    }
    return context;
  }

  void acceptLoop() {
    while (!stopping_) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (stopping_) return;
        // Out of descriptors or the like: wait a little rather than spin.
        pollfd waiting{listener_, POLLIN, 0};
        poll(&waiting, 1, 10);
        continue;
      }
      ++accepted_;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      reap();
      std::lock_guard lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      uint64_t id = ++serial_;
      connections_[id] = Connection{fd, std::thread([this, id, fd] { serve(id, fd); })};
    }
  }

  // Joins the threads of the connections that have ended.
  void reap() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      for (uint64_t id : ended_) {
        auto found = connections_.find(id);
        if (found == connections_.end()) continue;
        ended.push_back(std::move(found->second.thread));
        connections_.erase(found);
      }
      ended_.clear();
    }
    for (std::thread& thread : ended) thread.join();
  }

  // Serves connection `id` on `fd` until either side ends it. The descriptor is closed under the
  // mutex, so that closeAll() never shuts down a number reused meanwhile.
  void serve(uint64_t id, int fd) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        finish(id, fd);
        return;
      }
    }
    auto receive = [&](char* buffer, size_t size) -> long {
      return ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(size))
                            : recv(fd, buffer, size, 0);
    };
    auto sendAll = [&](std::string_view data) {
      while (!data.empty()) {
        long sent = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                   : send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<size_t>(sent));
      }
      return true;
    };
    std::string received;
    char buffer[16 * 1024];
    bool open = true;
    while (open) {
      size_t end;
      while ((end = received.find("\r\n\r\n")) == std::string::npos) {
        if (received.size() > kMaxHead) break;
        long got = receive(buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
      }
      if (end == std::string::npos) break;
      std::string_view head(received.data(), end + 2);
      std::string response = answer(head, open);
      received.erase(0, end + 4);
      if (!sendAll(response)) break;
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    finish(id, fd);
  }

  void finish(uint64_t id, int fd) {
    std::lock_guard lock(mutex_);
    close(fd);
    auto found = connections_.find(id);
    if (found == connections_.end()) return;  // closeAll() joins it
    found->second.fd = -1;
    ended_.push_back(id);
  }

  static bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }

  // The whole answer to the request head `head` (lines ending in CRLF); `keepAlive` is cleared
  // when the connection closes after it. Requests have no body here: one with a length closes.
  std::string answer(std::string_view head, bool& keepAlive) {
    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t first = line.find(' ');
    size_t second = line.rfind(' ');
    std::string_view method = line.substr(0, first);
    std::string_view target =
        first < second ? line.substr(first + 1, second - first - 1) : std::string_view();
    std::string_view version = second != std::string_view::npos ? line.substr(second + 1) : "";
    std::optional<std::string_view> connection;
    bool hasBody = false;
    for (size_t at = lineEnd + 2; at < head.size();) {
      size_t next = head.find("\r\n", at);
      std::string_view field = head.substr(at, next - at);
      at = next + 2;
      size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = field.substr(0, colon);
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      if (equalsIgnoringCase(name, "connection")) connection = value;
      if ((equalsIgnoringCase(name, "content-length") && value != "0") ||
          equalsIgnoringCase(name, "transfer-encoding")) {
        hasBody = true;
      }
    }
    keepAlive = version == "HTTP/1.1" ? !(connection && equalsIgnoringCase(*connection, "close"))
                                      : connection && equalsIgnoringCase(*connection, "keep-alive");
    if (hasBody) keepAlive = false;
    const std::pair<std::string, std::string>* body = nullptr;
    if (method == "GET" && target.rfind("/r/", 0) == 0) {
      size_t slash = target.find('/', 3);
      size_t dot = target.rfind('.');
      if (slash != std::string_view::npos && dot != std::string_view::npos && dot > slash + 1) {
        size_t index = 0;
        bool number = true;
        for (char c : target.substr(slash + 1, dot - slash - 1)) {
          number = number && c >= '0' && c <= '9' && index < bodies_.size();
          index = index * 10 + static_cast<size_t>(c - '0');
        }
        if (number && index < bodies_.size()) body = &bodies_[index];
      }
    }
    std::string response;
    if (body == nullptr) {
      response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n";
    } else {
      ++answered_;
      response = "HTTP/1.1 200 OK\r\nContent-Type: " + body->first +
                 "\r\nContent-Length: " + std::to_string(body->second.size()) +
                 "\r\nCache-Control: no-store\r\n";
    }
    if (!keepAlive) response += "Connection: close\r\n";
    response += "\r\n";
    if (body != nullptr) response += body->second;
    return response;
  }

  const std::vector<std::pair<std::string, std::string>> bodies_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long> accepted_{0};
  std::atomic<long> answered_{0};
  std::thread acceptor_;

  struct Connection {
    int fd = -1;  // -1 once closed
    std::thread thread;
  };
  std::mutex mutex_;  // guards serial_, connections_ and ended_
  uint64_t serial_ = 0;
  std::map<uint64_t, Connection> connections_;  // until reaped or closeAll()
  std::vector<uint64_t> ended_;                 // connections whose thread has ended
};

}  // namespace portico::bench
