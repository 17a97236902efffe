#include "platform/webview/webkitgtk/RequestHeadServer.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace portico::platform {
namespace {

// The data of an operation under way (see RequestHeadServer::callback()).
struct Operation {
  std::shared_ptr<size_t> pending;
  std::weak_ptr<RequestHeadServer::Connection> connection;
};

}  // namespace

base::Result<GSocket*> RequestHeadServer::listenOnLoopback(std::string_view what) {
  GError* error = nullptr;
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (socket != nullptr) {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    bool listening =
        g_socket_bind(socket, address, FALSE, &error) && g_socket_listen(socket, &error);
    g_object_unref(address);
    if (listening) return socket;
    g_object_unref(socket);
  }
  std::string message = error != nullptr ? error->message : "no socket";
  if (error != nullptr) g_error_free(error);
  return base::Error::withDescription("WebKitErrorDomain", 0,
                                      std::string(what) + " cannot listen: " + message);
}

uint16_t RequestHeadServer::portOf(GSocket* socket) {
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  if (local == nullptr) return 0;
  uint16_t port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
  return port;
}

RequestHeadServer::RequestHeadServer(GSocket* listening, Limits limits, Make make, OnHead onHead)
    : service_(g_socket_service_new()),
      context_(g_main_context_ref_thread_default()),
      limits_(limits),
      make_(std::move(make)),
      onHead_(std::move(onHead)) {
  g_signal_connect(service_, "incoming", G_CALLBACK(&RequestHeadServer::onIncoming), this);
  // A socket listening already is taken as it is.
  (void)g_socket_listener_add_socket(G_SOCKET_LISTENER(service_), listening, nullptr, nullptr);
  g_socket_service_start(service_);
}

RequestHeadServer::~RequestHeadServer() {
  stop();
  g_object_unref(service_);
  g_main_context_unref(context_);
}

void RequestHeadServer::stop() {
  g_signal_handlers_disconnect_by_data(service_, this);
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  while (!connections_.empty()) end(connections_.back().get());
}

void RequestHeadServer::end(Connection* connection) {
  auto found = std::find_if(connections_.begin(), connections_.end(),
                            [connection](const auto& open) { return open.get() == connection; });
  if (found == connections_.end()) return;
  std::shared_ptr<Connection> ending = std::move(*found);
  connections_.erase(found);
  clearDeadline(*ending);
  // Pending operations complete cancelled, and find the connection gone.
  g_cancellable_cancel(ending->cancel);
  g_io_stream_close(G_IO_STREAM(ending->client), nullptr, nullptr);
  ending->ended();
  g_object_unref(ending->client);
  g_object_unref(ending->cancel);
}

void RequestHeadServer::setDeadline(Connection& connection, unsigned seconds) {
  clearDeadline(connection);
  connection.deadline = g_timeout_source_new_seconds(seconds);
  g_source_set_callback(connection.deadline, &RequestHeadServer::onDeadline, &connection, nullptr);
  g_source_attach(connection.deadline, context_);
}

void RequestHeadServer::clearDeadline(Connection& connection) {
  if (connection.deadline == nullptr) return;
  g_source_destroy(connection.deadline);
  g_source_unref(connection.deadline);
  connection.deadline = nullptr;
}

gboolean RequestHeadServer::onDeadline(gpointer data) noexcept {
  auto* connection = static_cast<Connection*>(data);
  connection->server->end(connection);
  return G_SOURCE_REMOVE;
}

gpointer RequestHeadServer::callback(const std::shared_ptr<Connection>& connection) {
  ++*connection->server->pending_;
  return new Operation{connection->server->pending_, connection};
}

std::shared_ptr<RequestHeadServer::Connection> RequestHeadServer::completed(gpointer data,
                                                                            GError* error) {
  std::unique_ptr<Operation> operation(static_cast<Operation*>(data));
  --*operation->pending;
  bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error != nullptr) g_error_free(error);
  return cancelled ? nullptr : operation->connection.lock();
}

gboolean RequestHeadServer::onIncoming(GSocketService*, GSocketConnection* socket, GObject*,
                                       gpointer data) noexcept {
  auto* server = static_cast<RequestHeadServer*>(data);
  // Not taking the connection closes it.
  if (server->connections_.size() >= server->limits_.maxConnections) return TRUE;
  try {
    std::shared_ptr<Connection> connection = server->make_();
    connection->server = server;
    connection->client = G_SOCKET_CONNECTION(g_object_ref(socket));
    connection->cancel = g_cancellable_new();
    server->connections_.push_back(connection);
    server->setDeadline(*connection, server->limits_.headSeconds);
    server->read(connection);
  } catch (const std::exception&) {
    // Out of memory: the connection is dropped.
  }
  return TRUE;
}

void RequestHeadServer::read(const std::shared_ptr<Connection>& connection) {
  g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(connection->client)),
                            connection->buffer.data(), connection->buffer.size(),
                            G_PRIORITY_DEFAULT, connection->cancel, &RequestHeadServer::onRead,
                            callback(connection));
}

void RequestHeadServer::onRead(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
  GError* error = nullptr;
  gssize read = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
  std::shared_ptr<Connection> connection = completed(data, error);
  if (!connection) return;
  RequestHeadServer* server = connection->server;
  try {
    if (read <= 0) {
      server->end(connection.get());
      return;
    }
    connection->received.append(connection->buffer.data(), static_cast<size_t>(read));
    size_t end = connection->received.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (connection->received.size() > server->limits_.maxHead) {
        server->end(connection.get());
      } else {
        server->read(connection);
      }
      return;
    }
    server->onHead_(connection, end);
  } catch (const std::exception&) {
    // Out of memory: the connection is dropped.
    server->end(connection.get());
  }
}

}  // namespace portico::platform
