#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace portico::platform {

// Turns the requests a client sends for one server (`origin`: "http://host[:port]") in the form a
// server takes ("GET /path HTTP/1.1") into the form a proxy takes ("GET http://host/path
// HTTP/1.1", with the proxy's credentials when it has some), request after request on one
// connection: bodies (of a Content-Length, or chunked) pass unchanged. "OPTIONS *" goes as
// "OPTIONS http://host[:port] HTTP/1.1", the whole address with an empty path, which the last
// proxy turns back into "*". A request for anything but that server (a whole address as its
// target, a CONNECT) cannot be forwarded.
//
// Each request goes with one framing, so that the proxy reads the requests where the forwarder
// did: a chunked body loses its Content-Length (a proxy that preferred the length would read the
// rest of the body as a request of its own). "chunked" counts only as the last of the request's
// transfer codings, named whole; a request whose codings end in another one, name one this
// forwarder does not know or come with HTTP/1.0 has no length the two would agree on, and cannot
// be forwarded; nor can one with two lengths.
//
// Pure; one thread at a time.
class RequestForwarder {
 public:
  RequestForwarder(std::string origin, std::string authorization);

  // Appends to `out` what the client's next `bytes` become. False once they cannot be forwarded
  // (a head that does not parse, or is longer than kMaxHead; a body whose length cannot be told);
  // nothing more is then, and what `out` got in the failing call must not be sent.
  bool feed(std::string_view bytes, std::string& out);

  // Once feed() has failed at the head of the connection's first request, when nothing has gone
  // to the proxy yet: the answer the client gets before its connection is closed, "400 Bad
  // Request", "431 Request Header Fields Too Large" or "501 Not Implemented" (a transfer coding
  // this forwarder does not know). Empty otherwise: the answers to earlier requests may still be
  // on their way from the proxy, so the connection is only closed.
  const std::string& refusal() const { return refusal_; }

  // The longest request head that is forwarded. The host filter's first read of a client's
  // request is bounded by it too, so that a head the forwarder takes is never cut before it.
  static constexpr size_t kMaxHead = 64 * 1024;

 private:
  enum class State { kHead, kBody, kChunkLine, kChunkData, kChunkEnd, kTrailer, kFailed };
  // Rewrites the head `text` (its blank line included) into `out`, and takes its body's length.
  // The status to refuse the request with when it cannot be forwarded; 0 when it can.
  int takeHead(std::string_view text, std::string& out);
  // Fails with the head's `status` (see refusal()).
  bool refuse(int status);

  std::string origin_;
  std::string authorization_;
  State state_ = State::kHead;
  std::string pending_;  // a head, chunk line or trailer line not yet complete
  uint64_t left_ = 0;    // kBody, kChunkData: bytes still to pass
  size_t requests_ = 0;  // the heads taken so far
  std::string refusal_;  // see refusal()
};

}  // namespace portico::platform
