#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Value.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"

namespace portico::platform::net {

// One HTTP cookie. A domain cookie (one set with a Domain attribute, even one naming the host
// itself) has a domain beginning with '.' (".example.test") and is sent to that domain and every
// host below it; a host-only cookie has the bare host as its domain and is sent only to that
// host. Value type; thread-safe like an int.
struct HTTPCookie {
  // The longest name and value, together, that a cookie may have, in bytes.
  static constexpr size_t kMaximumCookieSize = 4096;

  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  // Empty for a session cookie (one that lives until the process ends).
  std::optional<base::Date> expiresDate;
  bool isSecure = false;
  bool isHTTPOnly = false;

  bool isSessionOnly() const { return !expiresDate.has_value(); }
  // True for a host-only cookie.
  bool isHostOnly() const { return !domain.starts_with("."); }

  // Parses one Set-Cookie value received from `url` at time `now` (RFC 6265 §5.2, §5.3, with the
  // stricter rules of its successor draft): the name=value pair and the Expires, Max-Age (which
  // wins over Expires), Domain, Path, Secure and HttpOnly attributes. A Domain equal to the host
  // makes a domain cookie, except for an IP address or a public suffix, which stay host-only.
  // Empty when the cookie must be ignored: no '=' or an empty name; a name and value longer than
  // kMaximumCookieSize together or holding a control character; a host that is not a URL of
  // http(s); a Domain the host does not belong to or that is a public suffix ("com", "co.uk", a
  // bare top-level name such as "test"); Secure from a URL that is not https; a name starting
  // "__Secure-" without Secure, or "__Host-" without Secure, with a Domain or without "Path=/".
  // A cookie that is already expired is returned (it deletes a stored one).
  static std::optional<HTTPCookie> parseSetCookie(std::string_view setCookie, const URL& url,
                                                  base::Date now);

  // The cookies of the Set-Cookie fields in `headers` for a response from `url`, one for each
  // field as it was received line by line: a comma inside a field is part of it. Ignored cookies
  // are left out.
  static std::vector<HTTPCookie> cookiesWithSetCookieLines(const HTTPHeaderFields& headers,
                                                           const URL& url, base::Date now);
  // The same for fields as a response head that joins repeated fields holds them (the HTTP
  // stream's response head, like the platform's header dictionaries): a value may carry several
  // Set-Cookie lines joined with ", ". It is split again at each ", " that is followed by a name
  // and '=' and is not inside an Expires date; a comma without a space after it stays where it
  // is (values such as "YWJj,ZGVm==" keep it).
  static std::vector<HTTPCookie> cookiesWithResponseHeaderFields(const HTTPHeaderFields& headers,
                                                                 const URL& url, base::Date now);

  // The request field for `cookies`: {"Cookie": "a=1; b=2"} in list order; no field when the list
  // is empty.
  static HTTPHeaderFields requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies);

  // True when this cookie is to be sent to `url` (domain, path and Secure rules; not expiry).
  bool matchesURL(const URL& url) const;
  bool isExpired(base::Date now) const { return expiresDate && *expiresDate <= now; }

  friend bool operator==(const HTTPCookie&, const HTTPCookie&) = default;
};

// Which cookies a CookieStorage accepts from responses. The numbers are the platform's.
enum class HTTPCookieAcceptPolicy : int {
  kAlways = 0,
  kNever = 1,
  // Only cookies whose domain the main document's host belongs to (any cookie when the request
  // names no main document).
  kOnlyFromMainDocumentDomain = 2,
};

// One change of a CookieStorage's cookies: `cookie` was stored (new, or replacing one with its
// domain, path and name by one that differs), or, when `removed`, the cookie with its domain, path
// and name was deleted.
struct CookieChange {
  HTTPCookie cookie;
  bool removed = false;

  friend bool operator==(const CookieChange&, const CookieChange&) = default;
};

// What an observer of a CookieStorage is told (see CookieStorage::addObserver). Every member is
// optional.
struct CookieStorageObserver {
  // Cookies stored or deleted, in the order the storage made the changes.
  std::function<void(const std::vector<CookieChange>&)> cookiesChanged;
  std::function<void(HTTPCookieAcceptPolicy)> acceptPolicyChanged;
  // For an observer that keeps another store in step with this one (a CookieMirror): asked by
  // CookieStorage::bringChanges() to bring here the changes its store may hold and not have
  // brought yet (a page's response can reach the page, and the page a native plug-in, before the
  // storage holds the cookie it set). Returns false when the store holds nothing new since its
  // last changes came: `done` is then dropped uncalled, and the question cost no turn of any loop.
  // Otherwise it returns true and calls `done` once they have been applied here (or once it
  // gives up on them), on any thread but never from inside this call. Called on the asking
  // thread, any thread: it must return at once and never wait.
  std::function<bool(std::function<void()> done)> bringChanges;
};

// The process's shared cookie jar (platform::current().cookieStorage), used by the URL loader
// and the HTTP engine. The storage itself keeps cookies in memory; in the application a
// CookieMirror keeps it in step with the web view's cookies, which WebKit keeps on disk in the
// home, so that persistent cookies outlive the process and session cookies end with it. Cookies
// are keyed by domain, path and name; storing a cookie with the key of a stored one replaces it
// (keeping its place in the order of storing), and storing an expired one deletes it. A site (a
// registrable domain such as "example.co.uk", or a host that has none) keeps at most
// kMaximumCookiesPerSite cookies: storing one more evicts the expired ones and then the earliest
// stored. Cookies are indexed by domain, so storing and looking up cost does not grow with the
// number of sites.
// Observers hear of every change that storing, deleting and evicting make (expired cookies that
// lookups drop are not reported: every store expires them by itself), so that another cookie store
// (the web view's) can be kept in step with this one. Thread-safe.
class CookieStorage {
 public:
  // An observer's registration (see addObserver()); the observer is removed when it is destroyed.
  // It must not outlive the storage.
  class Observation {
   public:
    ~Observation();
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;

   private:
    friend class CookieStorage;
    Observation(CookieStorage* storage, uint64_t id) : storage_(storage), id_(id) {}
    CookieStorage* storage_;
    uint64_t id_;
  };

  static constexpr size_t kMaximumCookiesPerSite = 50;
  // The longest "Cookie" request value built from the store, in bytes (what common servers accept
  // in one header line).
  static constexpr size_t kMaximumCookieHeaderLength = 8190;
  // The longest a load waits for changes on their way (see bringChanges()) before it goes on
  // with what the storage holds.
  static constexpr std::chrono::milliseconds kPendingChangesWait{2000};

  // Changes on their way here, asked for by bringChanges(). Destroying it cancels the call of
  // its `done`: once the destructor has returned, `done` is neither running nor ever called, so
  // that what `done` touches (a loop it posts to) may go. Destroy it on any thread, but not from
  // inside its own `done`.
  class ChangesOnTheirWay {
   public:
    ~ChangesOnTheirWay();
    ChangesOnTheirWay(const ChangesOnTheirWay&) = delete;
    ChangesOnTheirWay& operator=(const ChangesOnTheirWay&) = delete;

    struct State;

   private:
    friend class CookieStorage;
    explicit ChangesOnTheirWay(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // `now` gives the current time for expiry (the system clock when empty).
  explicit CookieStorage(std::function<base::Date()> now = {});
  ~CookieStorage();

  HTTPCookieAcceptPolicy cookieAcceptPolicy() const;
  void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy);

  // Every unexpired cookie, in the order they were first stored.
  std::vector<HTTPCookie> cookies() const;
  // The unexpired cookies to send to `url`: those with longer paths first, then in the order they
  // were first stored (RFC 6265 §5.4), leaving out any that would make the "Cookie" value longer
  // than kMaximumCookieHeaderLength. Answers with what the storage holds now, on every thread,
  // and never waits: a load that wants the changes other stores may still hold (a page's newest
  // cookies) asks for them first with bringChanges().
  std::vector<HTTPCookie> cookiesForURL(const URL& url) const;
  // The "Cookie" request value for `url` ("a=1; b=2"); empty when no cookie matches.
  std::string cookieHeaderForURL(const URL& url) const;

  // Stores `cookie` unconditionally (replacing one with the same domain, path and name).
  void setCookie(const HTTPCookie& cookie);
  // Stores `cookies` received from `url` when the accept policy allows it; `mainDocumentURL`
  // may be empty. When `url` is not https, a Secure cookie is refused, and so is a cookie that
  // would replace or hide a stored Secure one: one of the same name whose domain domain-matches
  // the stored one's (or the other way round) and whose path lies within the stored one's.
  void setCookies(const std::vector<HTTPCookie>& cookies, const URL& url,
                  const URL& mainDocumentURL);
  // Parses the Set-Cookie fields of a response from `url`, kept line by line as received
  // (cookiesWithSetCookieLines), and stores the cookies as setCookies() does. Returns the parsed
  // cookies (also when the policy or the Secure rules refused them).
  std::vector<HTTPCookie> setCookiesFromResponseHeaders(const HTTPHeaderFields& headers,
                                                        const URL& url,
                                                        const URL& mainDocumentURL = URL());
  // Removes the stored cookie with the domain, path and name of `cookie`, if any.
  void deleteCookie(const HTTPCookie& cookie);
  void deleteAllCookies();

  // The time the storage works with.
  base::Date now() const;

  // Registers `observer`. It is called on the thread that made a change, after the change, and in
  // the order of the changes, also when several threads make them; calls never overlap. It must
  // not call into this storage (it is called while the storage keeps its observers locked): an
  // observer that acts on a change posts the work to its own loop. Any thread.
  [[nodiscard]] std::unique_ptr<Observation> addObserver(CookieStorageObserver observer);
  // Applies changes another cookie store made (`source` is its mirror's registration, or null):
  // stores, replaces and deletes as they say, whatever the accept policy (the other store applied
  // its own), and tells every observer but `source` of what changed here.
  void applyChanges(const std::vector<CookieChange>& changes, const Observation* source);
  // Asks the observers that keep other stores in step (CookieStorageObserver::bringChanges) for
  // the changes those stores may hold and not have brought here yet. Null when none has any: the
  // storage is as new as they are, and the caller goes on at once (this costs no turn of any
  // loop and copies no store). Otherwise `done` is called once all have come (or their stores
  // gave up on them), on the thread that brought the last of them (the main thread for a
  // CookieMirror), unless the handle is destroyed first. `done` must return at once: it posts
  // the caller's next step to the caller's loop. Never waits, so no thread that the main thread
  // waits for ever waits here for the main loop; a caller that must not go on without the
  // changes sets its own deadline (kPendingChangesWait). Any thread.
  [[nodiscard]] std::unique_ptr<ChangesOnTheirWay> bringChanges(std::function<void()> done) const;

 private:
  // A stored cookie and its place in the order of storing.
  struct Stored {
    HTTPCookie cookie;
    uint64_t sequence = 0;
  };
  // The cookies of one domain (lower case, with the leading '.' of a domain cookie), keyed by
  // path and name.
  using DomainCookies = std::map<std::pair<std::string, std::string>, Stored>;
  // The cookies of one site by their sequence, as (domain, path, name).
  using SiteCookies = std::map<uint64_t, std::tuple<std::string, std::string, std::string>>;

  // Stores `cookie`, adding what changed to `changes`.
  void storeLocked(const HTTPCookie& cookie, base::Date now, std::vector<CookieChange>& changes);
  // Erases the cookie; returns it when there was one.
  std::optional<HTTPCookie> eraseLocked(const std::string& domain, const std::string& path,
                                        const std::string& name) const;
  void evictLocked(const std::string& site, base::Date now, std::vector<CookieChange>& changes);
  // Tells the observers (but `skip`) of `changes`, then releases `lock` (on mutex_): the observers
  // hear of changes in the order the storage made them.
  void notify(std::unique_lock<std::mutex>& lock, const std::vector<CookieChange>& changes,
              uint64_t skip = 0);
  bool hidesSecureCookieLocked(const HTTPCookie& cookie) const;
  // The domains whose cookies may reach `host`: the host itself and "." + each of its parent
  // domains ("." + the host only, for an IP address).
  static std::vector<std::string> candidateDomains(const std::string& host);

  std::function<base::Date()> now_;
  mutable std::mutex mutex_;  // guards everything below
  HTTPCookieAcceptPolicy policy_ = HTTPCookieAcceptPolicy::kAlways;
  mutable std::unordered_map<std::string, DomainCookies> domains_;
  mutable std::unordered_map<std::string, SiteCookies> sites_;
  uint64_t nextSequence_ = 0;

  mutable std::mutex observersMutex_;  // guards observers_ and nextObserver_; taken after mutex_
  std::map<uint64_t, CookieStorageObserver> observers_;
  uint64_t nextObserver_ = 1;
};

// True when `host` domain-matches `domain` (RFC 6265 §5.1.3): equal, or `host` ends with "." +
// `domain` and is not an IP address. Both compared without regard to ASCII case. Thread-safe.
bool domainMatches(std::string_view host, std::string_view domain);

}  // namespace portico::platform::net
