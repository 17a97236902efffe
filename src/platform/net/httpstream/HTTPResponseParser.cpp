/*
 * Turns the bytes of an HTTP/1.x response into a head and a body freed of its framing. Input
 * collects in one buffer, where start_ and end_ bound the unread part. parse() reads the head,
 * chooses the framing from it and, for a chunked body, walks the chunk lines; it has to be called
 * again as bytes arrive until the head is there. readBody() then copies body bytes out and walks
 * the lines between chunks itself. remaining_ counts the body bytes still to be read, of the whole
 * message or of the current chunk.
 */
#include "platform/net/httpstream/HTTPResponseParser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "base/Text.h"

namespace portico::platform::net::httpstream {

namespace {

// These bound what is buffered while a head or a line has not ended, so a peer that never ends one
// gets an error instead of ever more memory.
constexpr size_t kMaxHeadSize = 256 * 1024;
constexpr size_t kMaxChunkLine = 4096;

base::Error badResponse(std::string_view why) {
  return base::Error::withDescription(
      kHTTPStreamNetworkErrorDomain, kHTTPStreamErrorBadServerResponse,
      std::string("The server's response was malformed: ") + std::string(why));
}

// Optional white space around the parts of a line, and a carriage return left at its end.
constexpr std::string_view kLineWhitespace = " \t\r";

// True when the comma-separated list `value` holds `token` (without case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = base::text::trim(value.substr(0, comma), kLineWhitespace);
    if (base::text::equalsIgnoringCase(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// With noBody a final response has no body whatever its headers say, as for HEAD, where
// Content-Length describes a body that is not sent.
HTTPResponseParser::HTTPResponseParser(bool noBody) : noBody_(noBody) {}

// Room already read is reclaimed before memory is allocated: with capacity_ 1000, start_ 600 and
// end_ 900, a request for 300 moves the 300 unread bytes to the front and leaves 700 free. The
// pointer is good until the next call, which may move the bytes or replace the buffer.
uint8_t* HTTPResponseParser::space(size_t minimum) {
  if (capacity_ - end_ < minimum) {
    compact();
    if (capacity_ - end_ < minimum) {
      // Grows at least twofold so that a run of appends stays linear.
      size_t capacity = std::max(end_ + minimum, 2 * capacity_);
      auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
      if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
      buffer_ = std::move(grown);
      capacity_ = capacity;
    }
  }
  return buffer_.get() + end_;
}

void HTTPResponseParser::append(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  std::memcpy(space(count), bytes, count);
  commit(count);
}

void HTTPResponseParser::compact() {
  if (start_ == 0) return;
  if (start_ < end_) std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

base::Status HTTPResponseParser::parse() {
  if (end_ > start_) received_ = true;
  if (!head_) {
    base::Status s = parseHead();
    if (!s.ok() || !head_) return s;
  }
  if (framing_ == Framing::kChunked) return advanceChunks();
  return base::Status::success();
}

base::Status HTTPResponseParser::parseHead() {
  for (;;) {
    std::string_view data(reinterpret_cast<const char*>(buffer_.get()) + start_, end_ - start_);
    // Tolerate blank lines before a status line.
    size_t skip = 0;
    while (skip < data.size() && (data[skip] == '\r' || data[skip] == '\n')) ++skip;
    data.remove_prefix(skip);
    // Bytes scanned on an earlier call hold no end of the head (but for its last three, which
    // may start one): a head that arrives in many small reads is scanned once.
    const size_t from = headScanned_ > 3 ? headScanned_ - 3 : 0;
    size_t headEnd = data.find("\r\n\r\n", from);
    size_t sepLen = 4;
    size_t lf = data.find("\n\n", from);
    // Lines may end in a bare LF. Whichever blank line comes first ends the head, so that one
    // inside the body is not taken for it.
    if (lf != std::string_view::npos && (headEnd == std::string_view::npos || lf < headEnd)) {
      headEnd = lf;
      sepLen = 2;
    }
    if (headEnd == std::string_view::npos) {
      if (data.size() > kMaxHeadSize) return badResponse("head too large");
      headScanned_ = data.size();
      return base::Status::success();
    }
    if (headEnd > kMaxHeadSize) return badResponse("head too large");
    std::string_view text = data.substr(0, headEnd);
    // The head is consumed here, but text stays valid: only the index moves, and the buffer is not
    // compacted before the fields are copied out.
    start_ += skip + headEnd + sepLen;
    headScanned_ = 0;

    HTTPResponseHead head;
    std::unordered_map<std::string, size_t> fieldIndex;  // lower-case name -> index in headers
    size_t lastField = SIZE_MAX;                         // the field the last line added to
    size_t lineEnd = text.find('\n');
    std::string_view statusLine = base::text::trim(text.substr(0, lineEnd), kLineWhitespace);
    // In "HTTP/1.1 200 OK" the version fills indexes 0 to 7, the space is at 8 and the code at 9
    // to 11, so 12 characters are the least that will do.
    if (statusLine.substr(0, 7) != "HTTP/1." || statusLine.size() < 12 || statusLine[8] != ' ') {
      return badResponse("bad status line");
    }
    head.statusLine = std::string(statusLine);
    head.httpVersion = std::string(statusLine.substr(0, 8));
    int status = 0;
    auto [p, ec] = std::from_chars(statusLine.data() + 9, statusLine.data() + 12, status);
    // A status code is three digits from 100 up; "020" would pass for a final answer without a
    // body.
    if (ec != std::errc() || p != statusLine.data() + 12 || status < 100) {
      return badResponse("bad status code");
    }
    head.statusCode = status;
    std::string_view rest =
        lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 1);
    while (!rest.empty()) {
      size_t e = rest.find('\n');
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      if (line.front() == ' ' || line.front() == '\t') {
        // A folded continuation line belongs to the field before it, which may have been joined
        // to an earlier one of the same name; it is appended in place.
        if (lastField < head.headers.size()) {
          head.headers[lastField].second += " ";
          head.headers[lastField].second += base::text::trim(line, kLineWhitespace);
        }
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return badResponse("bad header line");
      std::string_view name = base::text::trim(line.substr(0, colon), kLineWhitespace);
      std::string_view value = base::text::trim(line.substr(colon + 1), kLineWhitespace);
      // Looked up by name, so that a head of many fields costs no more than its length.
      auto [it, added] = fieldIndex.try_emplace(base::text::toLower(name), head.headers.size());
      lastField = it->second;
      if (added) {
        head.headers.emplace_back(std::string(name), std::string(value));
      } else {
        // A repeated field joins the first, which keeps its place and spelling: "A: 1" and "a: 2"
        // become "A: 1, 2".
        std::string& joined = head.headers[it->second].second;
        joined += ", ";
        joined += value;
      }
    }
    // An interim head such as 100 is dropped and the next one is parsed in the same pass. 101
    // counts as final: the connection changes protocol, and what follows the head stays unread in
    // the buffer.
    if (status >= 100 && status < 200 && status != 101) continue;  // interim response

    // The order matters: a status without a body beats both fields, and chunked beats
    // Content-Length. With neither field the body runs until the connection closes.
    if (noBody_ || status < 200 || status == 204 || status == 304) {
      framing_ = Framing::kNone;
    } else if (auto te = head.headerFieldValue("Transfer-Encoding");
               te && !te->empty() && hasToken(*te, "chunked")) {
      framing_ = Framing::kChunked;
    } else if (auto cl = head.headerFieldValue("Content-Length")) {
      std::string_view v = base::text::trim(*cl, kLineWhitespace);
      uint64_t length = 0;
      // The whole value must be one number that fits 64 bits. Two Content-Length fields arrive
      // here joined, as "5, 5", and fail at the comma.
      auto [q, ec2] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (ec2 != std::errc() || q != v.data() + v.size()) return badResponse("bad Content-Length");
      framing_ = Framing::kLength;
      remaining_ = length;
    } else {
      framing_ = Framing::kClose;
    }
    head_ = std::move(head);
    return base::Status::success();
  }
}

// Consumes framing until it needs more input or reaches body bytes, which it leaves to readBody().
// For a chunk "hello" and then the zero chunk, it stops in kData with remaining_ at 5; once those
// bytes are read it goes on through kDataEnd, kSize and kTrailer to kDone.
base::Status HTTPResponseParser::advanceChunks() {
  for (;;) {
    std::string_view data(reinterpret_cast<const char*>(buffer_.get()) + start_, end_ - start_);
    switch (chunkState_) {
      case ChunkState::kData:
        if (remaining_ > 0) return base::Status::success();
        chunkState_ = ChunkState::kDataEnd;
        break;
      case ChunkState::kDone:
        return base::Status::success();
      case ChunkState::kDataEnd: {
        if (data.size() < 1) return base::Status::success();
        if (data[0] == '\n') {
          start_ += 1;
        } else if (data[0] == '\r') {
          // A lone CR may be half of a CR LF still arriving, so wait for the next byte.
          if (data.size() < 2) return base::Status::success();
          if (data[1] != '\n') return badResponse("bad chunk end");
          start_ += 2;
        } else {
          return badResponse("bad chunk end");
        }
        chunkState_ = ChunkState::kSize;
        break;
      }
      case ChunkState::kSize: {
        size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
          if (data.size() > kMaxChunkLine) return badResponse("chunk line too long");
          return base::Status::success();
        }
        std::string_view line = base::text::trim(data.substr(0, nl), kLineWhitespace);
        // Chunk extensions are cut off, and the size is hexadecimal: "1a;x=y" gives 26.
        line = line.substr(0, line.find(';'));
        line = base::text::trim(line, kLineWhitespace);
        uint64_t size = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (line.empty() || ec != std::errc() || p != line.data() + line.size()) {
          return badResponse("bad chunk size");
        }
        start_ += nl + 1;
        if (size == 0) {
          chunkState_ = ChunkState::kTrailer;
        } else {
          remaining_ = size;
          chunkState_ = ChunkState::kData;
        }
        break;
      }
      case ChunkState::kTrailer: {
        size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
          if (data.size() > kMaxChunkLine) return badResponse("trailer line too long");
          return base::Status::success();
        }
        // Trailer fields are read past and not kept; an empty line ends the message.
        std::string_view line = base::text::trim(data.substr(0, nl), kLineWhitespace);
        start_ += nl + 1;
        if (line.empty()) chunkState_ = ChunkState::kDone;
        break;
      }
    }
  }
}

size_t HTTPResponseParser::bodyBytesAvailable() const {
  if (!head_) return 0;
  size_t avail = end_ - start_;
  switch (framing_) {
    case Framing::kNone:
      return 0;
    case Framing::kLength:
      // Compared as 64-bit values, so a length beyond size_t is not cut before the minimum is
      // taken.
      return static_cast<size_t>(std::min<uint64_t>(remaining_, avail));
    case Framing::kClose:
      return avail;
    case Framing::kChunked:
      return chunkState_ == ChunkState::kData
                 ? static_cast<size_t>(std::min<uint64_t>(remaining_, avail))
                 : 0;
  }
  return 0;
}

// Fills the buffer across chunks: with chunks of 4 and 3 bytes buffered, a capacity of 10 gives 7.
// Zero need not mean that the message ended, as more input may be due; messageComplete() tells the
// two apart.
base::Result<size_t> HTTPResponseParser::readBody(uint8_t* buffer, size_t capacity) {
  size_t total = 0;
  while (total < capacity) {
    size_t n = std::min(bodyBytesAvailable(), capacity - total);
    if (n == 0) break;
    std::memcpy(buffer + total, buffer_.get() + start_, n);
    start_ += n;
    total += n;
    if (framing_ == Framing::kLength || framing_ == Framing::kChunked) remaining_ -= n;
    if (framing_ == Framing::kChunked) {
      base::Status s = advanceChunks();
      if (!s.ok()) return s.error();
    }
  }
  if (start_ == end_) start_ = end_ = 0;
  return total;
}

bool HTTPResponseParser::messageComplete() const {
  if (!head_) return false;
  switch (framing_) {
    case Framing::kNone:
      return true;
    case Framing::kLength:
      return remaining_ == 0;
    case Framing::kChunked:
      return chunkState_ == ChunkState::kDone;
    case Framing::kClose:
      return closed_ && start_ == end_;
  }
  return false;
}

// Unlike messageComplete(), this counts body bytes still in the buffer: with Content-Length 10, 4
// read and 6 buffered, this is true and the other false. A chunked message counts only once its
// data is read, because advanceChunks() stops at unread chunk data.
bool HTTPResponseParser::messageReceived() const {
  if (!head_) return false;
  if (framing_ == Framing::kLength) return remaining_ <= end_ - start_;
  if (framing_ == Framing::kClose) return closed_;
  return messageComplete();
}

// A body that runs to the close leaves no connection to reuse. A "close" token beats "keep-alive";
// with neither, HTTP/1.0 gives false and later 1.x versions give true.
bool HTTPResponseParser::keepAliveAllowed() const {
  if (!head_ || framing_ == Framing::kClose) return false;
  std::string connection = head_->headerFieldValue("Connection").value_or("");
  if (hasToken(connection, "close")) return false;
  if (head_->httpVersion == "HTTP/1.0") return hasToken(connection, "keep-alive");
  return true;
}

}  // namespace portico::platform::net::httpstream
