#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace portico::testing {

// One request as the server received it. Header names keep their spelling; header() looks them
// up without regard to case.
struct RecordedRequest {
  std::string method;
  std::string target;   // the request line's target: "/path?query"
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;    // decoded when the request body was chunked
  std::string head;    // the raw bytes of the request line and header block, with the "\r\n\r\n"
  int connection = 0;  // 1 for the first accepted connection, 2 for the second, ...

  // The value of the first header `name` (any case), or empty when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

// What the server does with one request.
struct ScriptedResponse {
  enum class Action {
    kRespond,      // send the response below
    kStall,        // never answer; the connection stays open until the server stops
    kDrop,         // close the connection without answering
    kDropMidBody,  // send the head and the first half of the body, then close
    kEndless,      // a chunked body that never ends: `body` as one chunk, again and again, until
                   // the client goes or the server stops
  };
  // How the body is framed.
  enum class Framing {
    kContentLength,   // "Content-Length" (unless `headers` already carries one)
    kChunked,         // "Transfer-Encoding: chunked", `chunkSize` bytes per chunk (0: one chunk)
    kCloseDelimited,  // no length; the server closes the connection after the body
  };

  Action action = Action::kRespond;
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::kContentLength;
  size_t chunkSize = 0;
  // False adds "Connection: close" and closes the connection after this response.
  bool keepAlive = true;
  // When not empty, sent verbatim instead of status, headers and body (then the connection is
  // closed unless keepAlive).
  std::string raw;
  // When positive, the response (head and body) goes out one byte at a time with this pause
  // between bytes, as a server trickling its answer does; stopping the server ends it.
  std::chrono::milliseconds trickle{0};
  // With `trickle`: the head goes out at once and only the body trickles (an endless body's
  // chunks included), as a server that streams its answer a byte at a time does.
  bool trickleBodyOnly = false;

  // A 200 response with `body` and, when given, a Content-Type.
  static ScriptedResponse ok(std::string body, std::string contentType = "text/plain");
  // A redirect (301, 302, 303, 307, 308) to `location`, with an empty body.
  static ScriptedResponse redirect(int status, std::string location);
  static ScriptedResponse stall();
  static ScriptedResponse drop();
};

// A small HTTP/1.1 server on 127.0.0.1, port 0, for tests of HTTP clients. It runs on threads of
// its own (one accepting, one per connection), so the test's run loop stays free. Every request is
// recorded; the answer comes from the handler, by default from the routes set with route(), and
// 404 for other paths. Supports plain and TLS connections, persistent connections
// (Keep-Alive; HTTP/1.0 and "Connection: close" requests close after the answer), chunked and
// Content-Length request bodies with "Expect: 100-continue", and the response shapes of
// ScriptedResponse: Content-Length, chunked and close-delimited bodies, stalls, dropped
// connections, redirects and raw bytes.
//
// Thread rule: all methods are thread-safe. The handler runs on a connection thread. Destroying
// the server closes every connection (stalled ones included) and joins its threads.
class LoopbackHttpServer {
 public:
  // A TLS version, for a server that speaks nothing newer.
  enum class TlsVersion { kNewest, kTls1_0, kTls1_1, kTls1_2 };

  struct Options {
    // TLS: the server's certificate chain and private key (PEM files), e.g. from
    // TlsTestCertificate. Plain HTTP when empty.
    std::string certificateFile;
    std::string privateKeyFile;
    // The newest TLS version the server speaks, for a server of an older time. TLS 1.0 and 1.1
    // come with the security level they need (OpenSSL's 0), whatever the system's policy says.
    TlsVersion newestTlsVersion = TlsVersion::kNewest;
    // The port to listen on; 0 takes a free one. For a server that comes back where one was
    // stopped (the port of the stopped one).
    uint16_t port = 0;
    // Listens on every address of the network namespace (0.0.0.0) rather than on 127.0.0.1: for
    // a server of a test network namespace reached at an address of its own.
    bool anyAddress = false;
    // Listens on every address of both families ([::], IPv4 ones through their IPv4-mapped form),
    // as most services of a machine do: for a service a test checks no page reaches.
    bool everyFamily = false;
    // An IPv4 address of the network namespace to listen on, in place of 127.0.0.1 (unless
    // anyAddress): for a server a test reaches at an address it gave the namespace.
    std::string address;
  };

  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Starts listening. Aborts the test program when no socket or TLS context can be made.
  LoopbackHttpServer();
  explicit LoopbackHttpServer(Options options);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const { return port_; }
  bool isTLS() const { return tls_ != nullptr; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>" (TLS names the host the test
  // certificate is issued for), followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Answers requests whose path (without query) equals `path` with `response`.
  void route(std::string path, ScriptedResponse response);
  // Replaces routing: every request is answered by `handler`.
  void setHandler(Handler handler);

  // Copies of the requests received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Waits (without running any loop) until `count` requests have arrived or `limit` passed;
  // whether they arrived. For tests whose client waits on a thread of its own.
  bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;
  // The number of connections accepted so far (TLS handshakes that failed included).
  int acceptedConnections() const { return accepted_.load(); }

 private:
  struct TlsContext;
  class Connection;

  void acceptLoop();
  void serve(std::shared_ptr<Connection> connection, int index);
  ScriptedResponse answer(const RecordedRequest& request);

  std::unique_ptr<TlsContext> tls_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable stopped_;
  mutable std::condition_variable recorded_;  // a request was recorded
  Handler handler_;
  std::map<std::string, ScriptedResponse> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
};

// `text` repeated `times` times, compressed for a coded body: windowBits 31 gives the gzip coding,
// 15 the zlib wrapper ("deflate"), -15 a bare deflate stream. Made a piece at a time, so a body
// that stands for gigabytes costs only what it compresses to.
std::string deflated(std::string_view text, int windowBits, size_t times = 1);

// A loopback TCP port on which nothing listens (a port just bound and released), for tests of
// refused connections.
uint16_t unusedLoopbackPort();

}  // namespace portico::testing
