#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Result.h"
#include "platform/net/HTTPStream.h"

namespace portico::platform::net::httpstream {

// Parses one HTTP/1.x response out of the bytes of a connection: the head (skipping interim 1xx
// responses), then the body framed by chunked transfer coding, Content-Length, or the end of the
// connection. Bytes are written straight into its buffer (space()/commit()) and body bytes are
// read out of it, so a body passes through one copy. Thread rule: one thread.
class HTTPResponseParser {
 public:
  // `noBody`: the request was HEAD, so the response has no body whatever its fields say.
  explicit HTTPResponseParser(bool noBody = false);

  // Room for at least `minimum` more bytes; write into it and call commit() with the count.
  uint8_t* space(size_t minimum);
  size_t spaceSize() const { return capacity_ - end_; }
  void commit(size_t count) { end_ += count; }
  // Adds bytes (a copy into the buffer).
  void append(const uint8_t* bytes, size_t count);

  // Parses what the buffer holds as far as it goes. Fails on a malformed response.
  base::Status parse();

  bool headComplete() const { return head_.has_value(); }
  const HTTPResponseHead& head() const { return *head_; }

  // Body bytes that can be read now.
  size_t bodyBytesAvailable() const;
  // Copies up to `capacity` body bytes out; fails on malformed chunk framing.
  base::Result<size_t> readBody(uint8_t* buffer, size_t capacity);
  // True once the whole body has been read out (or there is none).
  bool messageComplete() const;
  // True once the whole response is in the buffer, read out or not (a chunked body counts only
  // once read out).
  bool messageReceived() const;
  // True when the body ends with the connection (no length, not chunked).
  bool closeDelimited() const { return framing_ == Framing::kClose; }
  // True when any byte of a response has been received.
  bool receivedAnything() const { return received_; }
  // The connection reached its end: a close-delimited body is complete; otherwise the response
  // was cut short (the caller reports it).
  void connectionClosed() { closed_ = true; }
  // Bytes buffered beyond the response (a server that sent more than it framed).
  size_t bufferedBytes() const { return end_ - start_; }
  // True when the connection may carry another exchange after this response, as far as the
  // response's version and "Connection" field say.
  bool keepAliveAllowed() const;

 private:
  enum class Framing { kNone, kLength, kChunked, kClose };
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer, kDone };

  base::Status parseHead();
  base::Status advanceChunks();
  void compact();

  bool noBody_;
  // Left uninitialised: reads write into it before anything reads from it, and a zero-filled
  // read buffer would cost more than parsing a small response.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  bool received_ = false;
  bool closed_ = false;
  std::optional<HTTPResponseHead> head_;
  Framing framing_ = Framing::kNone;
  uint64_t remaining_ = 0;  // body bytes left (length framing) or left in this chunk
  ChunkState chunkState_ = ChunkState::kSize;
  size_t headScanned_ = 0;  // bytes of an incomplete head already searched for its end
};

}  // namespace portico::platform::net::httpstream
