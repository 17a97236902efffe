#include "platform/net/URL.h"

#include <cctype>
#include <filesystem>

#include "base/Text.h"

namespace portico::platform::net {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when every byte may stand in URL text and every '%' starts a well-formed escape.
bool hasOnlyURLCharacters(std::string_view s) {
  static constexpr std::string_view kForbidden = "\"<>\\^`{|}";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return false;
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  }
  return true;
}

// Bytes that may not stand in a URI as themselves: controls, space, non-ASCII and the characters
// RFC 3986 leaves out ('[' and ']' only belong in an IPv6 host).
bool mayNotStandInURI(unsigned char c) {
  static constexpr std::string_view kExcluded = "\"<>\\^`{|}[]";
  return c <= 0x20 || c >= 0x7f || kExcluded.find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasBracket(std::string_view s) {
  return s.find('[') != std::string_view::npos || s.find(']') != std::string_view::npos;
}

// The decoded text, or the text itself when it does not decode to UTF-8.
std::string decodeOrKeep(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);  // nothing to decode
  auto decoded = base::text::percentUnescape(s);
  return decoded ? std::move(*decoded) : std::string(s);
}

// RFC 3986 §5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string in(input);
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? std::string("/") : in.substr(3);
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string::npos) next = in.size();
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  if (!hasOnlyURLCharacters(text)) return std::nullopt;
  URL url;
  url.text_ = std::string(text);
  std::string_view rest = text;

  // Scheme: a letter followed by letters, digits, '+', '-' or '.', ended by ':' before any of
  // "/?#". Anything else leaves the text a relative reference.
  if (!rest.empty() && isAlpha(rest[0])) {
    size_t i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) ||
                               rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      url.scheme_ = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }

  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (fragment.find('#') != std::string_view::npos || hasBracket(fragment)) return std::nullopt;
    url.fragment_ = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    if (hasBracket(query)) return std::nullopt;
    url.query_ = std::string(query);
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    url.hasAuthority_ = true;

    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.hasUserInfo_ = true;
      url.userInfo_ = std::string(authority.substr(0, at));
      if (hasBracket(url.userInfo_)) return std::nullopt;
      url.hasPassword_ = url.userInfo_.find(':') != std::string::npos;
      authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    bool hasPortColon = false;
    if (authority.starts_with("[")) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view literal = authority.substr(1, close - 1);
      if (literal.empty()) return std::nullopt;
      for (char c : literal) {
        if (!isHex(c) && c != ':' && c != '.') return std::nullopt;
      }
      url.host_ = std::string(literal);
      url.ipv6Host_ = true;
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        hasPortColon = true;
        portText = after.substr(1);
      }
    } else {
      const size_t colon = authority.find(':');
      url.host_ = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos) {
        hasPortColon = true;
        portText = authority.substr(colon + 1);
      }
      if (hasBracket(url.host_)) return std::nullopt;
    }
    url.hasPortColon_ = hasPortColon;
    url.portText_ = std::string(portText);
    if (!portText.empty()) {
      if (portText.size() > 5) return std::nullopt;
      int port = 0;
      for (char c : portText) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
      }
      if (port > 65535) return std::nullopt;
      url.port_ = port;
    }
  }
  if (hasBracket(rest)) return std::nullopt;
  url.path_ = std::string(rest);
  return url;
}

std::optional<URL> URL::parse(std::string_view text, const URL& base) {
  auto reference = parse(text);
  if (!reference) return std::nullopt;
  if (reference->isAbsolute()) return reference;
  if (!base.isAbsolute()) return std::nullopt;
  return base.resolve(*reference);
}

URL URL::fileURLWithPath(std::string_view path) {
  std::string absolute(path);
  if (!absolute.starts_with("/")) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    absolute = (ec ? std::string("/") : cwd.string() + "/") + absolute;
  }
  // Only what a path segment may not hold is escaped; '/' separates the segments.
  return *parse("file://" + base::text::percentEscape(absolute, "?#[]"));
}

std::optional<std::string> URL::fileSystemPath(std::string_view text) {
  constexpr std::string_view kScheme = "file:";
  if (text.size() < kScheme.size() ||
      !base::text::equalsIgnoringCase(text.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kScheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    // Another machine's file is none of this one's.
    if (!host.empty() && !base::text::equalsIgnoringCase(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with("/")) return std::nullopt;

  bool raw = false;
  size_t escapes = 0;
  size_t strayPercents = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (c == '\0' || c == '?' || c == '#') return std::nullopt;
    if (mayNotStandInURI(c)) raw = true;
    if (c == '%') {
      if (i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
        // "%2F" would split one name in two; no name holds a "/" or a NUL.
        int byte = hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]);
        if (byte == '/' || byte == 0) return std::nullopt;
        ++escapes;
      } else {
        ++strayPercents;
      }
    }
  }
  if (escapes == 0) return std::string(rest);  // both readings give the same path
  // An escape in a text that is no URI (or beside a '%' that is no escape) may be a name's own
  // "%XX": the text names two files, and neither is taken.
  if (raw || strayPercents > 0) return std::nullopt;
  return base::text::percentDecodeBytes(rest);
}

std::optional<std::string> URL::fileSystemPath() const {
  if (!isFileURL()) return std::nullopt;
  // A query or a fragment begins at the first '?' or '#' of the text: the scheme and the
  // authority hold neither.
  return fileSystemPath(std::string_view(text_).substr(0, text_.find_first_of("?#")));
}

URL URL::compose(const std::optional<std::string>& scheme, bool hasAuthority,
                 const std::string& authority, const std::string& path,
                 const std::optional<std::string>& query,
                 const std::optional<std::string>& fragment) {
  std::string text;
  if (scheme) text += *scheme + ":";
  if (hasAuthority) {
    text += "//" + authority;
  } else if (path.starts_with("//")) {
    // Without an authority a path may not begin with "//" (it would read as one): "/." in front
    // keeps the same path, as a dot segment.
    text += "/.";
  }
  text += path;
  if (query) text += "?" + *query;
  if (fragment) text += "#" + *fragment;
  auto url = parse(text);
  // The parts come from parsed URLs, so their composition parses again.
  return url ? std::move(*url) : URL();
}

std::string URL::authority() const {
  std::string a;
  if (hasUserInfo_) a += userInfo_ + "@";
  a += ipv6Host_ ? "[" + host_ + "]" : host_;
  if (hasPortColon_) a += ":" + portText_;
  return a;
}

URL URL::resolve(const URL& r) const {
  if (!isAbsolute()) return r;
  // RFC 3986 §5.2.2, strict: a reference with a scheme is taken as it is.
  std::optional<std::string> scheme;
  bool hasAuthority;
  std::string authority, path;
  std::optional<std::string> query;
  if (r.scheme_) {
    scheme = r.scheme_;
    hasAuthority = r.hasAuthority_;
    authority = r.authority();
    path = removeDotSegments(r.path_);
    query = r.query_;
  } else {
    scheme = scheme_;
    if (r.hasAuthority_) {
      hasAuthority = true;
      authority = r.authority();
      path = removeDotSegments(r.path_);
      query = r.query_;
    } else {
      hasAuthority = hasAuthority_;
      authority = this->authority();
      if (r.path_.empty()) {
        path = path_;
        query = r.query_ ? r.query_ : query_;
      } else {
        if (r.path_.starts_with("/")) {
          path = removeDotSegments(r.path_);
        } else {
          // Merge (§5.2.3).
          std::string merged;
          if (hasAuthority_ && path_.empty()) {
            merged = "/" + r.path_;
          } else {
            const size_t slash = path_.rfind('/');
            merged =
                (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + r.path_;
          }
          path = removeDotSegments(merged);
        }
        query = r.query_;
      }
    }
  }
  return compose(scheme, hasAuthority, authority, path, query, r.fragment_);
}

bool URL::isFileURL() const { return hasScheme("file"); }

bool URL::hasScheme(std::string_view scheme) const {
  return scheme_ && base::text::equalsIgnoringCase(*scheme_, scheme);
}

std::string URL::user() const {
  if (!hasUserInfo_) return {};
  return decodeOrKeep(std::string_view(userInfo_).substr(0, userInfo_.find(':')));
}

std::string URL::password() const {
  const size_t colon = userInfo_.find(':');
  if (!hasUserInfo_ || colon == std::string::npos) return {};
  return decodeOrKeep(std::string_view(userInfo_).substr(colon + 1));
}

std::string URL::host() const { return decodeOrKeep(host_); }

int URL::effectivePort() const {
  if (port_) return *port_;
  if (hasScheme("http")) return 80;
  if (hasScheme("https")) return 443;
  if (hasScheme("ftp")) return 21;
  return -1;
}

std::string URL::path() const {
  std::string p = decodeOrKeep(path_);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string URL::resourceSpecifier() const {
  if (!scheme_) return text_;
  return text_.substr(scheme_->size() + 1);
}

std::string URL::lastPathComponent() const {
  const std::string p = path();
  if (p.empty() || p == "/") return p;
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string URL::pathExtension() const {
  const std::string last = lastPathComponent();
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || last == "/") return {};
  return last.substr(dot + 1);
}

std::vector<URLQueryItem> URL::queryItems() const {
  std::vector<URLQueryItem> items;
  if (!query_) return items;
  std::string_view rest = *query_;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    URLQueryItem item;
    const size_t eq = piece.find('=');
    item.name = decodeOrKeep(piece.substr(0, eq));
    if (eq != std::string_view::npos) item.value = decodeOrKeep(piece.substr(eq + 1));
    items.push_back(std::move(item));
  }
  return items;
}

std::string URL::requestTarget() const {
  std::string target = path_.empty() ? std::string("/") : path_;
  if (query_) target += "?" + *query_;
  return target;
}

URL URL::withoutFragment() const {
  if (!fragment_) return *this;
  return *parse(std::string_view(text_).substr(0, text_.size() - fragment_->size() - 1));
}

std::string URL::hostHeader() const {
  std::string h = ipv6Host_ ? "[" + host_ + "]" : host_;
  if (port_) h += ":" + std::to_string(*port_);
  return h;
}

std::string escapeURLText(std::string_view s) { return base::text::percentEscape(s); }

std::string escapeQueryComponent(std::string_view s) {
  return base::text::percentEscape(s, kURLReservedCharacters);
}

std::optional<std::string> unescapeURLText(std::string_view s) {
  return base::text::percentUnescape(s);
}

std::string bracketedHost(std::string_view host) {
  return host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]"
                                                  : std::string(host);
}

}  // namespace portico::platform::net
