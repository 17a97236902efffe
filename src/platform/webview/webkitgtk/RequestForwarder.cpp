#include "platform/webview/webkitgtk/RequestForwarder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "base/Text.h"
#include "platform/webview/webkitgtk/RequestHeadServer.h"

namespace portico::platform {
namespace {

constexpr size_t kMaxChunkLine = 1024;

constexpr int kBadRequest = 400;
constexpr int kHeadTooLarge = 431;
constexpr int kNotImplemented = 501;

// The transfer codings HTTP/1.1 registers besides chunked: a proxy passes them on as they are.
constexpr std::array<std::string_view, 5> kKnownCodings = {"gzip", "x-gzip", "deflate", "compress",
                                                           "x-compress"};

// A decimal or hexadecimal number made of `text` alone, within 64 bits.
std::optional<uint64_t> number(std::string_view text, int base) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string_view trimmed(std::string_view text) {
  return base::text::trim(text, base::text::kSpaceAndTab);
}

std::string_view reasonOf(int status) {
  switch (status) {
    case kHeadTooLarge:
      return "Request Header Fields Too Large";
    case kNotImplemented:
      return "Not Implemented";
    default:
      return "Bad Request";
  }
}

// The name of the header line `line` ("Name: value"), as sent.
std::string_view nameOf(std::string_view line) { return line.substr(0, line.find(':')); }

// Whether the transfer codings `codings` (the values of every Transfer-Encoding line of a head,
// in order, each a comma-separated list) frame the body as chunked: the status to refuse the
// request with when they do not frame it in a way every reader agrees on, 0 when they do.
int checkCodings(const std::vector<std::string_view>& codings) {
  std::vector<std::string> names;
  for (std::string_view value : codings) {
    while (true) {
      const size_t comma = value.find(',');
      std::string name = base::text::toLower(trimmed(value.substr(0, comma)));
      if (!name.empty()) names.push_back(std::move(name));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  for (const std::string& name : names) {
    if (name != "chunked" &&
        std::find(kKnownCodings.begin(), kKnownCodings.end(), name) == kKnownCodings.end()) {
      return kNotImplemented;
    }
  }
  // Chunked last, and only there: a body chunked twice, or not chunked at last, has no end a
  // reader can find.
  if (names.empty() || names.back() != "chunked" ||
      std::count(names.begin(), names.end(), "chunked") != 1) {
    return kBadRequest;
  }
  return 0;
}

}  // namespace

RequestForwarder::RequestForwarder(std::string origin, std::string authorization)
    : origin_(std::move(origin)), authorization_(std::move(authorization)) {}

bool RequestForwarder::refuse(int status) {
  state_ = State::kFailed;
  if (requests_ == 0 && status != 0) {
    refusal_ = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonOf(status)) +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return false;
}

bool RequestForwarder::feed(std::string_view bytes, std::string& out) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kHead && !pending_.empty()) {
    // A head that comes a little at a time is searched for its end only where that may be now.
    const size_t from = pending_.size() >= 3 ? pending_.size() - 3 : 0;
    pending_.append(bytes);
    if (pending_.find("\r\n\r\n", from) == std::string::npos) {
      if (pending_.size() <= kMaxHead) return true;
      return refuse(kHeadTooLarge);
    }
    bytes = {};
  }
  // What an earlier call left unread (a line or a head not yet whole) comes first.
  std::string joined;
  std::string_view in = bytes;
  if (!pending_.empty()) {
    joined.swap(pending_);
    joined.append(bytes);
    in = joined;
  }
  auto wait = [&](size_t limit) {
    if (in.size() > limit) return refuse(state_ == State::kHead ? kHeadTooLarge : 0);
    pending_ = std::string(in);
    return true;
  };
  while (!in.empty()) {
    switch (state_) {
      case State::kBody:
      case State::kChunkData: {
        const size_t taken = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        out.append(in.substr(0, taken));
        in.remove_prefix(taken);
        left_ -= taken;
        if (left_ == 0) state_ = state_ == State::kChunkData ? State::kChunkEnd : State::kHead;
        break;
      }
      case State::kChunkEnd:
        if (in.size() < 2) return wait(1);
        if (!in.starts_with("\r\n")) return refuse(0);
        out += "\r\n";
        in.remove_prefix(2);
        state_ = State::kChunkLine;
        break;
      case State::kHead: {
        // Empty lines before a request line are passed over, as HTTP asks.
        while (in.starts_with("\r\n")) in.remove_prefix(2);
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string_view::npos) return wait(kMaxHead);
        if (end + 4 > kMaxHead) return refuse(kHeadTooLarge);
        if (const int status = takeHead(in.substr(0, end + 4), out); status != 0) {
          return refuse(status);
        }
        ++requests_;
        in.remove_prefix(end + 4);
        break;
      }
      case State::kChunkLine:
      case State::kTrailer: {
        const size_t end = in.find("\r\n");
        if (end == std::string_view::npos) return wait(kMaxChunkLine);
        const std::string_view line = in.substr(0, end);
        if (state_ == State::kChunkLine) {
          // "<hex size>[;extensions]"
          std::optional<uint64_t> size = number(trimmed(line.substr(0, line.find(';'))), 16);
          if (!size) return refuse(0);
          left_ = *size;
          state_ = *size == 0 ? State::kTrailer : State::kChunkData;
        } else if (line.empty()) {
          // The empty trailer line ends the request.
          state_ = State::kHead;
        }
        out.append(in.substr(0, end + 2));
        in.remove_prefix(end + 2);
        break;
      }
      case State::kFailed:
        return false;
    }
  }
  return true;
}

int RequestForwarder::takeHead(std::string_view text, std::string& out) {
  RequestHead::Reading reading = RequestHead::read(text, kMaxHead);
  if (reading.state != RequestHead::Reading::State::kComplete || !reading.head ||
      reading.length != text.size()) {
    return kBadRequest;
  }
  const RequestHead& head = *reading.head;
  const size_t lineEnd = text.find("\r\n");
  const size_t targetAt = head.method.size() + 1;
  const size_t targetEnd = targetAt + head.target.size();
  if (lineEnd == std::string_view::npos || targetEnd > lineEnd) return kBadRequest;
  // Only requests for the server the client was let through to go on: a path, made whole, or
  // "*" (OPTIONS). A target that is already whole, or a CONNECT, would have the proxy open a
  // connection to whatever it names, past the filter's allow-list.
  const bool path = head.target.starts_with("/");
  if ((!path && head.target != "*") || base::text::equalsIgnoringCase(head.method, "CONNECT")) {
    return kBadRequest;
  }

  // The body's length: chunked, else its Content-Length, else none (a request has no body that
  // runs to the end of the connection). The header lines, as sent, come after the request line.
  std::vector<std::string_view> lines;
  std::vector<std::string_view> codings;
  std::vector<std::string_view> lengths;
  for (std::string_view rest = text.substr(lineEnd + 2, text.size() - lineEnd - 4);
       !rest.empty();) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    const std::string_view value = line.substr(std::min(line.size(), nameOf(line).size() + 1));
    if (base::text::equalsIgnoringCase(nameOf(line), "Transfer-Encoding")) {
      codings.push_back(value);
    } else if (base::text::equalsIgnoringCase(nameOf(line), "Content-Length")) {
      lengths.push_back(value);
    }
    lines.push_back(line);
  }
  const bool chunked = !codings.empty();
  if (chunked) {
    // An HTTP/1.0 message that names a transfer coding is framed in a way its readers need not
    // agree on.
    if (head.version != SOUP_HTTP_1_1) return kBadRequest;
    if (const int status = checkCodings(codings); status != 0) return status;
    state_ = State::kChunkLine;
  } else if (lengths.size() > 1) {
    return kBadRequest;
  } else if (lengths.size() == 1) {
    std::optional<uint64_t> bytes = number(trimmed(lengths[0]), 10);
    if (!bytes) return kBadRequest;
    left_ = *bytes;
    state_ = left_ > 0 ? State::kBody : State::kHead;
  } else {
    state_ = State::kHead;
  }

  out.append(text.substr(0, targetAt));
  out += origin_;
  // "*" gives way to the whole address, whose path is empty.
  out.append(text.substr(path ? targetAt : targetEnd, lineEnd + 2 - (path ? targetAt : targetEnd)));
  for (std::string_view line : lines) {
    // A chunked body's length goes: the proxy reads the chunks.
    if (chunked && base::text::equalsIgnoringCase(nameOf(line), "Content-Length")) continue;
    out.append(line) += "\r\n";
  }
  if (!authorization_.empty() && head.header("Proxy-Authorization") == nullptr) {
    out.append("Proxy-Authorization: ").append(authorization_) += "\r\n";
  }
  out += "\r\n";
  return 0;
}

}  // namespace portico::platform
