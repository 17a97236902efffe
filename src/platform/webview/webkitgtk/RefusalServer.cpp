#include "platform/webview/webkitgtk/RefusalServer.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <exception>

#include "base/ByteView.h"
#include "base/Hex.h"
#include "base/Log.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/webview/webkitgtk/PageExtensionProtocol.h"

namespace portico::platform {
namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr guint kHeadSeconds = 10;
// Pages reach the endpoint once per refused redirect, one at a time each; any other local
// program opening connections beyond this finds them closed at once.
constexpr size_t kMaxConnections = 64;
// The random bytes of the key.
constexpr size_t kKeyBytes = 16;

// The value of header `name` (any case) in a request head, or empty.
std::string headerOf(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); })) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

}  // namespace

RefusalAnswer RefusalAnswer::of(std::string_view refusedURL, const Asked& asked) {
  RefusalAnswer answer;
  answer.headers.emplace_back("Access-Control-Allow-Origin",
                              asked.origin.empty() ? "*" : asked.origin);
  if (!asked.origin.empty()) {
    answer.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    answer.headers.emplace_back("Vary", "Origin");
  }
  answer.headers.emplace_back("Cache-Control", "no-store");
  if (asked.method == "OPTIONS" && !asked.requestMethod.empty()) {
    answer.status = 204;
    answer.reason = "No Content";
    answer.headers.emplace_back("Access-Control-Allow-Methods", asked.requestMethod);
    if (!asked.requestHeaders.empty()) {
      answer.headers.emplace_back("Access-Control-Allow-Headers", asked.requestHeaders);
    }
    return answer;
  }
  answer.status = 401;
  answer.reason = "Unauthorized";
  answer.headers.emplace_back("WWW-Authenticate", "Digest realm = \"Portico.plist/ExternalHosts\"");
  answer.headers.emplace_back("Access-Control-Expose-Headers", "WWW-Authenticate");
  answer.headers.emplace_back("Content-Type", "text/plain; charset=us-ascii");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.body = "ERROR whitelist rejection: url='" + std::string(refusedURL) + "'";
  return answer;
}

struct RefusalServer::Impl {
  // One connection: its request head is read, answered once, and the connection closed.
  struct Connection {
    Impl* server;
    GSocketConnection* socket;  // owned
    GCancellable* cancel;       // owned
    guint deadline = 0;
    std::array<char, 4096> buffer{};
    std::string head;
    std::string reply;
  };

  GSocketService* service = nullptr;  // owned
  uint16_t port = 0;
  std::string key;
  Handler handler;
  // The open connections; a pending read or write holds a weak reference (see callback()).
  std::vector<std::shared_ptr<Connection>> connections;

  ~Impl() {
    if (service != nullptr) {
      g_signal_handlers_disconnect_by_data(service, this);
      g_socket_service_stop(service);
      g_socket_listener_close(G_SOCKET_LISTENER(service));
      g_object_unref(service);
    }
    while (!connections.empty()) end(connections.back().get());
  }

  void end(Connection* connection) {
    auto found = std::find_if(connections.begin(), connections.end(),
                              [connection](const auto& open) { return open.get() == connection; });
    if (found == connections.end()) return;
    std::shared_ptr<Connection> ending = std::move(*found);
    connections.erase(found);
    if (ending->deadline != 0) g_source_remove(ending->deadline);
    // Pending reads and writes complete cancelled, and find the connection gone.
    g_cancellable_cancel(ending->cancel);
    g_io_stream_close(G_IO_STREAM(ending->socket), nullptr, nullptr);
    g_object_unref(ending->socket);
    g_object_unref(ending->cancel);
  }

  // The data of a pending read or write: a weak reference, so that a completion that arrives
  // after the connection ended (cancelled, or already queued) finds nothing.
  static gpointer callback(const std::shared_ptr<Connection>& connection) {
    return new std::weak_ptr<Connection>(connection);
  }
  static std::shared_ptr<Connection> calledBack(gpointer data) {
    std::unique_ptr<std::weak_ptr<Connection>> weak(static_cast<std::weak_ptr<Connection>*>(data));
    return weak->lock();
  }

  void read(const std::shared_ptr<Connection>& connection) {
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(connection->socket)),
                              connection->buffer.data(), connection->buffer.size(),
                              G_PRIORITY_DEFAULT, connection->cancel, &Impl::onRead,
                              callback(connection));
  }

  static gboolean onIncoming(GSocketService*, GSocketConnection* socket, GObject*,
                             gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    // Not taking the connection closes it.
    if (impl->connections.size() >= kMaxConnections) return TRUE;
    try {
      auto connection = std::make_shared<Connection>(
          Connection{impl, G_SOCKET_CONNECTION(g_object_ref(socket)), g_cancellable_new()});
      impl->connections.push_back(connection);
      connection->deadline =
          g_timeout_add_seconds(kHeadSeconds, &Impl::onDeadline, connection.get());
      impl->read(connection);
    } catch (const std::exception&) {
      // Out of memory: the connection is dropped.
    }
    return TRUE;
  }

  static gboolean onDeadline(gpointer data) noexcept {
    auto* connection = static_cast<Connection*>(data);
    connection->deadline = 0;
    connection->server->end(connection);
    return G_SOURCE_REMOVE;
  }

  static void onRead(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    gssize read = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
    bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) g_error_free(error);
    std::shared_ptr<Connection> connection = calledBack(data);
    if (cancelled || !connection) return;  // the connection has ended
    Impl* impl = connection->server;
    try {
      if (read <= 0) {
        impl->end(connection.get());
        return;
      }
      connection->head.append(connection->buffer.data(), static_cast<size_t>(read));
      size_t end = connection->head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (connection->head.size() > kMaxHead) {
          impl->end(connection.get());
        } else {
          impl->read(connection);
        }
        return;
      }
      impl->answer(connection, connection->head.substr(0, end + 2));
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a refusal went unanswered: ") + e.what());
      impl->end(connection.get());
    }
  }

  // Whether the query of `target` carries the key. The comparison takes the same time wherever
  // a guess differs, so that timing answers tells nothing of the key.
  bool carriesKey(const std::string& target) const {
    size_t query = target.find('?');
    if (query == std::string::npos) return false;
    GHashTable* params =
        g_uri_parse_params(target.c_str() + query + 1, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (params == nullptr) return false;
    auto* given =
        static_cast<const char*>(g_hash_table_lookup(params, page_extension::kKeyParameter));
    bool carries =
        given != nullptr && crypto::constantTimeEquals(base::bytesOf(std::string_view(given)),
                                                       base::bytesOf(std::string_view(key)));
    g_hash_table_unref(params);
    return carries;
  }

  void answer(const std::shared_ptr<Connection>& connection, const std::string& head) {
    Request request;
    size_t lineEnd = head.find("\r\n");
    std::string_view line(head.data(), lineEnd);
    size_t space = line.find(' ');
    size_t second = space == std::string_view::npos ? space : line.find(' ', space + 1);
    if (second != std::string_view::npos) {
      request.asked.method = std::string(line.substr(0, space));
      request.target = std::string(line.substr(space + 1, second - space - 1));
    }
    request.asked.origin = headerOf(head, "Origin");
    request.asked.requestMethod = headerOf(head, "Access-Control-Request-Method");
    request.asked.requestHeaders = headerOf(head, "Access-Control-Request-Headers");
    std::optional<RefusalAnswer> answer;
    if (!request.target.empty() && handler && carriesKey(request.target)) {
      answer = handler(request);
    }
    if (!answer) {
      answer = RefusalAnswer{};
      answer->status = 404;
      answer->reason = "Not Found";
    }
    std::string& reply = connection->reply;
    reply = "HTTP/1.1 " + std::to_string(answer->status) + " " + answer->reason + "\r\n";
    for (const auto& [name, value] : answer->headers) reply += name + ": " + value + "\r\n";
    reply += "Content-Length: " + std::to_string(answer->body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    if (request.asked.method != "HEAD") reply += answer->body;
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(connection->socket)),
                                    reply.data(), reply.size(), G_PRIORITY_DEFAULT,
                                    connection->cancel, &Impl::onWritten, callback(connection));
  }

  static void onWritten(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &error);
    bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) g_error_free(error);
    std::shared_ptr<Connection> connection = calledBack(data);
    if (cancelled || !connection) return;
    connection->server->end(connection.get());
  }
};

base::Result<std::unique_ptr<RefusalServer>> RefusalServer::start(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->key = base::toHex(crypto::randomBytes(kKeyBytes));
  impl->handler = std::move(handler);
  impl->service = g_socket_service_new();
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  GSocketAddress* bound = nullptr;
  GError* error = nullptr;
  gboolean listening =
      g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error);
  g_object_unref(address);
  if (!listening) {
    std::string message = error != nullptr ? error->message : "no socket";
    if (error != nullptr) g_error_free(error);
    return base::Error::withDescription("WebKitErrorDomain", 0,
                                        "The refusal endpoint cannot listen: " + message);
  }
  impl->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_signal_connect(impl->service, "incoming", G_CALLBACK(&Impl::onIncoming), impl.get());
  g_socket_service_start(impl->service);
  return std::unique_ptr<RefusalServer>(new RefusalServer(std::move(impl)));
}

RefusalServer::RefusalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RefusalServer::~RefusalServer() = default;

uint16_t RefusalServer::port() const { return impl_->port; }

const std::string& RefusalServer::key() const { return impl_->key; }

}  // namespace portico::platform
