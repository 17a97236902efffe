#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portico::platform::net {

// One name/value pair of a URL query ("a=1&b&c=" gives a/"1", b/none, c/""). Both are
// percent-decoded.
struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// An RFC 3986 URL reference. A URL is made with parse() (which refuses text that is not a valid
// URL, as the platform's URL class does) or by resolving a reference against a base. The text it
// was made from is kept unchanged as absoluteString(); the accessors below read its parts.
// Value type; thread-safe like an int.
class URL {
 public:
  // An empty URL (isEmpty() true); not valid for loading.
  URL() = default;

  // Parses `text` as a URL reference. Empty for text with characters that may not stand in a URL
  // (spaces, non-ASCII bytes, '"', '<', '>', '\\', '^', '`', '{', '|', '}'), a '%' without two hex
  // digits, a second '#', brackets outside an IPv6 host literal, or a port that is not a number
  // up to 65535. The empty text parses to an empty relative reference.
  static std::optional<URL> parse(std::string_view text);

  // Parses `text` and resolves it against `base` (RFC 3986 §5.2, dot segments removed). A text
  // that carries its own scheme is returned as it is. Empty when `text` does not parse or when it
  // is relative and `base` has no scheme.
  static std::optional<URL> parse(std::string_view text, const URL& base);

  // A "file://" URL for an absolute file-system path; characters that may not stand in a path are
  // percent-escaped as UTF-8. A relative path is taken relative to the current directory.
  static URL fileURLWithPath(std::string_view path);

  // The file-system path the "file:" URI `text` names: the one reader of a file's path out of a
  // URI, for a page's text and for a URL's absoluteString() alike, so that every caller reads a
  // text to the same file or refuses it.
  //
  // A file name is bytes: it may hold '#', '?', '%', spaces, any UTF-8 and bytes that are no UTF-8
  // at all. The text is "file:" in any case, then "//" with an empty host or "localhost" (or no
  // "//" at all), then a path beginning with "/". The path is decoded once, after the URI is taken
  // apart, so an escaped '#' ("%23") or '?' ("%3F") stays part of the name it is in:
  //  - a path without an escape is the path as it is, whatever bytes it holds ("a b.txt",
  //    "caf\xC3\xA9.txt", "50% off.txt", "100%");
  //  - a path with an escape whose every byte may stand in a URI, and whose every '%' starts an
  //    escape, is read as URI text (RFC 3986): each %XX is the byte it names ("keep%23old" is
  //    "keep#old", "caf%E9.txt" the Latin-1 name, "caf%41.txt" is "cafA.txt"; a name's own "%41"
  //    is written "%2541");
  //  - a path with an escape beside a byte no URI may hold (a space, a non-ASCII byte) or beside a
  //    '%' that starts no escape is refused: the escape may as well be the name's own
  //    ("my file%20x").
  // None for another scheme or host, a relative path, a '?' or '#' outside an escape (a query or a
  // fragment names no file, and may be a name's own '#' left unescaped), a text refused above, or
  // a path that would hold a NUL byte or an escaped "/" ("%2F" or "%00": no name holds either).
  // "." and ".." stay in the path for the caller's confinement to resolve. Thread-safe.
  static std::optional<std::string> fileSystemPath(std::string_view text);
  // The file-system path this "file:" URL names: fileSystemPath() of its text without the query
  // and the fragment, which a parsed URL holds apart from its path and which name no file
  // ("file:///a/page.html?x=1#top" names "/a/page.html"). None for another scheme and wherever
  // fileSystemPath(text) refuses the rest (another host, "%00" or "%2F" in the path, ...).
  std::optional<std::string> fileSystemPath() const;

  // Resolves `reference` against this URL (RFC 3986 §5.2.2). This URL must have a scheme; when it
  // has none the reference is returned unchanged.
  URL resolve(const URL& reference) const;

  // True for URL() and the empty reference.
  bool isEmpty() const { return text_.empty(); }
  // True when the URL has a scheme (an absolute URL, as opposed to a relative reference).
  bool isAbsolute() const { return scheme_.has_value(); }
  // True when the scheme is "file" in any case.
  bool isFileURL() const;

  // The URL's full text, unchanged from what it was parsed from (or composed by resolve()).
  const std::string& absoluteString() const { return text_; }

  // The scheme as written ("HTTP" stays "HTTP"); empty for a relative reference.
  std::string scheme() const { return scheme_.value_or(std::string()); }
  // True when the scheme equals `scheme`, ignoring ASCII case (schemes are case-insensitive).
  bool hasScheme(std::string_view scheme) const;

  // True when the URL has an authority ("//..." after the scheme), even an empty one.
  bool hasAuthority() const { return hasAuthority_; }
  // The user and password of the user info, percent-decoded; empty when absent.
  std::string user() const;
  std::string password() const;
  // True when the user info carries a ':' (a password, possibly empty).
  bool hasPassword() const { return hasPassword_; }
  // The host as written, percent-decoded, without the brackets of an IPv6 literal ("::1"); empty
  // when there is none.
  std::string host() const;
  // The port given in the URL, if any.
  std::optional<int> port() const { return port_; }
  // The port to connect to: the given one, else 80 for http, 443 for https, 21 for ftp; else -1.
  int effectivePort() const;

  // The path percent-decoded, with a trailing "/" removed unless the path is "/" itself
  // ("http://h/a/b/" gives "/a/b"); empty when the URL has none.
  std::string path() const;
  // The path exactly as written (still percent-escaped, trailing "/" kept).
  const std::string& percentEncodedPath() const { return path_; }
  // The query as written, without the '?' and without removing percent escapes; empty when the
  // URL has none (see hasQuery()).
  std::string query() const { return query_.value_or(std::string()); }
  bool hasQuery() const { return query_.has_value(); }
  // The fragment as written, without the '#'; empty when absent.
  std::string fragment() const { return fragment_.value_or(std::string()); }
  bool hasFragment() const { return fragment_.has_value(); }
  // Everything after "<scheme>:" (the whole text for a relative reference).
  std::string resourceSpecifier() const;
  // The last segment of path() ("/" for the root path); empty without a path.
  std::string lastPathComponent() const;
  // The extension of lastPathComponent() after its last '.', without the dot; empty when none
  // (a leading dot as in ".profile" is not an extension).
  std::string pathExtension() const;

  // The query split at '&' into percent-decoded items, in order; '+' stays '+'. Empty when the
  // URL has no query or an empty one.
  std::vector<URLQueryItem> queryItems() const;

  // The text an HTTP request line carries: the percent-encoded path ("/" when empty) followed by
  // "?query" when there is a query. Never includes the fragment.
  std::string requestTarget() const;
  // The URL without its fragment (what goes on the wire and into cookies' and caches' keys).
  URL withoutFragment() const;
  // "host:port" as an HTTP Host header writes it: the port only when it was given; IPv6 hosts in
  // brackets.
  std::string hostHeader() const;

  friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

 private:
  // Builds the text from the parts (RFC 3986 §5.3) and returns a URL parsed from it.
  static URL compose(const std::optional<std::string>& scheme, bool hasAuthority,
                     const std::string& authority, const std::string& path,
                     const std::optional<std::string>& query,
                     const std::optional<std::string>& fragment);
  std::string authority() const;

  std::string text_;
  std::optional<std::string> scheme_;
  bool hasAuthority_ = false;
  bool hasPassword_ = false;
  std::string userInfo_;  // raw, without '@'
  bool hasUserInfo_ = false;
  std::string host_;  // raw, without IPv6 brackets
  bool ipv6Host_ = false;
  std::optional<int> port_;
  std::string portText_;  // raw text after ':' (may be empty: "http://h:/")
  bool hasPortColon_ = false;
  std::string path_;  // raw
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Characters that an escaped query name or value must not carry as themselves: besides what may
// never stand in a URL, every reserved character, so that only letters, digits, '-', '_', '.'
// and '~' stay as they are.
inline constexpr std::string_view kURLReservedCharacters = "!*'();:@&=+$,/?%#[]";

// Percent-escapes `s` as UTF-8 the way URL text is escaped: characters that may not stand in a
// URL (space, '"', '%', '<', non-ASCII, ...) become %XX; reserved characters such as '&', '=',
// '?', '/', ':', '#' and '+' stay. Thread-safe.
std::string escapeURLText(std::string_view s);

// Percent-escapes `s` as UTF-8 for a query name or value: everything except ASCII letters,
// digits, '-', '_', '.' and '~' becomes %XX (upper-case hex). Thread-safe.
std::string escapeQueryComponent(std::string_view s);

// Replaces %XX escapes by their bytes; empty when an escape is malformed or the result is not
// valid UTF-8. Thread-safe.
std::optional<std::string> unescapeURLText(std::string_view s);

// `host` (a name or an address, IPv6 without brackets) as an address's authority writes it: an
// IPv6 literal, the only host with a ':', in brackets; any other as it is. Thread-safe.
std::string bracketedHost(std::string_view host);

}  // namespace portico::platform::net
