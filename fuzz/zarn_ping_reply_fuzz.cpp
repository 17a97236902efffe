// Feeds arbitrary datagrams to the ping's reply check: the first four bytes are the identifier and
// the next sequence number, the rest the packet. A packet that passes must have the shape the
// check promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "plugins/utility/ZarnPing.h"

using portico::plugins::ZarnPing;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "zarn_ping_reply_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint16_t identifier = static_cast<uint16_t>((data[0] << 8) | data[1]);
  uint16_t next = static_cast<uint16_t>((data[2] << 8) | data[3]);
  std::span<const uint8_t> packet(data + 4, size - 4);
  auto offset = ZarnPing::icmpInPacket(packet);
  if (offset)
    check(*offset + 8 <= packet.size() && packet.size() >= 28, "ICMP offset past the end");
  if (ZarnPing::isValidPingResponsePacket(packet, identifier, next)) {
    check(offset.has_value(), "a response without an ICMP part");
    const uint8_t* icmp = packet.data() + *offset;
    check(icmp[0] == 0 && icmp[1] == 0, "a response that is not an echo reply");
    check(((icmp[4] << 8) | icmp[5]) == identifier, "a response with another identifier");
    check(((icmp[6] << 8) | icmp[7]) < next, "a response to a request not sent");
  }
  return 0;
}
