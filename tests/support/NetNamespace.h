#pragma once

#include <functional>
#include <string>

namespace portico::testing {

// Moves the calling thread into a fresh, empty network namespace (only a loopback interface,
// down) for the object's lifetime, and back into the previous one when destroyed. Sockets opened
// meanwhile stay in the new namespace; commands run with runCommand() act on it. Creating one
// needs CAP_SYS_ADMIN: check ok() and skip the test when it is false. Create and destroy it on
// the same thread.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // True when the thread is in the new namespace.
  bool ok() const { return ok_; }
  // Why the namespace could not be made.
  const std::string& error() const { return error_; }

  // Sets the loopback interface up or down (no external tool needed).
  bool setLoopbackUp(bool up);
  // Runs a shell command in the namespace (for `ip`); true when it exits with status 0.
  bool runCommand(const std::string& command);
  // Writes `value` to a /proc/sys file of the namespace (net.* settings are per namespace).
  bool writeSysctl(const std::string& path, const std::string& value);

  // An uplink with IPv6 only, as on an IPv6-only network: a veth pair `link` and `link` + "p",
  // both up, the address kIPv6UplinkAddress/64 on `link` (in use at once: no duplicate check),
  // no IPv4 address, and the default route via kIPv6UplinkGateway. True when the `ip` tool could
  // make it (false also where the kernel has IPv6 off).
  bool addIPv6OnlyUplink(const std::string& link);
  static constexpr const char* kIPv6UplinkAddress = "2001:db8:7::2";
  static constexpr const char* kIPv6UplinkGateway = "2001:db8:7::1";

 private:
  int previous_ = -1;
  bool ok_ = false;
  std::string error_;
};

// Another machine of the local network of the network namespace the calling thread is in (a
// NetNamespace's): a network namespace of its own, joined to the thread's by a veth pair whose end
// `link` stays with the thread's namespace, up, with `here`/24 (no address when empty), and whose
// end `link` + "p" is the peer's, up, with `there`/24. Sockets opened inside run() are the peer's:
// a server there is reached at `there` from the thread's namespace, as a server of another machine
// is. The peer and the pair go once the object and every socket opened in the peer are gone. Needs
// CAP_SYS_ADMIN and the `ip` tool: check ok(). Create and use it on one thread.
class NetPeer {
 public:
  NetPeer(const std::string& link, const std::string& here, const std::string& there);
  ~NetPeer();
  NetPeer(const NetPeer&) = delete;
  NetPeer& operator=(const NetPeer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Runs `fn` with the calling thread in the peer's namespace, then back where it was.
  void run(const std::function<void()>& fn);

 private:
  int peer_ = -1;  // the peer's namespace
  bool ok_ = false;
  std::string error_;
};

}  // namespace portico::testing
