#pragma once

// What the web view's loopback servers (RefusalServer, HostFilterProxy) share: the one reader of
// the request heads their clients send. Included by their sources only; it needs GIO and libsoup.

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"

namespace portico::platform {

struct RequestHeadReading;

// A request head as libsoup parses it (soup_headers_parse_request), taken only when nothing in it
// could be read two ways: its lines end in CRLF, it holds no control character but tabs, no line
// is folded, the request line is "<method> <target> HTTP/1.<0 or 1>" with single spaces and a
// method of token characters, and every header line is a header libsoup keeps (a name of token
// characters, a colon, the value). Movable, not copyable.
struct RequestHead {
  std::string method;
  std::string target;                       // the request line's target, as sent
  SoupHTTPVersion version = SOUP_HTTP_1_1;  // SOUP_HTTP_1_0 or SOUP_HTTP_1_1
  SoupMessageHeaders* headers = nullptr;    // owned; the header lines in their order
  size_t length = 0;  // the bytes the head took, empty lines before it and its blank line included

  RequestHead();
  ~RequestHead();
  RequestHead(RequestHead&& other) noexcept;
  RequestHead& operator=(RequestHead&& other) noexcept;
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;

  // The value of header `name` (any case); null when absent. A header sent more than once gives
  // one of its values: see count().
  const char* header(const char* name) const;
  // How many lines of the head name header `name` (any case).
  size_t count(const char* name) const;

  // What the bytes a client sent on a connection begin with (see read()).
  using Reading = RequestHeadReading;
  // Reads the head at the start of `received`: the bytes up to its first empty line (empty lines
  // before the request line are passed over, as HTTP asks). Pure; any thread.
  static Reading read(std::string_view received, size_t maxHead);
};

// What the bytes a client sent on a connection, `received`, begin with (RequestHead::read()).
struct RequestHeadReading {
  enum class State {
    kPartial,   // no head ends in them yet, and one may still
    kTooLarge,  // the head has not ended within `maxHead` bytes
    kComplete,  // a head ends in them: `length` bytes, and `head` is it when it can be taken
  };
  State state = State::kPartial;
  size_t length = 0;
  std::optional<RequestHead> head;
};

// Accepts connections on a listening socket and reads HTTP request heads on each (RequestHead).
//
// Admission: while fewer than `maxConnections` are open a new connection is taken; when they are
// full, the oldest that has not been proven (shown the launch's secret: see prove()) is ended to
// make room, and when every open one has been proven, the new one is closed unanswered. So any
// program of the machine may open connections, but those never take the place of the
// application's own once these have shown the secret.
//
// A connection is ended unless a head comes within its deadline: `strangerHeadSeconds` until it
// has been proven, `headSeconds` after; and within `maxHead` bytes. A complete head goes to the
// server's `onHead`, the deadline still armed: the head itself, or none when it is complete but
// cannot be taken (the server answers that, 400 or its own refusal, so that a client learns what
// went wrong). Runs on the main context that is the thread default where it is made (GLib's
// default on the main thread), and is used there only.
class RequestHeadServer {
 public:
  struct Limits {
    size_t maxHead = 16 * 1024;
    unsigned headSeconds = 10;         // for a connection that has been proven
    unsigned strangerHeadSeconds = 2;  // for one that has not (yet)
    size_t maxConnections = 64;
  };

  // One client connection; a server derives its own from it, with what it needs further.
  struct Connection {
    virtual ~Connection() = default;
    RequestHeadServer* server = nullptr;
    GSocketConnection* client = nullptr;  // owned
    GCancellable* cancel = nullptr;       // owned
    GSource* deadline = nullptr;          // owned
    bool proven = false;                  // see prove()
    std::array<char, 4096> buffer{};
    // What has been read and not yet taken: when onHead is called the head has been taken from
    // it, and it holds what followed the head in the same reads (a body, a tunnel's first bytes,
    // the next request).
    std::string received;

    // Called once as the connection ends, its operations cancelled: the server closes here what
    // it opened for the connection.
    virtual void ended() {}
  };

  // Makes the server's kind of connection.
  using Make = std::function<std::shared_ptr<Connection>()>;
  // A head of `connection` is complete: `head` is it, or none when it cannot be taken.
  using OnHead = std::function<void(const std::shared_ptr<Connection>& connection,
                                    std::optional<RequestHead>)>;

  // A socket listening on 127.0.0.1, port 0 (close-on-exec, as GIO makes them all); the caller
  // owns it. Fails, saying "<what> cannot listen", when none can be had.
  static base::Result<GSocket*> listenOnLoopback(std::string_view what);
  // The port `socket` listens on; 0 when it cannot tell.
  static uint16_t portOf(GSocket* socket);

  // Accepts on `listening` (which it references) from now on.
  RequestHeadServer(GSocket* listening, Limits limits, Make make, OnHead onHead);
  // Stops.
  ~RequestHeadServer();
  RequestHeadServer(const RequestHeadServer&) = delete;
  RequestHeadServer& operator=(const RequestHeadServer&) = delete;

  // Stops listening and ends every connection.
  void stop();
  // Ends `connection` (nothing when it has ended): its operations complete cancelled, and it is
  // closed.
  void end(Connection* connection);

  // `connection` has shown the launch's secret: it is never ended to make room for another, and
  // its deadline, when one is armed, becomes `headSeconds` from now.
  void prove(Connection& connection);
  // Has `onAccepted` called for each connection taken from now on, its deadline armed, in place
  // of reading a head: for a server whose clients begin with something else, which it reads
  // itself (callback(), calledBack(), the connection's buffer and `received`) before it reads a
  // head with readHead(), if ever.
  using OnAccepted = std::function<void(const std::shared_ptr<Connection>& connection)>;
  void setOnAccepted(OnAccepted onAccepted) { onAccepted_ = std::move(onAccepted); }
  // Reads the next head on `connection`, kept open after its last one: from what it has received
  // already first, then from the client; its deadline armed anew (`headSeconds` once proven,
  // `strangerHeadSeconds` before). onHead has it as it has the first.
  void readHead(const std::shared_ptr<Connection>& connection);

  // Arms the deadline of `connection` anew: it is ended after `seconds`.
  void setDeadline(Connection& connection, unsigned seconds);
  static void clearDeadline(Connection& connection);

  // The data of an operation on `connection`, for calledBack() in its completion: a weak
  // reference, so that a completion arriving after the connection ended finds nothing.
  static gpointer callback(const std::shared_ptr<Connection>& connection);
  // The connection of a completed operation, or none when it has ended or the operation was
  // cancelled. Frees `error`.
  template <typename Derived>
  static std::shared_ptr<Derived> calledBack(gpointer data, GError* error) {
    return std::static_pointer_cast<Derived>(completed(data, error));
  }

  // The operations begun with callback() that have not completed.
  size_t pending() const { return *pending_; }

 private:
  static std::shared_ptr<Connection> completed(gpointer data, GError* error);
  static gboolean onIncoming(GSocketService*, GSocketConnection* socket, GObject*,
                             gpointer data) noexcept;
  static gboolean onDeadline(gpointer data) noexcept;
  static void onRead(GObject* stream, GAsyncResult* result, gpointer data) noexcept;
  static gboolean onReceived(gpointer data) noexcept;
  // Room for one more connection: true when there is, an unproven one ended for it if need be.
  bool makeRoom();
  void read(const std::shared_ptr<Connection>& connection);
  // Hands on the head `received` holds, reads on when it holds none yet, or ends the connection.
  void take(const std::shared_ptr<Connection>& connection);

  GSocketService* service_ = nullptr;  // owned
  GMainContext* context_ = nullptr;    // the thread default where made; owned reference
  Limits limits_;
  Make make_;
  OnHead onHead_;
  OnAccepted onAccepted_;
  std::vector<std::shared_ptr<Connection>> connections_;  // oldest first
  // Shared with each operation's data, which may outlive the server.
  std::shared_ptr<size_t> pending_ = std::make_shared<size_t>(0);
};

}  // namespace portico::platform
