#include "platform/webview/webkitgtk/HostFilterProxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include "platform/webview/webkitgtk/RefusalServer.h"
#include "platform/webview/webkitgtk/RequestHeadServer.h"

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

}  // namespace

std::optional<HostFilterProxy::Request> HostFilterProxy::parseRequest(const RequestHead& head) {
  Request request;
  request.method = head.method;
  const std::string& target = head.target;
  const char* version = head.version == SOUP_HTTP_1_0 ? "HTTP/1.0" : "HTTP/1.1";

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
    request.head = request.method + " " + path + " " + version + "\r\n";
  }
  g_uri_unref(uri);
  if (!plain) return std::nullopt;
  request.address = std::move(target);

  // The proxy's own headers stay here. The server closes the connection after its answer, so
  // that each request on a connection to the proxy is looked at; a WebSocket handshake keeps its
  // upgrade.
  bool upgrade = false;
  SoupMessageHeadersIter headers;
  soup_message_headers_iter_init(&headers, head.headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&headers, &name, &value)) {
    if (equalsIgnoringCase(name, "Connection") && containsIgnoringCase(value, "upgrade")) {
      upgrade = true;
    } else if (equalsIgnoringCase(name, "Connection") || equalsIgnoringCase(name, "Keep-Alive") ||
               equalsIgnoringCase(name, "Proxy-Connection") ||
               equalsIgnoringCase(name, "Proxy-Authorization")) {
      continue;
    }
    request.head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!upgrade) request.head += "Connection: close\r\n";
  request.head += "\r\n";
  return request;
}

namespace {

// The whitelist's refusal of a plain request, as the bytes of a response.
std::string refusalOf(const HostFilterProxy::Request& request) {
  RefusalAnswer::Asked asked;
  asked.method = request.method;
  return RefusalAnswer::of(request.address, asked).response(request.method);
}

}  // namespace

struct HostFilterProxy::Impl {
  // One client connection, from its request head to the end of what it carries.
  struct Connection : RequestHeadServer::Connection {
    enum class Phase { kAnswering, kConnecting, kGreeting, kForwarding, kSpliced };

    Phase phase = Phase::kAnswering;
    GIOStream* upstream = nullptr;  // the server's; owned, once connected
    std::string toClient;
    std::string toServer;

    void ended() override {
      if (upstream == nullptr) return;
      g_io_stream_close(upstream, nullptr, nullptr);
      g_object_unref(upstream);
      upstream = nullptr;
    }
  };

  GMainContext* context = nullptr;  // owned; the proxy thread's
  GMainLoop* loop = nullptr;        // owned
  GSocket* listening = nullptr;     // owned
  uint16_t port = 0;
  Allows allows;
  // Held here, and weakly by each refusal on its way to the main thread.
  std::shared_ptr<Refused> refused;
  std::thread thread;

  // The proxy thread's alone.
  std::unique_ptr<RequestHeadServer> heads;
  GSocketClient* dialer = nullptr;  // owned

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
    dialer = g_socket_client_new();
    heads = std::make_unique<RequestHeadServer>(
        listening,
        RequestHeadServer::Limits{.maxHead = kMaxProxyHead,
                                  .headSeconds = kProxyHeadSeconds,
                                  .strangerHeadSeconds = kProxyHeadSeconds,
                                  .maxConnections = kMaxProxyConnections},
        [] { return std::make_shared<Connection>(); },
        [this](const std::shared_ptr<RequestHeadServer::Connection>& connection,
               std::optional<RequestHead> head) {
          decide(std::static_pointer_cast<Connection>(connection), head);
        });
    g_main_loop_run(loop);
    // The cancelled operations complete on this context, promptly.
    while (heads->pending() > 0) g_main_context_iteration(context, TRUE);
    heads.reset();
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_object_unref(dialer);
    g_main_context_pop_thread_default(context);
  }

  static gboolean onStop(gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    impl->heads->stop();
    g_main_loop_quit(impl->loop);
    return G_SOURCE_REMOVE;
  }

  // The head has come (none when it could not be taken): answered here, or the server is
  // dialled.
  void decide(const std::shared_ptr<Connection>& connection,
              const std::optional<RequestHead>& head) {
    std::optional<Request> request = head ? parseRequest(*head) : std::nullopt;
    if (!request) {
      answer(connection, std::string(kBadRequest));
      return;
    }
    // Until clients are asked for a secret, a connection that sent a request counts as the
    // application's own: only silent ones make room for others.
    heads->prove(*connection);
    if (!allows(request->host, request->port)) {
      tellRefused(request->address);
      answer(connection, request->tunnel ? std::string(kForbidden) : refusalOf(*request));
      return;
    }
    if (request->tunnel) {
      connection->toClient = kEstablished;
      connection->toServer = connection->received;
    } else {
      connection->toServer = request->head;
      connection->toServer.append(connection->received);
    }
    connection->received.clear();
    connection->phase = Connection::Phase::kConnecting;
    heads->setDeadline(*connection, kProxyConnectSeconds);
    GSocketConnectable* server = g_network_address_new(request->host.c_str(), request->port);
    g_socket_client_connect_async(dialer, server, connection->cancel, &Impl::onConnected,
                                  RequestHeadServer::callback(connection));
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

  static void write(const std::shared_ptr<Connection>& connection, GIOStream* to,
                    const std::string& bytes) {
    g_output_stream_write_all_async(g_io_stream_get_output_stream(to), bytes.data(), bytes.size(),
                                    G_PRIORITY_DEFAULT, connection->cancel, &Impl::onWritten,
                                    RequestHeadServer::callback(connection));
  }

  static void onConnected(GObject* dialer, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    GSocketConnection* server =
        g_socket_client_connect_finish(G_SOCKET_CLIENT(dialer), result, &error);
    std::shared_ptr<Connection> connection = RequestHeadServer::calledBack<Connection>(data, error);
    if (!connection || server == nullptr) {
      if (server != nullptr) g_object_unref(server);
      if (connection) connection->server->end(connection.get());
      return;
    }
    connection->upstream = G_IO_STREAM(server);
    connection->phase = Connection::Phase::kGreeting;
    if (!connection->toClient.empty()) {
      write(connection, G_IO_STREAM(connection->client), connection->toClient);
    } else {
      forward(connection);
    }
  }

  static void forward(const std::shared_ptr<Connection>& connection) {
    connection->phase = Connection::Phase::kForwarding;
    if (!connection->toServer.empty()) {
      write(connection, connection->upstream, connection->toServer);
    } else {
      splice(connection);
    }
  }

  static void onWritten(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    bool written =
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &error);
    std::shared_ptr<Connection> connection = RequestHeadServer::calledBack<Connection>(data, error);
    if (!connection) return;
    if (!written || connection->phase == Connection::Phase::kAnswering) {
      connection->server->end(connection.get());
    } else if (connection->phase == Connection::Phase::kGreeting) {
      forward(connection);
    } else {
      splice(connection);
    }
  }

  // From here on the bytes pass both ways until either side closes; then both are closed.
  static void splice(const std::shared_ptr<Connection>& connection) {
    connection->phase = Connection::Phase::kSpliced;
    RequestHeadServer::clearDeadline(*connection);
    connection->toClient.clear();
    connection->toServer.clear();
    g_io_stream_splice_async(G_IO_STREAM(connection->client), connection->upstream,
                             static_cast<GIOStreamSpliceFlags>(G_IO_STREAM_SPLICE_CLOSE_STREAM1 |
                                                               G_IO_STREAM_SPLICE_CLOSE_STREAM2),
                             G_PRIORITY_DEFAULT, connection->cancel, &Impl::onSpliced,
                             RequestHeadServer::callback(connection));
  }

  static void onSpliced(GObject*, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    g_io_stream_splice_finish(result, &error);
    std::shared_ptr<Connection> connection = RequestHeadServer::calledBack<Connection>(data, error);
    if (connection) connection->server->end(connection.get());
  }
};

base::Result<std::unique_ptr<HostFilterProxy>> HostFilterProxy::start(Allows allows,
                                                                      Refused refused) {
  auto impl = std::make_unique<Impl>();
  impl->allows = std::move(allows);
  impl->refused = std::make_shared<Refused>(std::move(refused));
  PORTICO_TRY_ASSIGN(impl->listening, RequestHeadServer::listenOnLoopback("The host filter"));
  impl->port = RequestHeadServer::portOf(impl->listening);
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
