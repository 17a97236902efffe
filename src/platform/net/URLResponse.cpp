/*
 * Turns raw header fields into the metadata a load reports, and derives a file name from that
 * metadata. httpResponse() reads type, charset and length once, when the response is made;
 * suggestedFilename() looks at the stored fields on each call. Both use the same small parameter
 * parser, which returns the first match with its outer quotes removed.
 */
#include "platform/net/URLResponse.h"

#include <cctype>

#include "base/Text.h"

namespace portico::platform::net {
namespace {

// Strips blanks, then one enclosing pair of quotes. The size check keeps a lone quote, which is
// both front and back, as it is.
std::string unquote(std::string_view s) {
  s = base::text::trim(s, base::text::kSpaceAndTab);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// The value of parameter `name` in a header value of the form "x; a=1; b="2"".
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
  size_t semicolon = header.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = header.substr(semicolon + 1);
    const size_t next = rest.find(';');
    std::string_view piece = rest.substr(0, next);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos &&
        base::text::equalsIgnoringCase(
            base::text::trim(piece.substr(0, eq), base::text::kSpaceAndTab), name)) {
      return unquote(piece.substr(eq + 1));
    }
    // `next` counts from just after the current semicolon, hence the + 1: in "x; a=1; b=2" the
    // step goes from 1 to 1 + 1 + 4 = 6. npos is passed on unchanged because adding to it would
    // wrap round and keep the loop going.
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
  }
  return std::nullopt;
}

}  // namespace

URLResponse::URLResponse(URL url, std::string mimeType, int64_t expectedContentLength,
                         std::string textEncodingName)
    : url_(std::move(url)),
      mimeType_(std::move(mimeType)),
      expectedContentLength_(expectedContentLength),
      textEncodingName_(std::move(textEncodingName)) {}

URLResponse URLResponse::httpResponse(URL url, int statusCode, HTTPHeaderFields headerFields,
                                      std::string httpVersion) {
  URLResponse r;
  r.url_ = std::move(url);
  r.isHTTP_ = true;
  r.statusCode_ = statusCode;
  r.httpVersion_ = std::move(httpVersion);
  if (auto type = headerFields.value("Content-Type")) {
    // Without a semicolon find() gives npos, and substr() then takes the whole value.
    r.mimeType_ = base::text::toLower(base::text::trim(
        std::string_view(*type).substr(0, type->find(';')), base::text::kSpaceAndTab));
    r.textEncodingName_ = parameter(*type, "charset").value_or(std::string());
  }
  if (auto length = headerFields.value("Content-Length")) {
    // Repeated lines arrive joined, so two fields of "5" read "5, 5"; the comma is no digit and
    // the length becomes -1.
    std::string_view digits = base::text::trim(*length, base::text::kSpaceAndTab);
    int64_t n = 0;
    // Any number of 18 digits fits in int64_t, whose maximum has 19.
    bool ok = !digits.empty() && digits.size() <= 18;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) ok = false;
      n = n * 10 + (c - '0');
    }
    r.expectedContentLength_ = ok ? n : -1;
  }
  // Moved last, since the look-ups above still read headerFields.
  r.headerFields_ = std::move(headerFields);
  return r;
}

std::string URLResponse::suggestedFilename() const {
  if (auto disposition = headerFields_.value("Content-Disposition")) {
    auto name = parameter(*disposition, "filename");
    // Only the last component: a server does not choose where the file goes.
    if (name) {
      // Both separators count, so "a/b\c.txt" gives "c.txt"; a name ending in a separator leaves
      // nothing and falls through to the URL.
      const size_t slash = name->find_last_of("/\\");
      std::string base = slash == std::string::npos ? *name : name->substr(slash + 1);
      if (!base.empty() && base != "." && base != "..") return base;
    }
  }
  const std::string last = url_.lastPathComponent();
  if (!last.empty() && last != "/") return last;
  const std::string host = url_.host();
  return host.empty() ? "Unknown" : host;
}

}  // namespace portico::platform::net
