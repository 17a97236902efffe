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

NetNamespace::NetNamespace() {
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_ < 0) {
    error_ = std::string("cannot open the current network namespace: ") + strerror(errno);
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    error_ = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    ::close(previous_);
    previous_ = -1;
    return;
  }
  ok_ = true;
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

}  // namespace portico::testing
