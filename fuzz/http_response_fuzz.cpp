// Feeds arbitrary bytes to the HTTP/1.x response parser as a connection would deliver them: the
// first byte picks HEAD or not and the size of the pieces, the rest arrives piece by piece and
// every body byte is read out as soon as it is there. The parser must never hand out more body
// than it received, and once it reports the message complete it must stay complete.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/Exception.h"
#include "platform/net/httpstream/HTTPResponseParser.h"

namespace httpstream = portico::platform::net::httpstream;

namespace {

// Reads every body byte available; false when the framing is malformed.
bool drain(httpstream::HTTPResponseParser& parser, size_t& bodyBytes) {
  uint8_t buffer[97];
  while (parser.bodyBytesAvailable() > 0) {
    portico::base::Result<size_t> read = parser.readBody(buffer, sizeof buffer);
    if (!read.ok()) return false;
    if (*read == 0) break;
    PORTICO_CHECK(*read <= sizeof buffer);
    bodyBytes += *read;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool noBody = (data[0] & 0x80) != 0;
  const size_t piece = 1 + (data[0] & 0x3f) * 7;
  const bool viaSpace = (data[0] & 0x40) != 0;
  data += 1;
  size -= 1;

  httpstream::HTTPResponseParser parser(noBody);
  size_t bodyBytes = 0;
  bool complete = false;
  for (size_t at = 0; at < size; at += piece) {
    size_t count = std::min(piece, size - at);
    if (viaSpace) {
      std::memcpy(parser.space(count), data + at, count);
      parser.commit(count);
    } else {
      parser.append(data + at, count);
    }
    if (!parser.parse().ok()) return 0;
    if (parser.headComplete()) {
      PORTICO_CHECK(parser.head().statusCode >= 100);
      if (!drain(parser, bodyBytes)) return 0;
    }
    if (complete) PORTICO_CHECK(parser.messageComplete());
    complete = parser.headComplete() && parser.messageComplete();
  }
  parser.connectionClosed();
  if (parser.parse().ok() && parser.headComplete()) {
    if (!drain(parser, bodyBytes)) return 0;
    static_cast<void>(parser.keepAliveAllowed());
  }
  PORTICO_CHECK(bodyBytes <= size);
  return 0;
}
