#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace portico::platform {

class AppRouter;
class FdWatch;
class RunLoop;

// The road by which another process (`portico --open-url URL`) opens a URL in the running
// application: a local datagram socket in the user's shared folder, named after the bundle
// identifier. Each datagram holds the source application's bundle identifier, a NUL byte and the
// URL. Only datagrams whose sender runs as this user are taken (the socket file is also private
// to the user); malformed ones are dropped. The socket's path may be of any length: one longer
// than a socket's address holds is reached through its folder's descriptor (/proc/self/fd).
//
// Main thread only (the loop's thread).
class IncomingURLListener {
 public:
  // Largest datagram taken; longer ones are dropped.
  static constexpr size_t kMaxMessage = 64 * 1024;
  // The folder in the home's Library/Caches that holds the socket when the shared one is not
  // this user's own.
  static constexpr const char* kOwnSocketFolder = "Sockets";

  // Listens at `socketPath` (a stale socket file there is replaced) and hands every URL received
  // to `router.deliverIncomingURL()`. The router and the loop must outlive the listener. Fails
  // when the socket cannot be made.
  static base::Result<std::unique_ptr<IncomingURLListener>> create(
      RunLoop& loop, const std::filesystem::path& socketPath, AppRouter& router);

  // The socket of the application `bundleIdentifier` running with the home `home`, in the shared
  // folder "apps" (see sharedFolder()): one application per bundle identifier and home. The
  // folder is made when missing. When it is not this user's own (another user made it first),
  // the socket is in the home's own folder kOwnSocketFolder (in Library/Caches) instead, with a
  // line in the log (see sharedFolderOrOwn()); every start on the home chooses the same. Call it
  // only for a home the application has claimed: the stand-in is made in it. Fails when neither
  // folder can be used.
  static base::Result<std::filesystem::path> defaultSocketPath(std::string_view bundleIdentifier,
                                                               const std::filesystem::path& home);

  // Stops listening and removes the socket file.
  ~IncomingURLListener();
  IncomingURLListener(const IncomingURLListener&) = delete;
  IncomingURLListener& operator=(const IncomingURLListener&) = delete;

 private:
  IncomingURLListener(int fd, std::filesystem::path path, AppRouter& router);
  void readAll();

  int fd_;
  std::filesystem::path path_;
  AppRouter& router_;
  std::unique_ptr<FdWatch> watch_;
};

// Sends `url`, opened by `sourceApplication`, to the application listening at `socketPath`.
// Fails when no application listens there or the message is too long; the error's code is the
// errno value (ENOENT: no socket there, ECONNREFUSED: nobody listens at it, EAGAIN: the
// listener's queue is full). Never blocks. Thread-safe.
base::Status sendIncomingURL(const std::filesystem::path& socketPath, std::string_view url,
                             std::string_view sourceApplication);

}  // namespace portico::platform
