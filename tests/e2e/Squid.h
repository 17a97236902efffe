#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace portico::platform {
class RunLoop;
}

namespace portico::testing {

// A squid proxy on 127.0.0.1, set up where it matters here as distributions ship it: it forwards
// plain http, and opens tunnels (CONNECT) to port 443 only. The names given resolve to 127.0.0.1
// through its hosts file. Stopped with the object. Squid drops root for its own user, so its
// folder `dir` (inside the test's folder) is open to every user. Test thread only.
class Squid {
 public:
  // Basic credentials the proxy asks every client for (a 407 naming `realm`) and takes from its
  // password file (squid's own basic_ncsa_auth helper).
  struct Basic {
    std::string user;
    // The password's hash as the helper reads it (`openssl passwd -apr1`).
    std::string passwordHash;
    std::string realm;
  };

  Squid(const std::filesystem::path& dir, const std::vector<std::string>& loopbackNames,
        const std::optional<Basic>& basic = std::nullopt);
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  // Whether it runs and takes connections, waiting for it on `loop` at most 30 s.
  bool ready(platform::RunLoop& loop);
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace portico::testing
