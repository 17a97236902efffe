#include "platform/webview/webkitgtk/HostFilterProxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "platform/webview/webkitgtk/RefusalServer.h"

namespace portico::platform {
namespace {

constexpr size_t kMaxProxyHead = 16 * 1024;
constexpr guint kProxyHeadSeconds = 10;
constexpr guint kProxyConnectSeconds = 30;
// WebKit keeps a few connections per server; a page cannot make it open more than this at once.
constexpr size_t kMaxProxyConnections = 256;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
  for (size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (equalsIgnoringCase(text.substr(at, word.size()), word)) return true;
  }
  return false;
}

std::optional<uint16_t> portOf(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!g_ascii_isdigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// What a request head asks of the proxy.
struct ProxyRequest {
  bool tunnel = false;
  std::string method;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string address;  // what a refusal tells
  std::string head;     // a plain request's head as the server gets it
};

// The request in `head` (the request line and the header lines, each ending in CRLF), or none
// when it is no proxy request of a scheme the proxy carries.
std::optional<ProxyRequest> parseRequest(std::string_view head) {
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (first == 0 || second == std::string_view::npos) return std::nullopt;
  ProxyRequest request;
  request.method = std::string(line.substr(0, first));
  std::string target(line.substr(first + 1, second - first - 1));
  std::string_view version = line.substr(second + 1);
  if (!version.starts_with("HTTP/1.") || target.empty()) return std::nullopt;

  if (request.method == "CONNECT") {
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::optional<uint16_t> port = portOf(std::string_view(target).substr(colon + 1));
    std::string host = target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of(":[]") != std::string::npos) {
      return std::nullopt;
    }
    if (!port || host.empty()) return std::nullopt;
    request.tunnel = true;
    request.host = std::move(host);
    request.port = *port;
    request.address = "https://" + target;
    return request;
  }

  GUri* uri = g_uri_parse(target.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return std::nullopt;
  const char* host = g_uri_get_host(uri);
  // WebKit asks for a WebSocket handshake with its own scheme.
  const char* scheme = g_uri_get_scheme(uri);
  bool plain = (equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "ws")) &&
               host != nullptr && *host != '\0' && g_uri_get_port(uri) != 0;
  if (plain) {
    request.host = host;
    request.port = g_uri_get_port(uri) > 0 ? static_cast<uint16_t>(g_uri_get_port(uri)) : 80;
    std::string path = g_uri_get_path(uri);
    if (path.empty()) path = "/";
    if (const char* query = g_uri_get_query(uri)) path += std::string("?") + query;
    request.head = request.method + " " + path + " " + std::string(version) + "\r\n";
  }
  g_uri_unref(uri);
  if (!plain) return std::nullopt;
  request.address = std::move(target);

  // The proxy's own headers stay here. The server closes the connection after its answer, so
  // that each request on a connection to the proxy is looked at; a WebSocket handshake keeps its
  // upgrade.
  bool upgrade = false;
  size_t at = lineEnd + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) break;
    std::string_view header = head.substr(at, end - at);
    at = end + 2;
    std::string_view name = header.substr(0, header.find(':'));
    if (equalsIgnoringCase(name, "Connection") && containsIgnoringCase(header, "upgrade")) {
      upgrade = true;
    } else if (equalsIgnoringCase(name, "Connection") || equalsIgnoringCase(name, "Keep-Alive") ||
               equalsIgnoringCase(name, "Proxy-Connection") ||
               equalsIgnoringCase(name, "Proxy-Authorization")) {
      continue;
    }
    request.head.append(header).append("\r\n");
  }
  if (!upgrade) request.head += "Connection: close\r\n";
  request.head += "\r\n";
  return request;
}

// The whitelist's refusal of a plain request, as the bytes of a response.
std::string refusalOf(const ProxyRequest& request) {
  RefusalAnswer::Asked asked;
  asked.method = request.method;
  RefusalAnswer answer = RefusalAnswer::of(request.address, asked);
  std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [name, value] : answer.headers) reply += name + ": " + value + "\r\n";
  reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  reply += "Connection: close\r\n\r\n";
  if (request.method != "HEAD") reply += answer.body;
  return reply;
}

}  // namespace

struct HostFilterProxy::Impl {
  // One client connection, from its request head to the end of what it carries.
  struct Connection {
    enum class Phase { kHead, kAnswering, kConnecting, kGreeting, kForwarding, kSpliced };

    Impl* proxy;
    GSocketConnection* client;  // owned
    GCancellable* cancel;       // owned
    Phase phase = Phase::kHead;
    GIOStream* server = nullptr;  // owned, once connected
    GSource* deadline = nullptr;  // owned
    std::array<char, 4096> buffer{};
    std::string received;  // the head, and what followed it in the same reads
    std::string toClient;
    std::string toServer;
  };

  GMainContext* context = nullptr;  // owned; the proxy thread's
  GMainLoop* loop = nullptr;        // owned
  GSocket* listening = nullptr;     // owned until the thread takes it
  uint16_t port = 0;
  Allows allows;
  // Held here, and weakly by each refusal on its way to the main thread.
  std::shared_ptr<Refused> refused;
  std::thread thread;

  // The proxy thread's alone.
  GSocketService* service = nullptr;  // owned
  GSocketClient* dialer = nullptr;    // owned
  std::vector<std::shared_ptr<Connection>> connections;
  size_t pending = 0;  // operations under way

  ~Impl() {
    if (listening != nullptr) g_object_unref(listening);
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }

  // Runs `function` on `target` (a context this thread does not run).
  static void post(GMainContext* target, GSourceFunc function, gpointer data,
                   GDestroyNotify destroy) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, function, data, destroy);
    g_source_attach(source, target);
    g_source_unref(source);
  }

  void run() {
    g_main_context_push_thread_default(context);
    service = g_socket_service_new();
    dialer = g_socket_client_new();
    g_signal_connect(service, "incoming", G_CALLBACK(&Impl::onIncoming), this);
    GError* error = nullptr;
    if (g_socket_listener_add_socket(G_SOCKET_LISTENER(service), listening, nullptr, &error)) {
      g_socket_service_start(service);
      g_main_loop_run(loop);
    } else {
      g_error_free(error);
    }
    // The cancelled operations complete on this context, promptly.
    while (pending > 0) g_main_context_iteration(context, TRUE);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_object_unref(dialer);
    g_object_unref(service);
    g_main_context_pop_thread_default(context);
  }

  static gboolean onStop(gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    g_signal_handlers_disconnect_by_data(impl->service, impl);
    g_socket_service_stop(impl->service);
    g_socket_listener_close(G_SOCKET_LISTENER(impl->service));
    while (!impl->connections.empty()) impl->end(impl->connections.back().get());
    g_main_loop_quit(impl->loop);
    return G_SOURCE_REMOVE;
  }

  void end(Connection* connection) {
    auto found = std::find_if(connections.begin(), connections.end(),
                              [connection](const auto& open) { return open.get() == connection; });
    if (found == connections.end()) return;
    std::shared_ptr<Connection> ending = std::move(*found);
    connections.erase(found);
    clearDeadline(*ending);
    // Pending operations complete cancelled, and find the connection gone.
    g_cancellable_cancel(ending->cancel);
    g_io_stream_close(G_IO_STREAM(ending->client), nullptr, nullptr);
    g_object_unref(ending->client);
    if (ending->server != nullptr) {
      g_io_stream_close(ending->server, nullptr, nullptr);
      g_object_unref(ending->server);
    }
    g_object_unref(ending->cancel);
  }

  void setDeadline(Connection& connection, guint seconds) {
    clearDeadline(connection);
    connection.deadline = g_timeout_source_new_seconds(seconds);
    g_source_set_callback(connection.deadline, &Impl::onDeadline, &connection, nullptr);
    g_source_attach(connection.deadline, context);
  }

  static void clearDeadline(Connection& connection) {
    if (connection.deadline == nullptr) return;
    g_source_destroy(connection.deadline);
    g_source_unref(connection.deadline);
    connection.deadline = nullptr;
  }

  static gboolean onDeadline(gpointer data) noexcept {
    auto* connection = static_cast<Connection*>(data);
    connection->proxy->end(connection);
    return G_SOURCE_REMOVE;
  }

  // The data of a pending operation: a weak reference, so that a completion that arrives after
  // the connection ended (cancelled, or already queued) finds nothing. The proxy counts them, so
  // that it stops only once each has completed.
  struct Pending {
    Impl* proxy;
    std::weak_ptr<Connection> connection;
  };
  static gpointer callback(const std::shared_ptr<Connection>& connection) {
    ++connection->proxy->pending;
    return new Pending{connection->proxy, connection};
  }
  static std::shared_ptr<Connection> calledBack(gpointer data, GError* error) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    --pending->proxy->pending;
    bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) g_error_free(error);
    return cancelled ? nullptr : pending->connection.lock();
  }

  static gboolean onIncoming(GSocketService*, GSocketConnection* socket, GObject*,
                             gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    // Not taking the connection closes it.
    if (impl->connections.size() >= kMaxProxyConnections) return TRUE;
    try {
      auto connection = std::make_shared<Connection>(
          Connection{impl, G_SOCKET_CONNECTION(g_object_ref(socket)), g_cancellable_new()});
      impl->connections.push_back(connection);
      impl->setDeadline(*connection, kProxyHeadSeconds);
      impl->read(connection);
    } catch (const std::exception&) {
      // Out of memory: the connection is dropped.
    }
    return TRUE;
  }

  void read(const std::shared_ptr<Connection>& connection) {
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(connection->client)),
                              connection->buffer.data(), connection->buffer.size(),
                              G_PRIORITY_DEFAULT, connection->cancel, &Impl::onRead,
                              callback(connection));
  }

  static void onRead(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    gssize read = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
    std::shared_ptr<Connection> connection = calledBack(data, error);
    if (!connection) return;
    Impl* impl = connection->proxy;
    try {
      if (read <= 0) {
        impl->end(connection.get());
        return;
      }
      connection->received.append(connection->buffer.data(), static_cast<size_t>(read));
      size_t end = connection->received.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (connection->received.size() > kMaxProxyHead) {
          impl->end(connection.get());
        } else {
          impl->read(connection);
        }
        return;
      }
      impl->decide(connection, end);
    } catch (const std::exception&) {
      // Out of memory: the connection is dropped.
      impl->end(connection.get());
    }
  }

  // The head ends at `end` (its blank line): answered here, or the server is dialled.
  void decide(const std::shared_ptr<Connection>& connection, size_t end) {
    std::string_view received = connection->received;
    std::optional<ProxyRequest> request = parseRequest(received.substr(0, end + 2));
    std::string_view rest = received.substr(end + 4);
    if (!request) {
      answer(connection, std::string(kBadRequest));
      return;
    }
    if (!allows(request->host, request->port)) {
      tellRefused(request->address);
      answer(connection, request->tunnel ? std::string(kForbidden) : refusalOf(*request));
      return;
    }
    if (request->tunnel) {
      connection->toClient = kEstablished;
      connection->toServer = rest;
    } else {
      connection->toServer = request->head;
      connection->toServer.append(rest);
    }
    connection->received.clear();
    connection->phase = Connection::Phase::kConnecting;
    setDeadline(*connection, kProxyConnectSeconds);
    GSocketConnectable* server = g_network_address_new(request->host.c_str(), request->port);
    g_socket_client_connect_async(dialer, server, connection->cancel, &Impl::onConnected,
                                  callback(connection));
    g_object_unref(server);
  }

  void tellRefused(std::string address) {
    struct Told {
      std::weak_ptr<Refused> refused;
      std::string address;
    };
    post(
        nullptr,
        [](gpointer data) noexcept -> gboolean {
          auto* told = static_cast<Told*>(data);
          if (std::shared_ptr<Refused> refused = told->refused.lock()) {
            try {
              (*refused)(told->address);
            } catch (const std::exception&) {
              // The observer failed; the refusal itself stands.
            }
          }
          return G_SOURCE_REMOVE;
        },
        new Told{refused, std::move(address)},
        [](gpointer data) { delete static_cast<Told*>(data); });
  }

  void answer(const std::shared_ptr<Connection>& connection, std::string reply) {
    connection->phase = Connection::Phase::kAnswering;
    connection->toClient = std::move(reply);
    write(connection, G_IO_STREAM(connection->client), connection->toClient);
  }

  void write(const std::shared_ptr<Connection>& connection, GIOStream* to,
             const std::string& bytes) {
    g_output_stream_write_all_async(g_io_stream_get_output_stream(to), bytes.data(), bytes.size(),
                                    G_PRIORITY_DEFAULT, connection->cancel, &Impl::onWritten,
                                    callback(connection));
  }

  static void onConnected(GObject* dialer, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    GSocketConnection* server =
        g_socket_client_connect_finish(G_SOCKET_CLIENT(dialer), result, &error);
    std::shared_ptr<Connection> connection = calledBack(data, error);
    if (!connection || server == nullptr) {
      if (server != nullptr) g_object_unref(server);
      if (connection) connection->proxy->end(connection.get());
      return;
    }
    connection->server = G_IO_STREAM(server);
    connection->phase = Connection::Phase::kGreeting;
    if (!connection->toClient.empty()) {
      connection->proxy->write(connection, G_IO_STREAM(connection->client), connection->toClient);
    } else {
      connection->proxy->forward(connection);
    }
  }

  void forward(const std::shared_ptr<Connection>& connection) {
    connection->phase = Connection::Phase::kForwarding;
    if (!connection->toServer.empty()) {
      write(connection, connection->server, connection->toServer);
    } else {
      splice(connection);
    }
  }

  static void onWritten(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    bool written =
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &error);
    std::shared_ptr<Connection> connection = calledBack(data, error);
    if (!connection) return;
    Impl* impl = connection->proxy;
    if (!written || connection->phase == Connection::Phase::kAnswering) {
      impl->end(connection.get());
    } else if (connection->phase == Connection::Phase::kGreeting) {
      impl->forward(connection);
    } else {
      impl->splice(connection);
    }
  }

  // From here on the bytes pass both ways until either side closes; then both are closed.
  void splice(const std::shared_ptr<Connection>& connection) {
    connection->phase = Connection::Phase::kSpliced;
    clearDeadline(*connection);
    connection->toClient.clear();
    connection->toServer.clear();
    g_io_stream_splice_async(G_IO_STREAM(connection->client), connection->server,
                             static_cast<GIOStreamSpliceFlags>(G_IO_STREAM_SPLICE_CLOSE_STREAM1 |
                                                               G_IO_STREAM_SPLICE_CLOSE_STREAM2),
                             G_PRIORITY_DEFAULT, connection->cancel, &Impl::onSpliced,
                             callback(connection));
  }

  static void onSpliced(GObject*, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    g_io_stream_splice_finish(result, &error);
    std::shared_ptr<Connection> connection = calledBack(data, error);
    if (connection) connection->proxy->end(connection.get());
  }
};

base::Result<std::unique_ptr<HostFilterProxy>> HostFilterProxy::start(Allows allows,
                                                                      Refused refused) {
  auto impl = std::make_unique<Impl>();
  impl->allows = std::move(allows);
  impl->refused = std::make_shared<Refused>(std::move(refused));
  GError* error = nullptr;
  impl->listening =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (impl->listening != nullptr) {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    bool bound = g_socket_bind(impl->listening, address, FALSE, &error) &&
                 g_socket_listen(impl->listening, &error);
    g_object_unref(address);
    GSocketAddress* local = bound ? g_socket_get_local_address(impl->listening, &error) : nullptr;
    if (local != nullptr) {
      impl->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      g_object_unref(local);
    }
  }
  if (impl->port == 0) {
    std::string message = error != nullptr ? error->message : "no socket";
    if (error != nullptr) g_error_free(error);
    return base::Error::withDescription("WebKitErrorDomain", 0,
                                        "The host filter cannot listen: " + message);
  }
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  Impl* running = impl.get();
  impl->thread = std::thread([running] { running->run(); });
  return std::unique_ptr<HostFilterProxy>(new HostFilterProxy(std::move(impl)));
}

HostFilterProxy::HostFilterProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostFilterProxy::~HostFilterProxy() {
  Impl::post(impl_->context, &Impl::onStop, impl_.get(), nullptr);
  impl_->thread.join();
}

uint16_t HostFilterProxy::port() const { return impl_->port; }

std::string HostFilterProxy::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

}  // namespace portico::platform
