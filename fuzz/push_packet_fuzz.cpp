// Feeds a byte stream through the push protocol's cutting rule, as the TCP socket reads it, and
// hands every complete packet to the factory and its parsers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/Value.h"
#include "sdk/push/RPPacket.h"

using portico::sdk::push::RPMessageDispatch;
using portico::sdk::push::RPReceivedPacket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  portico::base::Bytes packet;
  size_t at = 0;
  while (at < size) {
    uint16_t need =
        RPReceivedPacket::expectedBufferLen(packet, static_cast<uint16_t>(packet.size()));
    if (need == 0) break;  // cannot happen: a complete packet is handed over below
    size_t take = std::min<size_t>(need, size - at);
    packet.insert(packet.end(), data + at, data + at + take);
    at += take;
    if (RPReceivedPacket::expectedBufferLen(packet, static_cast<uint16_t>(packet.size())) > 0) {
      continue;
    }
    auto parsed = RPReceivedPacket::packetWithBuffer(packet, static_cast<uint16_t>(packet.size()));
    if (auto* dispatch = dynamic_cast<RPMessageDispatch*>(parsed.get())) {
      (void)dispatch->getDispatchMessageUserInfo();
    }
    packet.clear();
  }
  return 0;
}
