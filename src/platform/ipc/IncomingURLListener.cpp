#include "platform/ipc/IncomingURLListener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/Log.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/SharedFolder.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Sandbox.h"

namespace portico::platform {
namespace {

base::Error socketError(std::string_view what, const std::filesystem::path& path, int posixError) {
  return base::Error::withDescription(
      kURLOpenerErrorDomain, posixError,
      std::string(what) + " " + path.string() + ": " + std::strerror(posixError));
}

// The address of the socket file `path`. A socket's address holds at most 107 bytes, far fewer
// than a path may: a longer path is reached through the folder holding it, opened here and named
// by its descriptor under /proc/self/fd, so that the socket file stays where the path says, with
// the permissions of its folder. The folder stays open while the address is used.
class SocketAddress {
 public:
  explicit SocketAddress(const std::filesystem::path& path) {
    std::memset(&address_, 0, sizeof address_);
    address_.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty()) {
      error_ = ENOENT;
      return;
    }
    if (text.size() < sizeof address_.sun_path) {
      std::memcpy(address_.sun_path, text.c_str(), text.size());
      return;
    }
    const std::filesystem::path parent = path.parent_path();
    folder_ = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
      error_ = errno;
      return;
    }
    const std::string reached =
        "/proc/self/fd/" + std::to_string(folder_) + "/" + path.filename().native();
    if (reached.size() >= sizeof address_.sun_path) {
      error_ = ENAMETOOLONG;
      return;
    }
    std::memcpy(address_.sun_path, reached.c_str(), reached.size());
  }
  ~SocketAddress() {
    if (folder_ >= 0) ::close(folder_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  // 0 when the address can be used, else why not (an errno value).
  int error() const { return error_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof address_; }

 private:
  sockaddr_un address_;
  int folder_ = -1;
  int error_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<IncomingURLListener>> IncomingURLListener::create(
    RunLoop& loop, const std::filesystem::path& socketPath, AppRouter& router) {
  SocketAddress address(socketPath);
  if (address.error() != 0) return socketError("Cannot reach", socketPath, address.error());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return socketError("Cannot make a socket for", socketPath, errno);
  // Ask the kernel to attach the sender's credentials to every datagram.
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    int e = errno;
    ::close(fd);
    return socketError("Cannot set up", socketPath, e);
  }
  // A socket file left by an application that ended is replaced; only a socket is removed.
  struct stat st;
  if (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath.c_str());
  if (::bind(fd, address.get(), address.size()) != 0 || ::chmod(socketPath.c_str(), 0600) != 0) {
    int e = errno;
    ::close(fd);
    return socketError("Cannot listen at", socketPath, e);
  }
  std::unique_ptr<IncomingURLListener> listener(new IncomingURLListener(fd, socketPath, router));
  IncomingURLListener* raw = listener.get();
  listener->watch_ = loop.watchFd(fd, kReadable, [raw](unsigned) { raw->readAll(); });
  return listener;
}

base::Result<std::filesystem::path> IncomingURLListener::defaultSocketPath(
    std::string_view bundleIdentifier, const std::filesystem::path& home) {
  // One home reached by two spellings ("h", "./h/", a link) is one application.
  std::error_code ec;
  std::filesystem::path canonical =
      std::filesystem::weakly_canonical(std::filesystem::absolute(home, ec), ec);
  if (ec) canonical = home.lexically_normal();
  PORTICO_TRY_ASSIGN(
      std::filesystem::path folder,
      sharedFolderOrOwn(
          "apps", [&] { return Sandbox(canonical).cachesDirectory() / kOwnSocketFolder; },
          "URLs from later starts"));
  std::string name(bundleIdentifier);
  name.push_back('\0');
  name += canonical.native();
  // A socket's address is short (108 bytes) and holds the folder's descriptor and this name when
  // the folder is long: the name keeps a readable prefix and ends in a hash.
  return folder / safeFileName(name, ".sock", 40);
}

IncomingURLListener::IncomingURLListener(int fd, std::filesystem::path path, AppRouter& router)
    : fd_(fd), path_(std::move(path)), router_(router) {}

IncomingURLListener::~IncomingURLListener() {
  watch_.reset();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void IncomingURLListener::readAll() {
  std::vector<char> buffer(kMaxMessage + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing more for now
    }
    const ucred* sender = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      }
    }
    if (sender == nullptr || sender->uid != ::getuid()) {
      base::log("IncomingURLListener: dropped a message from another user");
      continue;
    }
    if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > kMaxMessage) {
      base::log("IncomingURLListener: dropped an oversized message");
      continue;
    }
    std::string_view text(buffer.data(), static_cast<size_t>(n));
    size_t nul = text.find('\0');
    if (nul == std::string_view::npos || nul + 1 >= text.size()) {
      base::log("IncomingURLListener: dropped a malformed message");
      continue;
    }
    router_.deliverIncomingURL(std::string(text.substr(nul + 1)), std::string(text.substr(0, nul)));
  }
}

base::Status sendIncomingURL(const std::filesystem::path& socketPath, std::string_view url,
                             std::string_view sourceApplication) {
  SocketAddress address(socketPath);
  if (address.error() != 0) return socketError("Cannot reach", socketPath, address.error());
  if (sourceApplication.find('\0') != std::string_view::npos || url.empty() ||
      sourceApplication.size() + 1 + url.size() > IncomingURLListener::kMaxMessage) {
    return socketError("Message not sendable to", socketPath, EMSGSIZE);
  }
  std::string text(sourceApplication);
  text.push_back('\0');
  text.append(url);
  // Never blocks: a listener whose queue is full (its application hangs) answers EAGAIN.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return socketError("Cannot make a socket for", socketPath, errno);
  ssize_t sent = ::sendto(fd, text.data(), text.size(), 0, address.get(), address.size());
  int e = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(text.size()))
    return socketError("No application at", socketPath, e);
  return base::Status::success();
}

}  // namespace portico::platform
