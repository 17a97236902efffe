#include "tests/support/NetNamespace.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/Exception.h"

namespace portico::testing {
namespace {

// Moves the calling thread into a fresh network namespace. Returns a descriptor of the one it was
// in, or -1 (the thread stays where it was) with why in `error`.
int enterNewNamespace(std::string& error) {
  const int previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous < 0) {
    error = std::string("cannot open the current network namespace: ") + strerror(errno);
    return -1;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    error = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    ::close(previous);
    return -1;
  }
  return previous;
}

}  // namespace

NetNamespace::NetNamespace() {
  previous_ = enterNewNamespace(error_);
  ok_ = previous_ >= 0;
}

NetNamespace::~NetNamespace() {
  if (!ok_) return;
  // Failing to return would leave the rest of the test program in the empty namespace.
  PORTICO_CHECK(::setns(previous_, CLONE_NEWNET) == 0);
  ::close(previous_);
}

bool NetNamespace::setLoopbackUp(bool up) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    if (up) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    } else {
      request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
    }
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return ok;
}

bool NetNamespace::runCommand(const std::string& command) {
  // The child shell is forked from this thread and so starts in this thread's namespace.
  int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  return status == 0;
}

bool NetNamespace::writeSysctl(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  return static_cast<bool>(out);
}

bool NetNamespace::addIPv6OnlyUplink(const std::string& link) {
  return runCommand("ip link add " + link + " type veth peer name " + link + "p && ip link set " +
                    link + "p up && ip -6 addr add " + kIPv6UplinkAddress + "/64 dev " + link +
                    " nodad && ip link set " + link + " up && ip -6 route add default via " +
                    kIPv6UplinkGateway + " dev " + link);
}

NetPeer::NetPeer(const std::string& link, const std::string& here, const std::string& there) {
  const int home = enterNewNamespace(error_);
  if (home < 0) return;
  peer_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  // The `ip` tool, a child of this thread, names the thread's namespace by this process's
  // descriptor of it.
  const std::string homePath =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(home);
  const bool made = peer_ >= 0 && std::system(("(ip link add " + link + "p type veth peer name " +
                                               link + " netns " + homePath + " && ip addr add " +
                                               there + "/24 dev " + link + "p && ip link set " +
                                               link + "p up && ip link set lo up) >/dev/null 2>&1")
                                                  .c_str()) == 0;
  // Failing to return would leave the rest of the test program in the peer's namespace.
  PORTICO_CHECK(::setns(home, CLONE_NEWNET) == 0);
  ::close(home);
  if (!made) {
    error_ = "the ip tool cannot make a veth pair to another namespace here";
    return;
  }
  const std::string address =
      here.empty() ? "" : "ip addr add " + here + "/24 dev " + link + " && ";
  if (std::system(("(" + address + "ip link set " + link + " up) >/dev/null 2>&1").c_str()) != 0) {
    error_ = "the ip tool cannot set the veth pair's end up here";
    return;
  }
  ok_ = true;
}

NetPeer::~NetPeer() {
  if (peer_ >= 0) ::close(peer_);
}

void NetPeer::run(const std::function<void()>& fn) {
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  PORTICO_CHECK(home >= 0 && peer_ >= 0 && ::setns(peer_, CLONE_NEWNET) == 0);
  fn();
  PORTICO_CHECK(::setns(home, CLONE_NEWNET) == 0);
  ::close(home);
}

}  // namespace portico::testing
