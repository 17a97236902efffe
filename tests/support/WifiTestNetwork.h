#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/NetNamespace.h"

namespace portico::testing {

// A small Wi-Fi network for checker tests, built in the calling thread's test namespace: the own
// interface br0 (10.77.0.23/24, MAC 02:42:ac:11:00:17) bridges two peers in namespaces of their
// own, 10.77.0.1 (MAC 3c:15:c2:0a:0b:0c) and 10.77.0.2 (MAC 00:16:3e:aa:bb:01); a third link x0
// (10.78.0.1/24) has the permanent neighbour 10.78.0.9. The peer namespaces go with the object.
class WifiTestNetwork {
 public:
  explicit WifiTestNetwork(NetNamespace& ns) : ns_(ns) {
    ns_.writeSysctl("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
    std::string script =
        "set -e; ip link add br0 type bridge; ip link set br0 address 02:42:ac:11:00:17; "
        "ip addr add 10.77.0.23/24 dev br0; ip link set br0 up; ";
    const char* macs[] = {"3c:15:c2:0a:0b:0c", "00:16:3e:aa:bb:01"};
    for (int i = 0; i < 2; ++i) {
      std::string peer = "ptwifi" + std::to_string(::getpid()) + "p" + std::to_string(i);
      std::string v = "wv" + std::to_string(i), p = "wp" + std::to_string(i);
      peers_.push_back(peer);
      script += "ip netns add " + peer + "; ip link add " + v + " type veth peer name " + p +
                "; ip link set " + v + " master br0; ip link set " + v + " up; ip link set " + p +
                " netns " + peer + "; ip -n " + peer + " link set " + p + " address " + macs[i] +
                "; ip -n " + peer + " addr add 10.77.0." + std::to_string(i + 1) + "/24 dev " + p +
                "; ip -n " + peer + " link set " + p + " up; ";
    }
    script +=
        "ip link add x0 type veth peer name x1; ip addr add 10.78.0.1/24 dev x0; "
        "ip link set x0 up; ip link set x1 up; "
        "ip neigh add 10.78.0.9 lladdr 00:16:3e:cc:dd:02 dev x0 nud permanent";
    ok_ = ns_.setLoopbackUp(true) && ns_.runCommand(script);
  }
  ~WifiTestNetwork() {
    for (const std::string& peer : peers_) ns_.runCommand("ip netns del " + peer);
  }
  WifiTestNetwork(const WifiTestNetwork&) = delete;
  WifiTestNetwork& operator=(const WifiTestNetwork&) = delete;

  bool ok() const { return ok_; }

  // The echo requests peer `i` (0: 10.77.0.1, 1: 10.77.0.2) has received, or -1; `scratch` is a
  // file the counters are copied through.
  int64_t echoesAt(int i, const std::string& scratch) {
    if (!ns_.runCommand("ip netns exec " + peers_[i] + " cat /proc/net/snmp > " + scratch)) {
      return -1;
    }
    std::ifstream in(scratch);
    std::string names, values, line;
    while (std::getline(in, line)) {
      if (line.rfind("Icmp: ", 0) == 0) (names.empty() ? names : values) = line;
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "InEchos") return std::stoll(value);
    }
    return -1;
  }

 private:
  NetNamespace& ns_;
  std::vector<std::string> peers_;
  bool ok_ = false;
};

}  // namespace portico::testing
