/*
 * Accepts loopback TCP connections on a GLib main context and cuts each client's byte stream into
 * HTTP/1.x request heads, refusing any head that could be read two ways. An accepted connection
 * gets a deadline, then reads append to its received bytes until these hold a whole head, which
 * goes to the server's handler while the bytes after it stay for the next step. A connection lives
 * in the server's list until it is ended; asynchronous operations hold it weakly and share a
 * counter that may outlive the server, so a late completion finds nothing to act on. This all
 * relies on running on the one context's thread, as there is no locking.
 */
#include "platform/webview/webkitgtk/RequestHeadServer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace portico::platform {
namespace {

constexpr gint kListenBacklog = 512;

// The data of an operation under way (see RequestHeadServer::callback()).
struct Operation {
  // Held in its own right, so that the count can still go down when the server is already
  // destroyed.
  std::shared_ptr<size_t> pending;
  std::weak_ptr<RequestHeadServer::Connection> connection;
};

// The null test comes first because strchr also matches the terminator of its string, which would
// make a zero byte a token character.
bool isTokenCharacter(char c) {
  return g_ascii_isalnum(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// Whether `head` has only CRLF line ends and no control character but tabs, nor DEL.
bool hasPlainLines(std::string_view head) {
  // The cast to unsigned keeps bytes from 0x80 up out of the control range: as a signed char they
  // would be negative, and so less than 0x20.
  for (size_t at = 0; at < head.size(); ++at) {
    auto c = static_cast<unsigned char>(head[at]);
    if (c == '\r') {
      if (at + 1 == head.size() || head[at + 1] != '\n') return false;
      ++at;
    } else if (c == '\n' || (c < 0x20 && c != '\t') || c == 0x7f) {
      return false;
    }
  }
  return true;
}

// The head in `bytes` (its lines, the blank line included), or none when it cannot be taken.
std::optional<RequestHead> parse(std::string_view bytes) {
  if (!hasPlainLines(bytes)) return std::nullopt;
  RequestHead head;
  // Owned by the head from here on, so the early returns below free it through the destructor.
  head.headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
  char* method = nullptr;
  char* target = nullptr;
  guint status = soup_headers_parse_request(bytes.data(), static_cast<int>(bytes.size()),
                                            head.headers, &method, &target, &head.version);
  // A parse that fails may leave these null, and a std::string cannot be assigned from null.
  if (method != nullptr) head.method = method;
  if (target != nullptr) head.target = target;
  g_free(method);
  g_free(target);
  // The version has to be settled here, since the comparison below spells anything but 1.0 as 1.1.
  if (status != SOUP_STATUS_OK || !isToken(head.method) || head.target.empty() ||
      (head.version != SOUP_HTTP_1_0 && head.version != SOUP_HTTP_1_1)) {
    return std::nullopt;
  }
  // The request line as libsoup read it, spelled out, is the line sent: no other spacing.
  size_t lineEnd = bytes.find("\r\n");
  // For example "GET  / HTTP/1.1", with two spaces, may parse as GET and "/", but spelled out
  // again it has one space, differs from what was sent and is refused. The line end is there to
  // find: the caller passes bytes that end in an empty line, and hasPlainLines() has ruled out a
  // bare line feed.
  if (bytes.substr(0, lineEnd) !=
      head.method + " " + head.target + " HTTP/1." + (head.version == SOUP_HTTP_1_0 ? "0" : "1")) {
    return std::nullopt;
  }
  // Each header line is one header libsoup kept: a token, a colon and the value; none is folded
  // onto the line before it, nor passed over.
  size_t lines = 0;
  for (size_t at = lineEnd + 2; at < bytes.size();) {
    size_t end = bytes.find("\r\n", at);
    std::string_view line = bytes.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    // A folded line begins with a space or tab, and "Host : a" has a space before its colon, so
    // neither name is a token. The search for the colon is a test of its own because a line
    // without one, such as "Host", is taken whole as the name and would pass as a token.
    if (!isToken(line.substr(0, line.find(':'))) || line.find(':') == std::string_view::npos) {
      return std::nullopt;
    }
    ++lines;
  }
  size_t kept = 0;
  soup_message_headers_foreach(
      head.headers, [](const char*, const char*, gpointer data) { ++*static_cast<size_t*>(data); },
      &kept);
  // A difference means libsoup dropped or merged a line, so a reader of the raw bytes would see
  // other headers than a reader of the parsed ones.
  if (kept != lines) return std::nullopt;
  return head;
}

}  // namespace

RequestHead::RequestHead() = default;

RequestHead::~RequestHead() {
  if (headers != nullptr) soup_message_headers_unref(headers);
}

RequestHead::RequestHead(RequestHead&& other) noexcept
    : method(std::move(other.method)),
      target(std::move(other.target)),
      version(other.version),
      headers(std::exchange(other.headers, nullptr)),
      length(other.length) {}

RequestHead& RequestHead::operator=(RequestHead&& other) noexcept {
  // Without this test, moving a head onto itself would drop the headers it is about to keep.
  if (this != &other) {
    if (headers != nullptr) soup_message_headers_unref(headers);
    method = std::move(other.method);
    target = std::move(other.target);
    version = other.version;
    headers = std::exchange(other.headers, nullptr);
    length = other.length;
  }
  return *this;
}

const char* RequestHead::header(const char* name) const {
  return headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
}

size_t RequestHead::count(const char* name) const {
  if (headers == nullptr) return 0;
  size_t found = 0;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* header = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &header, &value)) {
    if (g_ascii_strcasecmp(header, name) == 0) ++found;
  }
  return found;
}

RequestHead::Reading RequestHead::read(std::string_view received, size_t maxHead) {
  Reading reading;
  size_t start = 0;
  while (received.substr(start).starts_with("\r\n")) start += 2;
  // The head ends at its first empty line; a line ends at a line feed (one without a carriage
  // return before it makes the head one that cannot be taken, once it has ended).
  size_t end = std::string_view::npos;
  for (size_t at = received.find('\n', start); at != std::string_view::npos;
       at = received.find('\n', at + 1)) {
    std::string_view next = received.substr(at + 1);
    if (next.starts_with('\n')) {
      // `at` is the line feed that ends the last line, so the end is past it and past the empty
      // line: one byte more here, two for CRLF below. In "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the
      // second line feed is at 24, and the end is 24 + 3 = 27, the size of the whole head.
      end = at + 2;
      break;
    }
    if (next.starts_with("\r\n")) {
      end = at + 3;
      break;
    }
  }
  if (end == std::string_view::npos) {
    reading.state =
        received.size() > maxHead ? Reading::State::kTooLarge : Reading::State::kPartial;
    return reading;
  }
  // Checked even though the end was found, since one read can bring both the bytes past the limit
  // and the end. A head of exactly `maxHead` bytes passes.
  if (end > maxHead) {
    reading.state = Reading::State::kTooLarge;
    return reading;
  }
  reading.state = Reading::State::kComplete;
  // Set whether or not the head parses, so that the caller can drop its bytes either way. It
  // counts from the start of `received`, skipped empty lines included, while parse() sees the
  // bytes from the request line on.
  reading.length = end;
  reading.head = parse(received.substr(start, end - start));
  if (reading.head) reading.head->length = end;
  return reading;
}

base::Result<GSocket*> RequestHeadServer::listenOnLoopback(std::string_view what) {
  GError* error = nullptr;
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (socket != nullptr) {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    // Connections come faster than a turn of the loop takes them when another program floods the
    // server: the queue keeps the application's own from being dropped before they are seen.
    g_socket_set_listen_backlog(socket, kListenBacklog);
    // The backlog has to be set before this listen call to take effect. Port 0 in the address lets
    // the system choose a free port, which portOf() reads back.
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
  // Connected before the socket is added, so that no connection can arrive without a handler.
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
  // Comes first, so that no new connection reaches this server while the others are being ended. A
  // second stop(), as from the destructor, finds nothing left to end.
  g_signal_handlers_disconnect_by_data(service_, this);
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  while (!connections_.empty()) end(connections_.back().get());
}

void RequestHeadServer::end(Connection* connection) {
  auto found = std::find_if(connections_.begin(), connections_.end(),
                            [connection](const auto& open) { return open.get() == connection; });
  if (found == connections_.end()) return;
  // Keeps the connection alive until this method returns, though the list no longer holds it.
  // Erasing it before the cancel and ended() means that a nested end() for the same connection
  // does nothing.
  std::shared_ptr<Connection> ending = std::move(*found);
  connections_.erase(found);
  clearDeadline(*ending);
  // Pending operations complete cancelled, and find the connection gone.
  g_cancellable_cancel(ending->cancel);
  g_io_stream_close(G_IO_STREAM(ending->client), nullptr, nullptr);
  ending->ended();
  // Released after ended(), which may still use both objects.
  g_object_unref(ending->client);
  g_object_unref(ending->cancel);
}

void RequestHeadServer::setDeadline(Connection& connection, unsigned seconds) {
  clearDeadline(connection);
  connection.deadline = g_timeout_source_new(seconds * 1000);
  // The source holds a bare pointer to the connection; end() clears the deadline before it lets
  // the connection go, so the timer never fires on one that was ended.
  g_source_set_callback(connection.deadline, &RequestHeadServer::onDeadline, &connection, nullptr);
  g_source_attach(connection.deadline, context_);
}

void RequestHeadServer::clearDeadline(Connection& connection) {
  if (connection.deadline == nullptr) return;
  // Destroying takes the source off the context, and the unref gives up the reference kept since
  // it was made. The null then makes a repeated call do nothing.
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
  // Each call must be matched by one completed() with the returned data, which lowers the count
  // and frees the operation.
  ++*connection->server->pending_;
  return new Operation{connection->server->pending_, connection};
}

std::shared_ptr<RequestHeadServer::Connection> RequestHeadServer::completed(gpointer data,
                                                                            GError* error) {
  std::unique_ptr<Operation> operation(static_cast<Operation*>(data));
  --*operation->pending;
  // Read before the error is freed. Errors other than a cancellation still give back the
  // connection, so that the caller can end it.
  bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error != nullptr) g_error_free(error);
  return cancelled ? nullptr : operation->connection.lock();
}

bool RequestHeadServer::makeRoom() {
  if (connections_.size() < limits_.maxConnections) return true;
  // The list is oldest first, so this finds the oldest unproven one. With 64 allowed and open, and
  // the first two proven, the third is ended and 63 remain.
  auto stranger = std::find_if(connections_.begin(), connections_.end(),
                               [](const auto& open) { return !open->proven; });
  if (stranger == connections_.end()) return false;
  end(stranger->get());
  return true;
}

gboolean RequestHeadServer::onIncoming(GSocketService*, GSocketConnection* socket, GObject*,
                                       gpointer data) noexcept {
  auto* server = static_cast<RequestHeadServer*>(data);
  // Not taking the connection closes it.
  if (!server->makeRoom()) return TRUE;
  try {
    std::shared_ptr<Connection> connection = server->make_();
    connection->server = server;
    // The service drops its own reference after the signal, so the connection takes one; end()
    // releases it.
    connection->client = G_SOCKET_CONNECTION(g_object_ref(socket));
    connection->cancel = g_cancellable_new();
    server->connections_.push_back(connection);
    server->setDeadline(*connection, server->limits_.strangerHeadSeconds);
    if (server->onAccepted_) {
      server->onAccepted_(connection);
    } else {
      server->read(connection);
    }
  } catch (const std::exception&) {
    // Out of memory: the connection is dropped.
  }
  return TRUE;
}

void RequestHeadServer::prove(Connection& connection) {
  connection.proven = true;
  // A connection whose deadline has been cleared is left without one.
  if (connection.deadline != nullptr) setDeadline(connection, limits_.headSeconds);
}

void RequestHeadServer::readHead(const std::shared_ptr<Connection>& connection) {
  setDeadline(*connection, connection->proven ? limits_.headSeconds : limits_.strangerHeadSeconds);
  if (connection->received.empty()) {
    read(connection);
    return;
  }
  // Taken on the next turn of the loop, so that requests sent together never stack up the calls
  // that answer them.
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, &RequestHeadServer::onReceived, callback(connection), nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

gboolean RequestHeadServer::onReceived(gpointer data) noexcept {
  if (std::shared_ptr<Connection> connection = completed(data, nullptr)) {
    connection->server->take(connection);
  }
  return G_SOURCE_REMOVE;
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
  // Zero is the client closing its side, and a negative count is a failed read; cancelled reads
  // have already returned above.
  if (read <= 0) {
    connection->server->end(connection.get());
    return;
  }
  try {
    connection->received.append(connection->buffer.data(), static_cast<size_t>(read));
  } catch (const std::exception&) {
    // Out of memory: the connection is dropped.
    connection->server->end(connection.get());
    return;
  }
  connection->server->take(connection);
}

void RequestHeadServer::take(const std::shared_ptr<Connection>& connection) {
  try {
    RequestHead::Reading reading = RequestHead::read(connection->received, limits_.maxHead);
    switch (reading.state) {
      case RequestHead::Reading::State::kPartial:
        // The deadline is not armed anew here, so a client that sends its head a few bytes at a
        // time still has to finish within the time first given.
        read(connection);
        return;
      case RequestHead::Reading::State::kTooLarge:
        end(connection.get());
        return;
      case RequestHead::Reading::State::kComplete:
        // Done before the handler runs, because it may call readHead(), which looks at what is
        // left: with a 27-byte head and 10 bytes after it, those 10 remain.
        connection->received.erase(0, reading.length);
        onHead_(connection, std::move(reading.head));
        return;
    }
  } catch (const std::exception&) {
    // Out of memory: the connection is dropped.
    end(connection.get());
  }
}

}  // namespace portico::platform
