#include "platform/webview/webkitgtk/UpstreamProxy.h"

#include <algorithm>
#include <charconv>

#include "base/Base64.h"
#include "base/Text.h"
#include "platform/net/URL.h"
#include "platform/webview/webkitgtk/RequestHeadServer.h"

namespace portico::platform {
namespace {

constexpr size_t kMaxChunkLine = 1024;

std::string bracketed(std::string_view host) {
  return host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]"
                                                  : std::string(host);
}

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
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<UpstreamProxy> UpstreamProxy::parse(std::string_view uri) {
  UpstreamProxy proxy;
  proxy.uri = std::string(uri);
  if (uri == "direct://" || uri == "direct:") return proxy;
  std::optional<net::URL> url = net::URL::parse(uri);
  if (!url || url->host().empty()) return std::nullopt;
  if (!url->hasScheme("http")) {
    proxy.kind = Kind::kOther;
    return proxy;
  }
  proxy.kind = Kind::kHTTP;
  proxy.host = url->host();
  const int port = url->port().value_or(80);
  if (port <= 0 || port > 65535) return std::nullopt;
  proxy.port = static_cast<uint16_t>(port);
  if (!url->user().empty() || url->hasPassword()) {
    const std::string plain = url->user() + ":" + url->password();
    proxy.authorization = "Basic " + base::base64Encode(base::Bytes(plain.begin(), plain.end()));
  }
  return proxy;
}

std::string UpstreamProxy::name() const { return bracketed(host) + ":" + std::to_string(port); }

std::string connectRequest(std::string_view host, uint16_t port, std::string_view authorization) {
  const std::string authority = bracketed(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!authorization.empty())
    request.append("Proxy-Authorization: ").append(authorization) += "\r\n";
  return request + "\r\n";
}

ProxyAnswer ProxyAnswer::read(std::string_view bytes, size_t maxHead) {
  ProxyAnswer answer;
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() > maxHead) answer.reading = Reading::kInvalid;
    return answer;
  }
  answer.reading = Reading::kInvalid;
  // "HTTP/1.x SSS reason"
  std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return answer;
  std::optional<uint64_t> status = number(line.substr(9, 3), 10);
  if (!status || *status < 100 || (line.size() > 12 && line[12] != ' ')) return answer;
  answer.reading = Reading::kComplete;
  answer.length = end + 4;
  answer.status = static_cast<int>(*status);
  if (line.size() > 13) answer.reason = std::string(trimmed(line.substr(13)));
  return answer;
}

RequestForwarder::RequestForwarder(std::string origin, std::string authorization)
    : origin_(std::move(origin)), authorization_(std::move(authorization)) {}

bool RequestForwarder::feed(std::string_view bytes, std::string& out) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kHead && !pending_.empty()) {
    // A head that comes a little at a time is searched for its end only where that may be now.
    const size_t from = pending_.size() >= 3 ? pending_.size() - 3 : 0;
    pending_.append(bytes);
    if (pending_.find("\r\n\r\n", from) == std::string::npos) {
      if (pending_.size() <= kMaxHead) return true;
      state_ = State::kFailed;
      return false;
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
    if (in.size() > limit) {
      state_ = State::kFailed;
      return false;
    }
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
        if (!in.starts_with("\r\n")) {
          state_ = State::kFailed;
          return false;
        }
        out += "\r\n";
        in.remove_prefix(2);
        state_ = State::kChunkLine;
        break;
      case State::kHead: {
        // Empty lines before a request line are passed over, as HTTP asks.
        while (in.starts_with("\r\n")) in.remove_prefix(2);
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string_view::npos) return wait(kMaxHead);
        if (!takeHead(in.substr(0, end + 4), out)) {
          state_ = State::kFailed;
          return false;
        }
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
          if (!size) {
            state_ = State::kFailed;
            return false;
          }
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

bool RequestForwarder::takeHead(std::string_view text, std::string& out) {
  RequestHead::Reading reading = RequestHead::read(text, kMaxHead);
  if (reading.state != RequestHead::Reading::State::kComplete || !reading.head ||
      reading.length != text.size()) {
    return false;
  }
  const RequestHead& head = *reading.head;
  const size_t lineEnd = text.find("\r\n");
  const size_t targetAt = head.method.size() + 1;
  const size_t targetEnd = targetAt + head.target.size();
  if (lineEnd == std::string_view::npos || targetEnd > lineEnd) return false;
  // Only requests for the server the client was let through to go on: a path, made whole, or
  // "*" (OPTIONS). A target that is already whole, or a CONNECT, would have the proxy open a
  // connection to whatever it names, past the filter's allow-list.
  const bool path = head.target.starts_with("/");
  if ((!path && head.target != "*") || base::text::equalsIgnoringCase(head.method, "CONNECT")) {
    return false;
  }
  out.append(text.substr(0, targetAt));
  if (path) out += origin_;
  out.append(text.substr(targetAt, text.size() - targetAt - 2));
  if (!authorization_.empty() && head.header("Proxy-Authorization") == nullptr) {
    out.append("Proxy-Authorization: ").append(authorization_) += "\r\n";
  }
  out += "\r\n";
  // The body's length: chunked, else its Content-Length, else none (a request has no body that
  // runs to the end of the connection).
  const char* coding = head.header("Transfer-Encoding");
  if (coding != nullptr) {
    if (!base::text::toLower(trimmed(coding)).ends_with("chunked")) return false;
    state_ = State::kChunkLine;
    return true;
  }
  if (head.count("Content-Length") > 1) return false;
  if (const char* length = head.header("Content-Length")) {
    std::optional<uint64_t> bytes = number(trimmed(length), 10);
    if (!bytes) return false;
    left_ = *bytes;
    state_ = left_ > 0 ? State::kBody : State::kHead;
    return true;
  }
  state_ = State::kHead;
  return true;
}

}  // namespace portico::platform
