#pragma once

// What the web view's loopback servers (RefusalServer, HostFilterProxy) share. Included by their
// sources only; it needs GIO.

#include <gio/gio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"

namespace portico::platform {

// Accepts connections on a listening socket and reads an HTTP request head on each. A connection
// is taken while fewer than `maxConnections` are open (one more is closed unanswered), and ended
// unless its head (the request line and header lines, up to the blank line) has come within
// `headSeconds` and `maxHead` bytes; then the server's `onHead` has it, the deadline still armed.
// Runs on the main context that is the thread default where it is made (GLib's default on the
// main thread), and is used there only.
class RequestHeadServer {
 public:
  struct Limits {
    size_t maxHead = 16 * 1024;
    unsigned headSeconds = 10;
    size_t maxConnections = 64;
  };

  // One client connection; a server derives its own from it, with what it needs further.
  struct Connection {
    virtual ~Connection() = default;
    RequestHeadServer* server = nullptr;
    GSocketConnection* client = nullptr;  // owned
    GCancellable* cancel = nullptr;       // owned
    GSource* deadline = nullptr;          // owned
    std::array<char, 4096> buffer{};
    std::string received;  // the head, and what followed it in the same reads

    // Called once as the connection ends, its operations cancelled: the server closes here what
    // it opened for the connection.
    virtual void ended() {}
  };

  // Makes the server's kind of connection.
  using Make = std::function<std::shared_ptr<Connection>()>;
  // The head of `connection` is complete: its blank line begins at `headEnd` of `received`.
  using OnHead = std::function<void(const std::shared_ptr<Connection>& connection, size_t headEnd)>;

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
  void read(const std::shared_ptr<Connection>& connection);

  GSocketService* service_ = nullptr;  // owned
  GMainContext* context_ = nullptr;    // the thread default where made; owned reference
  Limits limits_;
  Make make_;
  OnHead onHead_;
  std::vector<std::shared_ptr<Connection>> connections_;
  // Shared with each operation's data, which may outlive the server.
  std::shared_ptr<size_t> pending_ = std::make_shared<size_t>(0);
};

}  // namespace portico::platform
