#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/URLLoader.h"

namespace portico::platform {
class RunLoop;
}  // namespace portico::platform

namespace portico::platform::net {

class CookieStorage;
class ProxySettings;

namespace curl {
class CurlMulti;
}  // namespace curl

// The URL loader over libcurl's multi interface. Each run loop that starts loads gets one curl
// multi handle of this loader, driven by the loop's fd watches and timers; it lives while loads
// of that loop run. curl's own redirect handling and cookie engine are off: redirects are
// followed here (http and https only) so the delegate sees each one, and cookies come from the
// CookieStorage. A proxy's refusal of a CONNECT fails the load with makeProxyRefusedError().
// Certificates are verified against the system's authorities (plus an extra file when
// configured). Time a process spends stopped is not a connection's silence: before the idle
// time-out or the deadline fails a load, what its sockets hold is read (an answer that came while
// the process was stopped is delivered), and an idle time-out that comes late by more than a
// second (the loop could not run) gives the connection its interval again. Thread rule:
// thread-safe; see URLLoader.
class CurlURLLoader final : public URLLoader, public std::enable_shared_from_this<CurlURLLoader> {
 public:
  struct Options {
    // A PEM file of certificate authorities trusted in addition to the system's (tests trust
    // their own authority this way). Empty for none.
    std::string additionalCAFile;
    // The cookie jar; when null, loads neither send nor store cookies.
    std::shared_ptr<CookieStorage> cookieStorage;
    // Redirects followed before a load fails with kURLErrorHTTPTooManyRedirects (-1007).
    int maximumRedirects = 16;
    // Where each request goes (and each redirect of it): directly, or through the HTTP or SOCKS
    // proxy these name for its URL. ProxySettings::system() when null: the same settings the
    // pages and the HTTP engine follow, never curl's own reading of the environment. A PAC script
    // they name is not run here: such a request goes directly.
    std::shared_ptr<ProxySettings> proxySettings;
  };

  static std::shared_ptr<CurlURLLoader> create(Options options);
  static std::shared_ptr<CurlURLLoader> create() { return create(Options()); }
  ~CurlURLLoader() override;

  [[nodiscard]] std::unique_ptr<URLConnection> start(const URLRequest& request,
                                                     URLConnectionDelegate delegate) override;

  const Options& options() const { return options_; }
  // The cookie jar loads use now (see Options::cookieStorage); may be null.
  std::shared_ptr<CookieStorage> cookieStorage() const;
  // The proxy settings loads follow (see Options::proxySettings); never null.
  ProxySettings* proxySettings() const { return options_.proxySettings.get(); }
  // The multi handle of `loop`, made when the loop has none. Loop thread only.
  std::shared_ptr<curl::CurlMulti> multiFor(RunLoop& loop);

 private:
  explicit CurlURLLoader(Options options);

  Options options_;
  std::mutex multisMutex_;
  std::map<RunLoop*, std::weak_ptr<curl::CurlMulti>> multis_;  // guarded by multisMutex_
};

}  // namespace portico::platform::net
