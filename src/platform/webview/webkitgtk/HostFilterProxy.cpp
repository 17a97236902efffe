#include "platform/webview/webkitgtk/HostFilterProxy.h"

#include <gio/gio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "base/Hex.h"
#include "base/Log.h"
#include "base/Thread.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/net/Interfaces.h"
#include "platform/net/ProxySettings.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/webview/webkitgtk/CachingProxyResolver.h"
#include "platform/webview/webkitgtk/GuardedAddress.h"
#include "platform/webview/webkitgtk/RefusalServer.h"
#include "platform/webview/webkitgtk/RequestForwarder.h"
#include "platform/webview/webkitgtk/RequestHeadServer.h"
#include "platform/webview/webkitgtk/UpstreamProxy.h"

namespace portico::platform {
namespace {

// What a client sends before its tunnel (a SOCKS request, or the first request head, read to
// choose the way) is at most as long as a head the forwarder takes: a request that goes through an
// HTTP proxy is never cut shorter than one that goes directly.
constexpr size_t kMaxProxyHead = RequestForwarder::kMaxHead;
constexpr unsigned kProxyHeadSeconds = 10;
constexpr unsigned kStrangerSeconds = 2;
constexpr unsigned kConnectSeconds = 30;
// A tunnel that carries nothing either way for this long is closed. WebKit closes its idle http
// connections long before (libsoup keeps one a minute); a WebSocket or a long poll may stay
// silent for minutes, and only the application's own session opens tunnels.
constexpr unsigned kIdleSeconds = 15 * 60;
// WebKit keeps a few connections per server; a page cannot make it open more than this at once.
constexpr size_t kMaxProxyConnections = 256;
// The desktop's answer for a server is asked again after this long.
constexpr unsigned kResolverSeconds = 15;
// What one read of a tunnel takes at most.
constexpr size_t kChunk = 256 * 1024;
// What became of the connections to a server is kept this long for the page's load errors, for at
// most this many servers.
constexpr gint64 kFateMicroseconds = 60 * G_USEC_PER_SEC;
constexpr size_t kMaxFates = 256;
// A proxy's answer to a CONNECT is at most this long.
constexpr size_t kMaxProxyAnswer = 16 * 1024;

constexpr std::string_view kUser = "portico";
constexpr size_t kPasswordBytes = 16;

constexpr char kVersion = 0x05;
constexpr char kPasswordMethod = 0x02;
// The stranger's answers: no method it offers is taken; its password is wrong.
constexpr std::string_view kNoMethod{"\x05\xff", 2};
constexpr std::string_view kPasswordMethodTaken{"\x05\x02", 2};
constexpr std::string_view kWrongPassword{"\x01\x01", 2};
constexpr std::string_view kPasswordRight{"\x01\x00", 2};
// The replies to a CONNECT, with a bound address of 0.0.0.0:0, which clients do not use.
std::string reply(char status) { return std::string{kVersion, status, 0, 1, 0, 0, 0, 0, 0, 0}; }
constexpr char kSucceeded = 0x00;
constexpr char kGeneralFailure = 0x01;
constexpr char kNetworkUnreachable = 0x03;
constexpr char kHostUnreachable = 0x04;
constexpr char kConnectionRefused = 0x05;
constexpr char kTimedOut = 0x06;
constexpr char kCommandNotSupported = 0x07;
// A TLS record of the handshake: a client beginning TLS sends it first.
constexpr char kTlsHandshake = 0x16;

uint8_t byteAt(std::string_view bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

bool isHostNameCharacter(char c) { return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.'; }

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Why a dial failed: the SOCKS reply that tells the client (GIO's SOCKS client turns 3, 4 and 5
// into its network unreachable, host unreachable and connection refused errors), and the URL
// error the page's load fails with.
struct DialFailure {
  char reply = kGeneralFailure;
  int64_t code = net::kURLErrorCannotConnectToHost;
};

DialFailure dialFailureOf(const GError* error) {
  if (error == nullptr) return {};
  if (error->domain == G_RESOLVER_ERROR) return {kHostUnreachable, net::kURLErrorCannotFindHost};
  if (error->domain != G_IO_ERROR) return {};
  switch (error->code) {
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return {kNetworkUnreachable, net::kURLErrorNotConnectedToInternet};
    case G_IO_ERROR_HOST_UNREACHABLE:
      return {kHostUnreachable, net::kURLErrorCannotConnectToHost};
    case G_IO_ERROR_CONNECTION_REFUSED:
      return {kConnectionRefused, net::kURLErrorCannotConnectToHost};
    case G_IO_ERROR_TIMED_OUT:
      return {kTimedOut, net::kURLErrorTimedOut};
    default:
      return {};
  }
}

std::string fateKey(std::string_view host, uint16_t port) {
  return std::string(host) + " " + std::to_string(port);
}

void sendWithoutDelay(GSocketConnection* connection) {
  // A socket that is no TCP socket (none here) keeps its default.
  (void)g_socket_set_option(g_socket_connection_get_socket(connection), IPPROTO_TCP, TCP_NODELAY, 1,
                            nullptr);
}

}  // namespace

HostFilterProxy::Greeting HostFilterProxy::readGreeting(std::string_view bytes) {
  Greeting greeting;
  if (!bytes.empty() && bytes[0] != kVersion) greeting.reading = Reading::kInvalid;
  if (bytes.size() < 2 || greeting.reading == Reading::kInvalid) return greeting;
  size_t count = byteAt(bytes, 1);
  if (count == 0) {
    greeting.reading = Reading::kInvalid;
    return greeting;
  }
  if (bytes.size() < 2 + count) return greeting;
  greeting.reading = Reading::kComplete;
  greeting.length = 2 + count;
  greeting.offersPassword = bytes.substr(2, count).find(kPasswordMethod) != std::string_view::npos;
  return greeting;
}

HostFilterProxy::Credentials HostFilterProxy::readCredentials(std::string_view bytes) {
  // Version 1 of the user name and password exchange: 1, length, user, length, password.
  Credentials credentials;
  if (!bytes.empty() && bytes[0] != 0x01) credentials.reading = Reading::kInvalid;
  if (bytes.size() < 2 || credentials.reading == Reading::kInvalid) return credentials;
  size_t userLength = byteAt(bytes, 1);
  if (bytes.size() < 3 + userLength) return credentials;
  size_t passwordLength = byteAt(bytes, 2 + userLength);
  if (bytes.size() < 3 + userLength + passwordLength) return credentials;
  credentials.reading = Reading::kComplete;
  credentials.length = 3 + userLength + passwordLength;
  credentials.user = bytes.substr(2, userLength);
  credentials.password = bytes.substr(3 + userLength, passwordLength);
  return credentials;
}

HostFilterProxy::Destination HostFilterProxy::readDestination(std::string_view bytes) {
  // Version, command, a reserved byte, the address's type, the address, the port.
  Destination destination;
  auto invalid = [] {
    Destination none;
    none.reading = Reading::kInvalid;
    return none;
  };
  if (!bytes.empty() && bytes[0] != kVersion) return invalid();
  if (bytes.size() >= 2 && bytes[1] != 0x01) return invalid();
  if (bytes.size() < 5) return destination;
  size_t addressLength = 0;
  size_t at = 4;
  switch (bytes[3]) {
    case 0x01:
      addressLength = 4;
      break;
    case 0x04:
      addressLength = 16;
      break;
    case 0x03:
      addressLength = byteAt(bytes, 4);
      at = 5;
      if (addressLength == 0) return invalid();
      break;
    default:
      return invalid();
  }
  if (bytes.size() < at + addressLength + 2) return destination;
  std::string_view address = bytes.substr(at, addressLength);
  if (bytes[3] == 0x03) {
    if (!std::all_of(address.begin(), address.end(), isHostNameCharacter)) return invalid();
    destination.host = std::string(address);
  } else {
    GInetAddress* inet = g_inet_address_new_from_bytes(
        reinterpret_cast<const guint8*>(address.data()),
        addressLength == 4 ? G_SOCKET_FAMILY_IPV4 : G_SOCKET_FAMILY_IPV6);
    gchar* text = g_inet_address_to_string(inet);
    destination.host = text;
    g_free(text);
    g_object_unref(inet);
  }
  destination.port = static_cast<uint16_t>(byteAt(bytes, at + addressLength) << 8 |
                                           byteAt(bytes, at + addressLength + 1));
  if (destination.port == 0) return invalid();
  destination.reading = Reading::kComplete;
  destination.length = at + addressLength + 2;
  return destination;
}

std::string HostFilterProxy::addressOf(std::string_view scheme, std::string_view host,
                                       uint16_t port, std::string_view target) {
  std::string address = std::string(scheme) + "://" + net::bracketedHost(host);
  if (port != 80 || scheme == "https") address += ":" + std::to_string(port);
  return address.append(target);
}

// What became of the latest connection to each server, for the page's load errors: written on the
// proxy's thread, read on the main thread.
struct HostFilterProxy::Fates {
  struct Fate {
    int64_t code = 0;
    std::string proxy;
    int status = 0;
    std::string reason;
    gint64 when = 0;
  };
  std::mutex mutex;  // guards byServer
  std::unordered_map<std::string, Fate> byServer;

  void failed(const std::string& server, Fate fate) {
    fate.when = g_get_monotonic_time();
    std::lock_guard lock(mutex);
    if (byServer.size() >= kMaxFates && byServer.find(server) == byServer.end()) byServer.clear();
    byServer[server] = std::move(fate);
  }
  void connected(const std::string& server) {
    std::lock_guard lock(mutex);
    byServer.erase(server);
  }
};

struct HostFilterProxy::Impl {
  // One client connection, from its greeting to the end of what it carries.
  struct Connection : RequestHeadServer::Connection {
    enum class Phase {
      kGreeting,     // reading the methods it offers
      kCredentials,  // reading its user name and password
      kDestination,  // proven; reading the host it asks for
      kLookingUp,    // asking where connections to the host go
      kSniffing,     // told it is connected; reading what it sends first, to choose the way
      kDialling,
      kProxyConnecting,  // asking an HTTP proxy for a tunnel, and reading its answer
      kTunnel,           // passing bytes both ways
      kRefused,          // told it is connected to a refused host; reading what it sends first
      kClosing,          // writing a last answer; ended once it is written
    };
    // One way of a tunnel.
    struct Way {
      Connection* connection = nullptr;
      GPollableInputStream* from = nullptr;  // not owned
      GPollableOutputStream* to = nullptr;   // not owned
      GSocket* toSocket = nullptr;           // not owned; shut for writing once `from` has ended
      std::string held;                      // what `to` has not taken yet, from `start` on
      size_t start = 0;
      bool ended = false;          // `from` has ended, and all it sent has been passed on
      GSource* waiting = nullptr;  // owned; the wait for `from` or `to`, when one is armed
    };

    Phase phase = Phase::kGreeting;
    Impl* impl = nullptr;
    Destination destination;
    // The proxies connections to the destination go through, for http (0) and https (1), as the
    // settings name them ("direct://", "http://host:port", ...), once looked up.
    std::string routes[2];
    // The client has been told it is connected (before the dial, to read what it sends first).
    bool told = false;
    int lookingUp = 0;  // the route being looked up
    // The HTTP proxy dialled instead of the server, when there is one.
    std::optional<UpstreamProxy> proxy;
    // Plain http through an HTTP proxy: what the client sends, forwarded request by request.
    std::unique_ptr<RequestForwarder> forwarder;
    std::string proxyAnswer;                // an HTTP proxy's answer to CONNECT, as read so far
    GSocketClient* ownDialer = nullptr;     // owned; a dialer of a proxy the settings name
    GSocketConnection* upstream = nullptr;  // the server's; owned, once connected
    // The destination as it is dialled by name, without the addresses that lead to this machine
    // (newGuardedAddress); owned, while it is dialled so.
    GSocketConnectable* guarded = nullptr;
    std::string toClient;                   // a message on its way to the client
    Way ways[2];                            // client to server, server to client
    gint64 deadlineArmed = 0;               // when the idle deadline was last armed
    bool over = false;                      // ended
    GSource* waiting = nullptr;             // owned; the wait for the client before the tunnel

    void ended() override {
      over = true;
      if (waiting != nullptr) {
        g_source_destroy(waiting);
        g_source_unref(waiting);
        waiting = nullptr;
      }
      for (Way& way : ways) {
        if (way.waiting == nullptr) continue;
        g_source_destroy(way.waiting);
        g_source_unref(way.waiting);
        way.waiting = nullptr;
      }
      if (ownDialer != nullptr) {
        g_object_unref(ownDialer);
        ownDialer = nullptr;
      }
      g_clear_object(&guarded);
      if (upstream == nullptr) return;
      g_io_stream_close(G_IO_STREAM(upstream), nullptr, nullptr);
      g_object_unref(upstream);
      upstream = nullptr;
    }

    std::string server() const { return fateKey(destination.host, destination.port); }
  };

  GMainContext* context = nullptr;     // owned; the proxy thread's
  GMainLoop* loop = nullptr;           // owned
  GSocket* listening = nullptr;        // owned
  GProxyResolver* resolver = nullptr;  // owned
  // The machine's own interface addresses, which no name a page asks for is dialled at.
  std::shared_ptr<net::OwnAddresses> own;
  std::shared_ptr<Fates> fates = std::make_shared<Fates>();
  uint16_t port = 0;
  std::string password;     // the launch's secret, in hexadecimal
  std::string credentials;  // what a client must show: the user name, a 0 byte, the password
  Allows allows;
  // Held here, and weakly by each refusal on its way to the main thread.
  std::shared_ptr<Refused> refused;
  std::thread thread;

  // The proxy thread's alone.
  std::unique_ptr<RequestHeadServer> heads;
  GSocketClient* direct = nullptr;  // owned; without any proxy
  // Where connections to a server go ("host port" to the routes for http and https), asked of
  // `resolver` at most once every kResolverSeconds.
  struct Routes {
    std::string routes[2];
    gint64 expires = 0;
  };
  std::unordered_map<std::string, Routes> routes;
  // What a tunnel has just read, on its way to the other side.
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kChunk);

  ~Impl() {
    if (listening != nullptr) g_object_unref(listening);
    if (resolver != nullptr) g_object_unref(resolver);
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
    direct = g_socket_client_new();
    g_socket_client_set_enable_proxy(direct, FALSE);
    heads = std::make_unique<RequestHeadServer>(
        listening,
        RequestHeadServer::Limits{kMaxProxyHead, kProxyHeadSeconds, kStrangerSeconds,
                                  kMaxProxyConnections},
        [this] {
          auto connection = std::make_shared<Connection>();
          connection->impl = this;
          return connection;
        },
        [](const std::shared_ptr<RequestHeadServer::Connection>& connection,
           std::optional<RequestHead> head) {
          refuse(std::static_pointer_cast<Connection>(connection), std::move(head));
        });
    heads->setOnAccepted([](const std::shared_ptr<RequestHeadServer::Connection>& connection) {
      sendWithoutDelay(connection->client);
      advance(std::static_pointer_cast<Connection>(connection));
    });
    g_main_loop_run(loop);
    // The cancelled operations complete on this context, promptly.
    while (heads->pending() > 0) g_main_context_iteration(context, TRUE);
    heads.reset();
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_object_unref(direct);
    g_main_context_pop_thread_default(context);
  }

  static gboolean onStop(gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    impl->heads->stop();
    g_main_loop_quit(impl->loop);
    return G_SOURCE_REMOVE;
  }

  // Takes the next step of the exchange before the tunnel with what the client has sent.
  static void advance(const std::shared_ptr<Connection>& connection) {
    Impl& impl = *connection->impl;
    std::string& received = connection->received;
    switch (connection->phase) {
      case Connection::Phase::kGreeting: {
        Greeting greeting = readGreeting(received);
        if (greeting.reading == Reading::kPartial) return readOn(connection);
        if (greeting.reading == Reading::kInvalid || !greeting.offersPassword) {
          return close(connection, std::string(kNoMethod));
        }
        received.erase(0, greeting.length);
        connection->phase = Connection::Phase::kCredentials;
        return write(connection, std::string(kPasswordMethodTaken));
      }
      case Connection::Phase::kCredentials: {
        Credentials shown = readCredentials(received);
        if (shown.reading == Reading::kPartial) return readOn(connection);
        std::string offered;
        if (shown.reading == Reading::kComplete) {
          offered.append(shown.user).push_back('\0');
          offered.append(shown.password);
        }
        if (!crypto::constantTimeEquals(bytesOf(offered), bytesOf(impl.credentials))) {
          return close(connection, std::string(kWrongPassword));
        }
        received.erase(0, shown.length);
        impl.heads->prove(*connection);
        connection->phase = Connection::Phase::kDestination;
        return write(connection, std::string(kPasswordRight));
      }
      case Connection::Phase::kDestination: {
        Destination destination = readDestination(received);
        if (destination.reading == Reading::kPartial) return readOn(connection);
        if (destination.reading == Reading::kInvalid) {
          return close(connection, reply(kCommandNotSupported));
        }
        received.erase(0, destination.length);
        connection->destination = std::move(destination);
        if (impl.allows(connection->destination.host, connection->destination.port)) {
          return impl.route(connection);
        }
        connection->phase = Connection::Phase::kRefused;
        return write(connection, reply(kSucceeded));
      }
      case Connection::Phase::kSniffing: {
        if (received.empty()) return readOn(connection);
        if (received[0] == kTlsHandshake) return impl.go(connection, connection->routes[1], false);
        RequestHead::Reading reading = RequestHead::read(received, kMaxProxyHead);
        if (reading.state == RequestHead::Reading::State::kPartial) return readOn(connection);
        if (!reading.head) return impl.heads->end(connection.get());
        // A WebSocket goes through a tunnel, as browsers send it through a proxy.
        const char* upgrade = reading.head->header("Upgrade");
        const bool webSocket = upgrade != nullptr && g_ascii_strcasecmp(upgrade, "websocket") == 0;
        return impl.go(connection, connection->routes[0], !webSocket);
      }
      case Connection::Phase::kRefused:
        if (received.empty()) return readOn(connection);
        if (received[0] == kTlsHandshake) {
          impl.tellRefused(
              addressOf("https", connection->destination.host, connection->destination.port, ""));
          return impl.heads->end(connection.get());
        }
        return impl.heads->readHead(connection);
      default:
        return;
    }
  }

  // The first request on a tunnel to a refused host is answered with the refusal.
  static void refuse(const std::shared_ptr<Connection>& connection,
                     std::optional<RequestHead> head) {
    Impl& impl = *connection->impl;
    if (connection->phase != Connection::Phase::kRefused || !head ||
        !head->target.starts_with("/")) {
      return impl.heads->end(connection.get());
    }
    const char* upgrade = head->header("Upgrade");
    std::string address = addressOf(
        upgrade != nullptr && g_ascii_strcasecmp(upgrade, "websocket") == 0 ? "ws" : "http",
        connection->destination.host, connection->destination.port, head->target);
    RefusalAnswer::Asked asked;
    asked.method = head->method;
    if (const char* origin = head->header("Origin")) asked.origin = origin;
    if (const char* method = head->header("Access-Control-Request-Method")) {
      asked.requestMethod = method;
    }
    if (const char* headers = head->header("Access-Control-Request-Headers")) {
      asked.requestHeaders = headers;
    }
    impl.tellRefused(address);
    close(connection, RefusalAnswer::of(address, asked).response(head->method));
  }

  // Reads on from the client: at once what it has sent, else once it sends more.
  static void readOn(const std::shared_ptr<Connection>& connection) {
    // Nothing before the tunnel is longer than a SOCKS request (262 bytes) or a request head.
    if (connection->received.size() > kMaxProxyHead) {
      return connection->impl->heads->end(connection.get());
    }
    GPollableInputStream* input =
        G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(G_IO_STREAM(connection->client)));
    GError* error = nullptr;
    gssize read = g_pollable_input_stream_read_nonblocking(
        input, connection->buffer.data(), connection->buffer.size(), nullptr, &error);
    if (read < 0) {
      bool blocked = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(error);
      if (!blocked) return connection->impl->heads->end(connection.get());
      connection->waiting = g_pollable_input_stream_create_source(input, nullptr);
      g_source_set_callback(connection->waiting, G_SOURCE_FUNC(&Impl::onReadable),
                            new std::weak_ptr<Connection>(connection), [](gpointer data) {
                              delete static_cast<std::weak_ptr<Connection>*>(data);
                            });
      g_source_attach(connection->waiting, g_main_context_get_thread_default());
      return;
    }
    if (read == 0) return connection->impl->heads->end(connection.get());
    connection->received.append(connection->buffer.data(), static_cast<size_t>(read));
    advance(connection);
  }

  static gboolean onReadable(GObject*, gpointer data) noexcept {
    std::shared_ptr<Connection> connection = static_cast<std::weak_ptr<Connection>*>(data)->lock();
    if (!connection) return G_SOURCE_REMOVE;
    g_source_unref(connection->waiting);
    connection->waiting = nullptr;
    try {
      readOn(connection);
    } catch (const std::exception&) {
      // Out of memory: the connection is dropped.
      connection->impl->heads->end(connection.get());
    }
    return G_SOURCE_REMOVE;
  }

  // Writes `message` to the client (at once: the client waits for it, so its socket has room),
  // then goes on with the exchange.
  static void write(const std::shared_ptr<Connection>& connection, std::string message) {
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection->client));
    GError* error = nullptr;
    gssize written = g_pollable_output_stream_write_nonblocking(
        G_POLLABLE_OUTPUT_STREAM(output), message.data(), message.size(), nullptr, &error);
    if (written == static_cast<gssize>(message.size())) return proceed(connection);
    if (written < 0) {
      bool blocked = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(error);
      if (!blocked) return connection->impl->heads->end(connection.get());
      written = 0;
    }
    // A client that does not read what it asked for (the refusal's body may be long).
    connection->toClient = message.substr(static_cast<size_t>(written));
    g_output_stream_write_all_async(
        output, connection->toClient.data(), connection->toClient.size(), G_PRIORITY_DEFAULT,
        connection->cancel, &Impl::onWritten, RequestHeadServer::callback(connection));
  }

  // Writes `message` to the client, then ends the connection.
  static void close(const std::shared_ptr<Connection>& connection, std::string message) {
    connection->phase = Connection::Phase::kClosing;
    write(connection, std::move(message));
  }

  static void onWritten(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    bool written =
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &error);
    std::shared_ptr<Connection> connection = RequestHeadServer::calledBack<Connection>(data, error);
    if (!connection) return;
    if (!written) return connection->impl->heads->end(connection.get());
    try {
      proceed(connection);
    } catch (const std::exception&) {
      connection->impl->heads->end(connection.get());
    }
  }

  // What follows a message written to the client.
  static void proceed(const std::shared_ptr<Connection>& connection) {
    connection->toClient.clear();
    switch (connection->phase) {
      case Connection::Phase::kClosing:
        return connection->impl->heads->end(connection.get());
      case Connection::Phase::kTunnel:
        return startTunnel(connection);
      case Connection::Phase::kProxyConnecting:
        return readProxyAnswer(connection);
      default:
        return advance(connection);
    }
  }

  // Finds where connections to the destination go, then takes that way. The machine's own servers
  // are reached directly, without asking about a proxy at all.
  void route(const std::shared_ptr<Connection>& connection) {
    const Destination& destination = connection->destination;
    if (net::isLoopbackHost(destination.host)) return dial(connection, direct, nullptr);
    const std::string key = fateKey(destination.host, destination.port);
    auto known = routes.find(key);
    if (known != routes.end() && known->second.expires > g_get_monotonic_time()) {
      connection->routes[0] = known->second.routes[0];
      connection->routes[1] = known->second.routes[1];
      return routed(connection);
    }
    connection->phase = Connection::Phase::kLookingUp;
    lookUp(connection, 0);
  }

  // Asks the resolver for the route of scheme `index` (0: http, 1: https), off this thread.
  void lookUp(const std::shared_ptr<Connection>& connection, int index) {
    const Destination& destination = connection->destination;
    std::string uri = std::string(index == 0 ? "http://" : "https://") +
                      net::bracketedHost(destination.host) + ":" + std::to_string(destination.port);
    connection->lookingUp = index;
    g_proxy_resolver_lookup_async(
        resolver, uri.c_str(), connection->cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
          GError* error = nullptr;
          gchar** proxies =
              g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
          std::shared_ptr<Connection> connection =
              RequestHeadServer::calledBack<Connection>(data, error);
          if (connection) {
            try {
              connection->impl->lookedUp(connection, connection->lookingUp, proxies);
            } catch (const std::exception&) {
              connection->impl->heads->end(connection.get());
            }
          }
          g_strfreev(proxies);
        },
        RequestHeadServer::callback(connection));
  }

  void lookedUp(const std::shared_ptr<Connection>& connection, int index, gchar** proxies) {
    if (proxies == nullptr || proxies[0] == nullptr) {
      // The settings could not be read: nothing is sent where they would not have it go.
      base::log("WebView: the proxy settings could not be read; no connection to " +
                base::logField(connection->destination.host) + " is opened");
      fates->failed(connection->server(), {.code = net::kURLErrorCannotConnectToHost});
      return close(connection, reply(kGeneralFailure));
    }
    connection->routes[index] = proxies[0];
    if (index == 0) return lookUp(connection, 1);
    // The answers of many servers are kept; past that, all are asked again.
    if (routes.size() >= kMaxProxyConnections) routes.clear();
    Routes& fresh = routes[connection->server()];
    fresh.routes[0] = connection->routes[0];
    fresh.routes[1] = connection->routes[1];
    fresh.expires = g_get_monotonic_time() + kResolverSeconds * G_USEC_PER_SEC;
    routed(connection);
  }

  // With the routes known: a server reached directly is dialled before the client is told (the
  // SOCKS reply then says why a dial failed); one behind a proxy is told it is connected first,
  // since what it sends first (TLS, a WebSocket, a plain request) chooses how the proxy is asked.
  void routed(const std::shared_ptr<Connection>& connection) {
    std::optional<UpstreamProxy> http = UpstreamProxy::parse(connection->routes[0]);
    std::optional<UpstreamProxy> https = UpstreamProxy::parse(connection->routes[1]);
    if (http && https && http->kind == UpstreamProxy::Kind::kDirect &&
        https->kind == UpstreamProxy::Kind::kDirect) {
      return dial(connection, direct, nullptr);
    }
    connection->phase = Connection::Phase::kSniffing;
    connection->told = true;
    write(connection, reply(kSucceeded));
  }

  // Takes the way `route` says for what the client sent first: directly, through a tunnel of an
  // HTTP proxy, its requests forwarded to one (`forward`), or through another proxy GIO speaks.
  void go(const std::shared_ptr<Connection>& connection, const std::string& route, bool forward) {
    std::optional<UpstreamProxy> proxy = UpstreamProxy::parse(route);
    if (!proxy) {
      base::log("WebView: the proxy settings name a proxy that cannot be used: " +
                base::logField(net::proxyWithoutCredentials(route)));
      fates->failed(connection->server(), {.code = net::kURLErrorCannotConnectToHost});
      return heads->end(connection.get());
    }
    switch (proxy->kind) {
      case UpstreamProxy::Kind::kDirect:
        return dial(connection, direct, nullptr);
      case UpstreamProxy::Kind::kOther: {
        GProxyResolver* only = g_simple_proxy_resolver_new(route.c_str(), nullptr);
        connection->ownDialer = g_socket_client_new();
        g_socket_client_set_proxy_resolver(connection->ownDialer, only);
        g_object_unref(only);
        return dial(connection, connection->ownDialer, nullptr);
      }
      case UpstreamProxy::Kind::kHTTP:
        break;
    }
    if (forward) {
      const Destination& destination = connection->destination;
      connection->forwarder = std::make_unique<RequestForwarder>(
          addressOf("http", destination.host, destination.port, ""), proxy->authorization);
    }
    connection->proxy = std::move(proxy);
    GSocketConnectable* named =
        g_network_address_new(connection->proxy->host.c_str(), connection->proxy->port);
    dial(connection, direct, named);
    g_object_unref(named);
  }

  // Dials the destination (or `other`, a proxy, when given) with `client`. A destination dialled
  // directly that does not name the machine's loopback itself is dialled at none of the addresses
  // that lead to this machine, each time its name is looked up: no allowed name (however it
  // resolves, now or after a page has loaded) takes a page to the machine's own services. A
  // proxy's own address is its settings', and a destination reached through a proxy is resolved
  // by the proxy.
  void dial(const std::shared_ptr<Connection>& connection, GSocketClient* client,
            GSocketConnectable* other) {
    connection->phase = Connection::Phase::kDialling;
    heads->setDeadline(*connection, kConnectSeconds);
    const Destination& destination = connection->destination;
    GSocketConnectable* server = nullptr;
    if (other != nullptr) {
      server = G_SOCKET_CONNECTABLE(g_object_ref(other));
    } else if (client == direct && !net::isLoopbackHost(destination.host)) {
      server = newGuardedAddress(destination.host, destination.port, own);
      g_clear_object(&connection->guarded);
      connection->guarded = G_SOCKET_CONNECTABLE(g_object_ref(server));
    } else {
      server = g_network_address_new(destination.host.c_str(), destination.port);
    }
    g_socket_client_connect_async(client, server, connection->cancel, &Impl::onConnected,
                                  RequestHeadServer::callback(connection));
    g_object_unref(server);
  }

  static void onConnected(GObject* dialer, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    GSocketConnection* server =
        g_socket_client_connect_finish(G_SOCKET_CLIENT(dialer), result, &error);
    const DialFailure failure = server == nullptr ? dialFailureOf(error) : DialFailure{};
    std::string why = error != nullptr && error->message != nullptr ? error->message : "";
    std::shared_ptr<Connection> connection = RequestHeadServer::calledBack<Connection>(data, error);
    if (!connection) {
      if (server != nullptr) g_object_unref(server);
      return;
    }
    Impl& impl = *connection->impl;
    std::optional<std::string> leadsHere = guardedAddressLeadsOnlyHere(connection->guarded);
    g_clear_object(&connection->guarded);
    if (server == nullptr && leadsHere) return refuseThisMachine(connection, *leadsHere);
    if (server == nullptr) {
      if (connection->proxy) {
        base::log("WebView: the proxy " + connection->proxy->name() + " cannot be reached: " + why);
      }
      impl.fates->failed(connection->server(), {.code = failure.code});
      if (connection->told) return impl.heads->end(connection.get());
      return close(connection, reply(failure.reply));
    }
    sendWithoutDelay(server);
    connection->upstream = server;
    if (connection->proxy && !connection->forwarder) {
      // A tunnel through the HTTP proxy: asked for first.
      connection->phase = Connection::Phase::kProxyConnecting;
      connection->toClient =
          connectRequest(connection->destination.host, connection->destination.port,
                         connection->proxy->authorization);
      GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(server));
      g_output_stream_write_all_async(
          output, connection->toClient.data(), connection->toClient.size(), G_PRIORITY_DEFAULT,
          connection->cancel, &Impl::onConnectSent, RequestHeadServer::callback(connection));
      return;
    }
    impl.fates->connected(connection->server());
    connection->phase = Connection::Phase::kTunnel;
    if (connection->told) return startTunnel(connection);
    write(connection, reply(kSucceeded));
  }

  // The destination's name led only to this machine (`address`), where a page goes by naming the
  // machine's loopback alone: the connection is refused as one to a host not let through is, and
  // the refusal logged.
  static void refuseThisMachine(const std::shared_ptr<Connection>& connection,
                                const std::string& address) {
    const Destination& destination = connection->destination;
    base::log("WebView: the host filter refused the connection to " +
                  base::logField(net::bracketedHost(destination.host)) + ":" +
                  std::to_string(destination.port) + ", which leads to this machine (" + address +
                  ")",
              "WebView: the host filter refused a connection that leads to this machine");
    connection->phase = Connection::Phase::kRefused;
    connection->impl->heads->setDeadline(*connection, kProxyHeadSeconds);
    // A client told it is connected has sent its first bytes already.
    if (connection->told) return advance(connection);
    write(connection, reply(kSucceeded));
  }

  static void onConnectSent(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    bool sent = g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &error);
    std::shared_ptr<Connection> connection = RequestHeadServer::calledBack<Connection>(data, error);
    if (!connection) return;
    connection->toClient.clear();
    if (!sent) return proxyGone(connection);
    readProxyAnswer(connection);
  }

  // Reads the HTTP proxy's answer to the CONNECT until its head is whole.
  static void readProxyAnswer(const std::shared_ptr<Connection>& connection) {
    ProxyAnswer answer = ProxyAnswer::read(connection->proxyAnswer, kMaxProxyAnswer);
    if (answer.reading == ProxyAnswer::Reading::kPartial) {
      GInputStream* input = g_io_stream_get_input_stream(G_IO_STREAM(connection->upstream));
      g_input_stream_read_async(input, connection->buffer.data(), connection->buffer.size(),
                                G_PRIORITY_DEFAULT, connection->cancel, &Impl::onProxyAnswer,
                                RequestHeadServer::callback(connection));
      return;
    }
    Impl& impl = *connection->impl;
    if (answer.reading == ProxyAnswer::Reading::kInvalid) return proxyGone(connection);
    if (answer.status < 200 || answer.status >= 300) {
      base::log("WebView: the proxy " + connection->proxy->name() + " refused the connection to " +
                base::logField(connection->destination.host) + ":" +
                std::to_string(connection->destination.port) + " (" +
                std::to_string(answer.status) +
                (answer.reason.empty() ? "" : " " + base::logField(answer.reason)) + ")");
      impl.fates->failed(connection->server(), {.code = net::kCFErrorHTTPProxyConnectionFailure,
                                                .proxy = connection->proxy->name(),
                                                .status = answer.status,
                                                .reason = answer.reason});
      return impl.heads->end(connection.get());
    }
    // What the proxy sent past its answer is the server's, and goes to the client first.
    connection->ways[1].held = connection->proxyAnswer.substr(answer.length);
    connection->proxyAnswer.clear();
    impl.fates->connected(connection->server());
    connection->phase = Connection::Phase::kTunnel;
    startTunnel(connection);
  }

  static void onProxyAnswer(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    gssize read = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
    std::shared_ptr<Connection> connection = RequestHeadServer::calledBack<Connection>(data, error);
    if (!connection) return;
    if (read <= 0) return proxyGone(connection);
    try {
      connection->proxyAnswer.append(connection->buffer.data(), static_cast<size_t>(read));
      readProxyAnswer(connection);
    } catch (const std::exception&) {
      connection->impl->heads->end(connection.get());
    }
  }

  // The HTTP proxy ended the connection, or answered what is no HTTP.
  static void proxyGone(const std::shared_ptr<Connection>& connection) {
    Impl& impl = *connection->impl;
    base::log("WebView: the proxy " + connection->proxy->name() +
              " ended the connection without opening a tunnel");
    impl.fates->failed(connection->server(), {.code = net::kURLErrorNetworkConnectionLost});
    impl.heads->end(connection.get());
  }

  // From here on the bytes pass both ways. Each way reads and writes without blocking for as long
  // as it can, and waits for its stream to be ready only when it cannot: a response passes in one
  // turn of the loop when the sockets let it.
  static void startTunnel(const std::shared_ptr<Connection>& connection) {
    GIOStream* client = G_IO_STREAM(connection->client);
    GIOStream* server = G_IO_STREAM(connection->upstream);
    GIOStream* ends[2][2] = {{client, server}, {server, client}};
    for (int i = 0; i < 2; ++i) {
      Connection::Way& way = connection->ways[i];
      way.connection = connection.get();
      way.from = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(ends[i][0]));
      way.to = G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(ends[i][1]));
      way.toSocket =
          g_socket_connection_get_socket(i == 0 ? connection->upstream : connection->client);
    }
    touch(*connection);
    // What the client sent past its request goes first.
    Connection::Way& up = connection->ways[0];
    if (connection->forwarder) {
      up.held.clear();
      if (!connection->forwarder->feed(connection->received, up.held)) {
        return notForwarded(connection);
      }
    } else {
      up.held = std::move(connection->received);
    }
    connection->received.clear();
    // The first way may end the connection.
    pump(connection->ways[0]);
    if (!connection->over) pump(connection->ways[1]);
  }

  // The client's requests cannot be forwarded: it is told why when nothing has gone to the proxy
  // yet (RequestForwarder::refusal), and its connection is closed.
  static void notForwarded(const std::shared_ptr<Connection>& connection) {
    const std::string& refusal = connection->forwarder->refusal();
    if (refusal.empty()) return connection->impl->heads->end(connection.get());
    close(connection, refusal);
  }

  // Arms the idle deadline anew, at most once a second.
  static void touch(Connection& connection) {
    gint64 now = g_get_monotonic_time();
    if (now - connection.deadlineArmed < G_USEC_PER_SEC) return;
    connection.deadlineArmed = now;
    connection.impl->heads->setDeadline(connection, kIdleSeconds);
  }

  // Passes on what `way` can without waiting. May end the connection. What it reads goes into
  // the proxy's one buffer and is written on at once, the sockets permitting; only what the other
  // side does not take at once is held by the way.
  static void pump(Connection::Way& way) {
    Connection& connection = *way.connection;
    char* buffer = connection.impl->buffer.get();
    // A way that always has more to pass lets the others have their turn now and then.
    for (int round = 0; round < 8; ++round) {
      GError* error = nullptr;
      if (way.start < way.held.size()) {
        gssize written = g_pollable_output_stream_write_nonblocking(
            way.to, way.held.data() + way.start, way.held.size() - way.start, nullptr, &error);
        if (written < 0) return failed(way, error, false);
        way.start += static_cast<size_t>(written);
        if (way.start == way.held.size()) {
          std::string().swap(way.held);
          way.start = 0;
        }
        continue;
      }
      if (way.ended) return;
      gssize read =
          g_pollable_input_stream_read_nonblocking(way.from, buffer, kChunk, nullptr, &error);
      if (read < 0) return failed(way, error, true);
      if (read == 0) {
        // This side has ended: so does what the other side reads, once it has all there was.
        way.ended = true;
        Connection::Way& other = connection.ways[&way == &connection.ways[0] ? 1 : 0];
        if (other.ended || !g_socket_shutdown(way.toSocket, FALSE, TRUE, nullptr)) {
          connection.impl->heads->end(&connection);
        }
        return;
      }
      touch(connection);
      // Plain http through an HTTP proxy: the client's requests are forwarded.
      const char* data = buffer;
      gssize size = read;
      std::string forwarded;
      if (&way == &connection.ways[0] && connection.forwarder) {
        if (!connection.forwarder->feed(std::string_view(buffer, static_cast<size_t>(read)),
                                        forwarded)) {
          return connection.impl->heads->end(&connection);
        }
        if (forwarded.empty()) continue;
        data = forwarded.data();
        size = static_cast<gssize>(forwarded.size());
      }
      gssize written = g_pollable_output_stream_write_nonblocking(
          way.to, data, static_cast<gsize>(size), nullptr, &error);
      if (written < 0) {
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
          return failed(way, error, false);
        }
        g_error_free(error);
        written = 0;
      }
      if (written < size) {
        way.held.assign(data + written, static_cast<size_t>(size - written));
        return wait(way, G_IO_OUT);
      }
    }
    wait(way, way.start < way.held.size() ? G_IO_OUT : G_IO_IN);
  }

  // `way` could not read (`reading`) or write: it waits when that would have blocked, and ends
  // the connection otherwise. Frees `error`.
  static void failed(Connection::Way& way, GError* error, bool reading) {
    bool blocked = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_error_free(error);
    if (!blocked) return way.connection->impl->heads->end(way.connection);
    wait(way, reading ? G_IO_IN : G_IO_OUT);
  }

  static void wait(Connection::Way& way, GIOCondition condition) {
    way.waiting = condition == G_IO_IN ? g_pollable_input_stream_create_source(way.from, nullptr)
                                       : g_pollable_output_stream_create_source(way.to, nullptr);
    g_source_set_callback(way.waiting, G_SOURCE_FUNC(&Impl::onReady), &way, nullptr);
    g_source_attach(way.waiting, g_main_context_get_thread_default());
  }

  static gboolean onReady(GObject*, gpointer data) noexcept {
    auto* way = static_cast<Connection::Way*>(data);
    g_source_unref(way->waiting);
    way->waiting = nullptr;
    pump(*way);
    return G_SOURCE_REMOVE;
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
};

base::Result<std::unique_ptr<HostFilterProxy>> HostFilterProxy::start(Allows allows,
                                                                      Refused refused,
                                                                      GProxyResolver* desktop) {
  auto impl = std::make_unique<Impl>();
  impl->allows = std::move(allows);
  impl->refused = std::make_shared<Refused>(std::move(refused));
  impl->password = base::toHex(crypto::randomBytes(kPasswordBytes));
  impl->credentials = std::string(kUser) + '\0' + impl->password;
  PORTICO_TRY_ASSIGN(impl->own, net::OwnAddresses::create());
  if (desktop != nullptr) {
    impl->resolver = newCachingProxyResolver(desktop, kResolverSeconds);
  } else {
    // GLib's default resolver is taken at the first script it runs, not here: taking it starts
    // the desktop's settings backend, whose thread may start a session bus (D-Bus's autolaunch,
    // where none runs); a process WebKit starts meanwhile from this thread, as it does for a new
    // session, would inherit that start's pipes and hold it up for good.
    GProxyResolver* settings = newSettingsProxyResolver(net::ProxySettings::system(), nullptr);
    impl->resolver = newCachingProxyResolver(settings, kResolverSeconds);
    g_object_unref(settings);
  }
  PORTICO_TRY_ASSIGN(impl->listening, RequestHeadServer::listenOnLoopback("The host filter"));
  impl->port = RequestHeadServer::portOf(impl->listening);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  Impl* running = impl.get();
  impl->thread = base::startThread([running] { running->run(); });
  return std::unique_ptr<HostFilterProxy>(new HostFilterProxy(std::move(impl)));
}

HostFilterProxy::HostFilterProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostFilterProxy::~HostFilterProxy() {
  Impl::post(impl_->context, &Impl::onStop, impl_.get(), nullptr);
  impl_->thread.join();
}

uint16_t HostFilterProxy::port() const { return impl_->port; }

std::optional<base::Error> HostFilterProxy::failureFor(const net::URL& url) const {
  const int port = url.effectivePort();
  if (port <= 0 || port > 65535) return std::nullopt;
  const std::string key = fateKey(url.host(), static_cast<uint16_t>(port));
  Fates::Fate fate;
  {
    std::lock_guard lock(impl_->fates->mutex);
    auto found = impl_->fates->byServer.find(key);
    if (found == impl_->fates->byServer.end() ||
        g_get_monotonic_time() - found->second.when > kFateMicroseconds) {
      return std::nullopt;
    }
    fate = found->second;
  }
  const std::string failing = url.absoluteString();
  if (fate.code == net::kCFErrorHTTPProxyConnectionFailure) {
    return net::makeProxyRefusedError(fate.proxy, fate.status, fate.reason, failing);
  }
  return net::makeURLError(fate.code, failing);
}

std::string HostFilterProxy::address() const {
  return "socks5://" + std::string(kUser) + ":" + impl_->password +
         "@127.0.0.1:" + std::to_string(impl_->port);
}

}  // namespace portico::platform
